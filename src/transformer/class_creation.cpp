// SwappingTransformer, made through the steps of a class statement.
#include "calls/traceback_recorder.h"
#include "module/name_lookup.h"
#include "transformer/cached_constants.h"
#include "transformer/class_creation.h"
#include "transformer/method_table.h"

namespace swapping {
namespace {

// The line that failures of the class statement itself report; a failure while adding a method
// reports that method's own line.
constexpr int class_statement_line = 12;

constinit GlobalLookupCache transformer_site;

// The bases after __mro_entries__: the given tuple itself when no base replaced
// itself, else a new tuple.
PyObject* resolve_bases(PyObject* bases) {
    Ref resolved;  // a list, from the first replaced base on
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(bases, i);
        Ref entries;
        // Real classes are never asked for __mro_entries__; another object without the method
        // stays in the bases as it is.
        if (!PyType_Check(base)) {
            Ref method;
            int found = lookup_attribute_optional(base, state.names.dunder_mro_entries.get(), method);
            if (found < 0) return nullptr;
            if (found) {
                entries = Ref::steal(PyObject_CallFunctionObjArgs(method.get(), bases, nullptr));
                if (!entries) return nullptr;
                if (!PyTuple_Check(entries.get())) {
                    PyErr_SetString(PyExc_TypeError, "__mro_entries__ must return a tuple");
                    return nullptr;
                }
            }
        }
        // The list starts at the first replaced base with the bases before it. For (A, x, B) where
        // x gives (C, D), it is [A] at i = 1, then [A, C, D], then [A, C, D, B]. An empty tuple
        // from x still counts as a replacement and simply drops x.
        if (entries && !resolved) {
            resolved = Ref::steal(PyTuple_GetSlice(bases, 0, i));
            if (resolved) resolved = Ref::steal(PySequence_List(resolved.get()));
            if (!resolved) return nullptr;
        }
        if (!resolved) continue;
        if (entries) {
            Py_ssize_t end = PyList_GET_SIZE(resolved.get());
            if (PyList_SetSlice(resolved.get(), end, end, entries.get()) < 0) return nullptr;
        } else if (PyList_Append(resolved.get(), base) < 0) {
            return nullptr;
        }
    }
    if (!resolved) {
        // Handing back the same tuple, with a new reference, is what tells create_class that
        // nothing was replaced: it compares the two pointers.
        Py_INCREF(bases);
        return bases;
    }
    return PyList_AsTuple(resolved.get());
}

// Picks the most derived of the bases' own types and returns a new reference to it, or sets
// TypeError when two of them are unrelated.
PyObject* calculate_metaclass(PyObject* bases) {
    PyTypeObject* winner = nullptr;
    Py_ssize_t n = PyTuple_GET_SIZE(bases);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyTypeObject* type = Py_TYPE(PyTuple_GET_ITEM(bases, i));
        // The first base's type always becomes the winner; a later one displaces it only if it is
        // a strict subtype. With types type, M, type, where M derives from type, the winner goes
        // from type to M and stays M.
        if (!winner || (!PyType_IsSubtype(winner, type) && PyType_IsSubtype(type, winner))) {
            winner = type;
            continue;
        }
        if (PyType_IsSubtype(winner, type)) continue;
        PyErr_SetString(PyExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                        "subclass of the metaclasses of all its bases");
        return nullptr;
    }
    // No winner means no bases, which happens when the replaced bases come to nothing; plain type
    // is then the metaclass.
    PyObject* metaclass = winner ? reinterpret_cast<PyObject*>(winner)
                                 : reinterpret_cast<PyObject*>(&PyType_Type);
    Py_INCREF(metaclass);
    return metaclass;
}

// The namespace may be any mapping that __prepare__ returns, so the entries go in through
// PyObject_SetItem. A metaclass without __prepare__ gets a plain dict.
PyObject* prepare_namespace(PyObject* metaclass, PyObject* bases) {
    const NameTable& n = state.names;
    Ref prepare;
    int found = lookup_attribute_optional(metaclass, n.dunder_prepare.get(), prepare);
    if (found < 0) return nullptr;
    Ref ns = Ref::steal(found ? PyObject_CallFunctionObjArgs(prepare.get(), n.SwappingTransformer.get(),
                                                             bases, nullptr)
                              : PyDict_New());
    if (!ns) return nullptr;
    if (PyObject_SetItem(ns.get(), n.dunder_module.get(), n.module_name.get()) < 0 ||
        PyObject_SetItem(ns.get(), n.dunder_qualname.get(), n.SwappingTransformer.get()) < 0 ||
        PyObject_SetItem(ns.get(), n.dunder_doc.get(), n.class_doc.get()) < 0)
        return nullptr;
    return ns.release();
}

PyObject* new_annotations(const MethodTableRow& row) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (int i = 0; i < row.annotations.count; ++i) {
        const Annotation& a = row.annotations.items[i];
        if (PyDict_SetItem(dict.get(), (state.names.*a.key).get(), (state.names.*a.value).get()) < 0)
            return nullptr;
    }
    return dict.release();
}

// Makes one method's function object and puts it into the namespace.
int add_method(const MethodTableRow& row, PyObject* ns, PyObject* needs_class_cell) {
    Ref annotations = Ref::steal(new_annotations(row));
    if (!annotations) return -1;
    Ref fn = Ref::steal(new_function(row, nullptr, constants.method_code[row.code].get()));
    if (!fn) return -1;
    if (row.holds_class_cell && PyList_Append(needs_class_cell, fn.get()) < 0) return -1;
    if (row.code == code_init) as_function(fn.get())->defaults = Ref::borrow(constants.init_defaults.get());
    as_function(fn.get())->annotations = std::move(annotations);
    if (row.placement == Placement::class_method) {
        fn = Ref::steal(PyClassMethod_New(fn.get()));
        if (!fn) return -1;
    }
    PyObject* key = (state.names.*row.class_key).get();
    if (PyDict_CheckExact(ns)) return compat::dict_set_known_hash(ns, key, fn.get());
    return PyObject_SetItem(ns, key, fn.get());
}

}  // namespace

int create_class() {
    const int line = class_statement_line;
    Ref transformer = Ref::steal(lookup_global(state.names.Transformer.get(), transformer_site));
    if (!transformer) return fail_init(line);
    Ref bases = Ref::steal(PyTuple_Pack(1, transformer.get()));
    if (!bases) return fail_init(line);
    Ref resolved = Ref::steal(resolve_bases(bases.get()));
    if (!resolved) return fail_init(line);
    Ref metaclass = Ref::steal(calculate_metaclass(resolved.get()));
    if (!metaclass) return fail_init(line);
    Ref ns = Ref::steal(prepare_namespace(metaclass.get(), resolved.get()));
    if (!ns) return fail_init(line);
    if (resolved.get() != bases.get() &&
        PyObject_SetItem(ns.get(), state.names.dunder_orig_bases.get(), bases.get()) < 0)
        return fail_init(line);
    Ref needs_class_cell = Ref::steal(PyList_New(0));
    if (!needs_class_cell) return fail_init(line);

    for (const MethodTableRow* row : method_table.class_methods) {
        if (add_method(*row, ns.get(), needs_class_cell.get()) < 0) return fail_init(row->binder.line);
    }

    Ref cls = Ref::steal(PyObject_CallFunctionObjArgs(
        metaclass.get(), state.names.SwappingTransformer.get(), resolved.get(), ns.get(), nullptr));
    if (!cls) return fail_init(line);
    Py_ssize_t n = PyList_GET_SIZE(needs_class_cell.get());
    for (Py_ssize_t i = 0; i < n; ++i)
        as_function(PyList_GET_ITEM(needs_class_cell.get(), i))->class_cell = Ref::borrow(cls.get());
    if (PyDict_SetItem(state.module_dict.get(), state.names.SwappingTransformer.get(), cls.get()) < 0)
        return fail_init(line);
    return 0;
}

}  // namespace swapping
