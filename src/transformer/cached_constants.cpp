#include "transformer/cached_constants.h"

#include "module/compat.h"
#include "module/module_state.h"
#include "transformer/method_table.h"

namespace swapping {
namespace {

// A tuple of NameTable strings.
PyObject* new_name_tuple(const NameSlot* slots, int count) {
    Ref tuple = Ref::steal(PyTuple_New(count));
    if (!tuple) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* name = (state.names.*slots[i]).get();
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple.get(), i, name);
    }
    return tuple.release();
}

// The code object that describes a method: its variable names are the
// parameters, then the **name, then the local it shares; its first line is the
// definition line. The names go straight into their tuple: a copy through a
// local array compiles to a memcpy that needs a newer glibc than the wheels
// are built for.
PyObject* new_code(const MethodTableRow& row) {
    const ArgumentBinder& s = row.binder;
    int nlocals = s.count + (s.extra_keywords ? 1 : 0) + (row.shared_local ? 1 : 0);
    Ref names = Ref::steal(PyTuple_New(nlocals));
    if (!names) return nullptr;
    int filled = 0;
    auto put = [&](NameSlot slot) {
        PyObject* name = (state.names.*slot).get();
        Py_INCREF(name);
        PyTuple_SET_ITEM(names.get(), filled++, name);
    };
    for (int i = 0; i < s.count; ++i) put(s.parameters[i]);
    if (s.extra_keywords) put(s.extra_keywords);
    if (row.shared_local) put(row.shared_local);
    int flags = CO_OPTIMIZED | CO_NEWLOCALS | (s.extra_keywords ? CO_VARKEYWORDS : 0);

    const NameTable& n = state.names;
    return compat::new_method_code(s.count, nlocals, flags, names.get(), n.source_path.get(),
                                   (n.*row.class_key).get(), (n.*row.qualname).get(), s.line,
                                   state.empty_bytes.get(), state.empty_tuple.get());
}

template <size_t N>
PyObject* new_name_tuple(const NameSlot (&slots)[N]) {
    return new_name_tuple(slots, int(N));
}

constexpr NameSlot base_init_keywords[] = {&NameTable::name};
constexpr NameSlot value_counts_keywords[] = {&NameTable::normalize, &NameTable::sort,
                                              &NameTable::dropna};
constexpr NameSlot choice_keywords[] = {&NameTable::a, &NameTable::size, &NameTable::p};

}  // namespace

CachedConstants& constants = *new CachedConstants();

int create_cached_constants() {
    constants.full_slice = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!constants.full_slice) return -1;
    for (const MethodTableRow* row : method_table.class_methods) {
        Ref& code = constants.method_code[row->code];
        code = Ref::steal(new_code(*row));
        if (!code) return -1;
        if (row->code == code_init) {
            constants.init_defaults = Ref::steal(PyTuple_Pack(1, Py_False));
            if (!constants.init_defaults) return -1;
        }
    }
    constants.base_init_keywords = Ref::steal(new_name_tuple(base_init_keywords));
    constants.value_counts_keywords = Ref::steal(new_name_tuple(value_counts_keywords));
    constants.choice_keywords = Ref::steal(new_name_tuple(choice_keywords));
    return constants.base_init_keywords && constants.value_counts_keywords && constants.choice_keywords ? 0 : -1;
}

}  // namespace swapping
