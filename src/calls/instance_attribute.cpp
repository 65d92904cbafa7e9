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
    if (!site_holds(Py_TYPE(self), name, site)) return PyObject_GetAttr(self, name);
    // Values kept inline are read where they are, without making a dictionary.
    PyObject* value = nullptr;
    int found = inline_entry(site, self, name, value);
    if (found == 1) {
        Py_INCREF(value);
        return value;
    }
    PyObject** pointer = found < 0 ? compat::instance_dict_pointer(self) : nullptr;
    PyObject* dict = pointer ? *pointer : nullptr;
    if (dict) {
        PyObject* entry = compat::dict_get_known_hash(dict, name);
        if (entry) {
            Py_INCREF(entry);
            return entry;
        }
        // Absent, or a failed key comparison: the generic lookup answers (with
        // its AttributeError, or by repeating the comparison).
        PyErr_Clear();
    }
    return PyObject_GetAttr(self, name);
}

int set_instance_attribute(PyObject* self, PyObject* name, PyObject* value, InstanceAttributeSite& site) {
    PyObject* old = nullptr;
    if (value && site_holds(Py_TYPE(self), name, site) && inline_entry(site, self, name, old) == 1 &&
        !compat::inline_values_have_dict(self)) {
        // Replaced in place, as the interpreter stores an instance value that is
        // there already; a new one (which changes the values' order) or a store
        // beside a dictionary goes through it.
        Py_INCREF(value);
        compat::valid_inline_values(self)[site.inline_index] = value;
        Py_DECREF(old);
        return 0;
    }
    PyObject* dict = plain_instance_dict(self, name, site);
    if (dict) return compat::dict_set_known_hash(dict, name, value);
    return PyObject_SetAttr(self, name, value);
}

}  // namespace swapping
