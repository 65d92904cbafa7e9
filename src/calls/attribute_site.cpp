#include "calls/attribute_site.h"

#include "module/compat.h"

namespace swapping {
namespace {

// What the site keeps: a method that calls with self in front, or nothing.
bool method_or_nothing(PyObject* on_type) { return !on_type || compat::calls_with_self(on_type); }

// The entry of object's instance dictionary under `name`: 1 with `value` holding
// it, 0 when it has none, -1 when only the generic lookup can tell (a key's
// comparison failed; the generic lookup repeats it and reports it as its
// version does).
int instance_entry(PyObject* object, PyObject* name, Ref& value) {
    PyObject** pointer = compat::instance_dict_pointer(object);
    if (!pointer || !*pointer) return 0;
    // Held across the lookup: a key's comparison may replace object.__dict__.
    Ref dict = Ref::borrow(*pointer);
    value = Ref::borrow(compat::dict_get_known_hash(dict.get(), name));
    if (value) return 1;
    if (!PyErr_Occurred()) return 0;
    PyErr_Clear();
    return -1;
}

// Whether the site answers for `object`: its type's instance dictionary, or
// where the instance may keep its values inline, those values, can be asked
// without making a dictionary.
bool site_answers(PyObject* object, PyObject* name, AttributeSite& site) {
    PyTypeObject* type = Py_TYPE(object);
    return (!compat::keeps_values_inline(type) || compat::shared_keys(type)) &&
           type->tp_getattro == PyObject_GenericGetAttr && type_site_holds<method_or_nothing>(site, type, name);
}

// The instance's own entry, inline or in its dictionary, as instance_entry.
int own_entry(PyObject* object, PyObject* name, AttributeSite& site, Ref& value) {
    if (!compat::keeps_values_inline(Py_TYPE(object))) return instance_entry(object, name, value);
    PyObject* inline_value = nullptr;
    int found = inline_entry(site, object, name, inline_value);
    value = Ref::borrow(inline_value);
    return found;
}

}  // namespace

int find_method(PyObject* object, PyObject* name, AttributeSite& site, Ref& callable) {
    if (site_answers(object, name, site)) {
        // Held before the instance dictionary is asked, as the generic lookup
        // holds what it found on the type.
        Ref method = Ref::borrow(site.found);
        int found = own_entry(object, name, site, callable);
        if (found == 1) return 0;
        if (found == 0 && method) {
            callable = std::move(method);
            return 1;
        }
    }
    PyObject* found = nullptr;
    int with_self = compat::get_method(object, name, &found);
    callable = Ref::steal(found);
    return callable ? with_self : -1;
}

PyObject* get_attribute(PyObject* object, PyObject* name, AttributeSite& site) {
    if (site_answers(object, name, site) && !site.found) {
        Ref value;
        if (own_entry(object, name, site, value) == 1) return value.release();
    }
    return PyObject_GetAttr(object, name);
}

}  // namespace swapping
