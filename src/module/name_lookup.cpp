#include "module/name_lookup.h"

namespace swapping {

int lookup_attribute_optional(PyObject* object, PyObject* name, Ref& result) {
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    if (getattro == PyObject_GenericGetAttr) {
        result = Ref::steal(compat::generic_getattr_or_absent(object, name));
    } else {
        result = Ref::steal(getattro ? getattro(object, name) : PyObject_GetAttr(object, name));
        if (!result && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    }
    if (result) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

int lookup_entry(PyObject* dict, PyObject* key, Ref& result) {
    result = Ref::steal(compat::dict_get_ref_known_hash(dict, key));
    if (result) return 1;
    return PyErr_Occurred() ? -1 : 0;
}

PyObject* lookup_builtin(PyObject* name) {
    Ref value;
    // Only 0 means the name is absent and becomes a NameError; after -1 the exception already set
    // stands.
    if (lookup_attribute_optional(state.builtins.get(), name, value) == 0)
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value.release();
}

PyObject* lookup_global_slow(PyObject* name, GlobalLookupCache& site) {
    PyObject* dict = state.module_dict.get();
    DictGuard guard;
    bool recorded = guard.record(dict);
    Ref value;
    int found = lookup_entry(dict, name, value);
    if (recorded && found >= 0 && guard.holds_entry(dict, name, value.get())) {
        site.publish(guard, value.get());
    } else {
        site.clear();
    }
    if (found != 0) return value.release();  // the value, or null on failure
    return lookup_builtin(name);
}

}  // namespace swapping
