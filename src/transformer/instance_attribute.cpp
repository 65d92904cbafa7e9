#include "transformer/instance_attribute.h"

#include "module/compat.h"

namespace swapping {
namespace {

// Whether the site holds for `type`, filling it when the type allows.
bool site_holds(PyTypeObject* type, PyObject* name, InstanceAttributeSite& site) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    unsigned int version = compat::type_version(type);
    if (version != 0 && site.type == type && site.version == version) return true;
    PyObject* on_type = _PyType_Lookup(type, name);
    // The lookup gives the type a version tag when it has none.
    version = compat::type_version(type);
    if (on_type || version == 0) return false;
    site.type = type;
    site.version = version;
    return true;
}

// The instance dictionary of self (borrowed) when the site holds, else null.
PyObject* plain_instance_dict(PyObject* self, PyObject* name, InstanceAttributeSite& site) {
    if (!site_holds(Py_TYPE(self), name, site)) return nullptr;
    PyObject** dict = compat::instance_dict_pointer(self);
    return dict ? *dict : nullptr;
}

}  // namespace

PyObject* get_instance_attribute(PyObject* self, PyObject* name, InstanceAttributeSite& site) {
    PyObject* dict = plain_instance_dict(self, name, site);
    if (dict) {
        PyObject* value = compat::dict_get_known_hash(dict, name);
        if (value) {
            Py_INCREF(value);
            return value;
        }
        // Absent, or a failed key comparison: the generic lookup answers (with
        // its AttributeError, or by repeating the comparison).
        PyErr_Clear();
    }
    return PyObject_GetAttr(self, name);
}

int set_instance_attribute(PyObject* self, PyObject* name, PyObject* value, InstanceAttributeSite& site) {
    PyObject* dict = plain_instance_dict(self, name, site);
    if (dict) return compat::dict_set_known_hash(dict, name, value);
    return PyObject_SetAttr(self, name, value);
}

}  // namespace swapping
