// The constants that start-up makes once: the full slice, the methods' code
// objects, the defaults tuple of __init__ and the keyword names of the calls out.
#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {
namespace {

constexpr int co_optimized_newlocals = CO_OPTIMIZED | CO_NEWLOCALS;

// The strings are named by pointers to NameTable members, not by objects, so the table can be
// constexpr; they are looked up in state.names only when a row is turned into a code object.
struct CodeRow {
    MethodCode code;
    NameSlot varnames[3];
    // Counts the positional parameters only, while nlocals counts the entries of varnames in use.
    // For fit that is 2 and 3, since p is a plain local; for transform also 2 and 3, as
    // CO_VARKEYWORDS accounts for kwargs. from_meta uses 2 names, and nlocals keeps its null third
    // slot from being read.
    int argcount;
    int nlocals;
    int flags;
    int firstlineno;
    NameSlot name;
    NameSlot qualname;
};

constexpr CodeRow code_rows[] = {
    {code_init, {&NameTable::self, &NameTable::name, &NameTable::uniform}, 3, 3,
     co_optimized_newlocals, 25, &NameTable::dunder_init, &NameTable::qualname_init},
    {code_fit, {&NameTable::self, &NameTable::df, &NameTable::p}, 2, 3, co_optimized_newlocals, 31,
     &NameTable::fit, &NameTable::qualname_fit},
    {code_transform, {&NameTable::self, &NameTable::df, &NameTable::kwargs}, 2, 3,
     co_optimized_newlocals | CO_VARKEYWORDS, 47, &NameTable::transform,
     &NameTable::qualname_transform},
    {code_inverse_transform, {&NameTable::self, &NameTable::df, &NameTable::kwargs}, 2, 3,
     co_optimized_newlocals | CO_VARKEYWORDS, 62, &NameTable::inverse_transform,
     &NameTable::qualname_inverse_transform},
    {code_from_meta, {&NameTable::cls, &NameTable::meta}, 2, 2, co_optimized_newlocals, 65,
     &NameTable::from_meta, &NameTable::qualname_from_meta},
};

// A tuple of NameTable strings.
PyObject* new_name_tuple(const NameSlot* slots, int count) {
    Ref tuple = Ref::steal(PyTuple_New(count));
    if (!tuple) return nullptr;
    for (int i = 0; i < count; ++i) {
        PyObject* name = (state.names.*slots[i]).get();
        // PyTuple_SET_ITEM steals a reference, so one is taken first and the name table keeps its
        // own.
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple.get(), i, name);
    }
    return tuple.release();
}

PyObject* new_code(const CodeRow& row) {
    Ref varnames = Ref::steal(new_name_tuple(row.varnames, row.nlocals));
    if (!varnames) return nullptr;
    const NameTable& n = state.names;
    return compat::new_method_code(row.argcount, row.nlocals, row.flags, varnames.get(),
                                   n.source_path.get(), (n.*row.name).get(),
                                   (n.*row.qualname).get(), row.firstlineno,
                                   state.empty_bytes.get(), state.empty_tuple.get());
}

// Takes the count from the array, so a keyword list can change length without a number to keep in
// step.
template <size_t N>
PyObject* new_name_tuple(const NameSlot (&slots)[N]) {
    return new_name_tuple(slots, int(N));
}

constexpr NameSlot base_init_keywords[] = {&NameTable::name};
// A vectorcall pairs the names with the values by position, so a call passing this tuple must give
// its values in this same order.
constexpr NameSlot value_counts_keywords[] = {&NameTable::normalize, &NameTable::sort,
                                              &NameTable::dropna};
constexpr NameSlot choice_keywords[] = {&NameTable::a, &NameTable::size, &NameTable::p};

}  // namespace

// Returns 0, or -1 with an exception set. The name table, empty_bytes and empty_tuple must be
// filled before this runs, as the code objects are built from them.
int create_cached_constants() {
    state.full_slice = Ref::steal(PySlice_New(nullptr, nullptr, nullptr));
    if (!state.full_slice) return -1;
    for (const CodeRow& row : code_rows) {
        Ref& code = state.method_code[row.code];
        code = Ref::steal(new_code(row));
        if (!code) return -1;
        if (row.code == code_init) {
            // Defaults belong to the last parameters, so this single False is that of uniform, the
            // third of three, matching what bind puts in an optional slot.
            state.init_defaults = Ref::steal(PyTuple_Pack(1, Py_False));
            if (!state.init_defaults) return -1;
        }
    }
    state.base_init_keywords = Ref::steal(new_name_tuple(base_init_keywords));
    state.value_counts_keywords = Ref::steal(new_name_tuple(value_counts_keywords));
    state.choice_keywords = Ref::steal(new_name_tuple(choice_keywords));
    return state.base_init_keywords && state.value_counts_keywords && state.choice_keywords ? 0 : -1;
}

}  // namespace swapping
