#include "calls/instance_attribute.h"

#include "module/compat.h"

namespace swapping {
namespace {

// What the site keeps: that the type holds nothing of the name.
bool nothing(PyObject* on_type) { return !on_type; }

// Whether self.<name> is the instance dictionary's entry for `type`: its
// attribute slots are the generic ones and no class along its MRO holds the
// name. The site's guard records the answer when it is yes.
bool site_holds(PyTypeObject* type, PyObject* name, InstanceAttributeSite& site) {
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr)
        return false;
    return type_site_holds<nothing>(site, type, name);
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
