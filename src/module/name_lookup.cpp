#include "module/name_lookup.h"

namespace swapping {

PyObject* lookup_attribute_optional(PyObject* object, PyObject* name) {
    getattrofunc getattro = Py_TYPE(object)->tp_getattro;
    if (getattro == PyObject_GenericGetAttr)
        return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
    PyObject* value = getattro ? getattro(object, name) : PyObject_GetAttr(object, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}

PyObject* lookup_builtin(PyObject* name) {
    PyObject* value = lookup_attribute_optional(state.builtins.get(), name);
    if (!value && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

PyObject* lookup_global_slow(PyObject* name, GlobalLookupCache& site) {
    PyObject* dict = state.module_dict.get();
    PyObject* value = _PyDict_GetItem_KnownHash(dict, name, compat::cached_str_hash(name));
    site.version = compat::module_dict_version(dict);
    site.value = value;
    if (value) {
        Py_INCREF(value);
        return value;
    }
    if (PyErr_Occurred()) return nullptr;
    return lookup_builtin(name);
}

}  // namespace swapping
