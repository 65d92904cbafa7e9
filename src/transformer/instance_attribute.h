// Reads and stores of the transformer's own attributes on self, in fit and
// transform.
//
// While type(self) keeps the generic attribute slots and no class along its MRO
// holds an attribute of the name (so no descriptor or class attribute can take
// part), self.<name> is the entry of the instance dictionary: that is where the
// generic code finds and stores it too. A site's type guard records the type for
// which this was found. Every other case takes the generic path.
#pragma once

#include <Python.h>

#include "module/module_state.h"

namespace swapping {

// self.<name>: a new reference, or null with an exception set.
PyObject* get_instance_attribute(PyObject* self, PyObject* name, InstanceAttributeSite& site);

// self.<name> = value: 0, or -1 with an exception set.
int set_instance_attribute(PyObject* self, PyObject* name, PyObject* value, InstanceAttributeSite& site);

inline PyObject* get_name(PyObject* self) {
    return get_instance_attribute(self, state.names.name.get(), caches.name_attribute);
}
inline PyObject* get_uniform(PyObject* self) {
    return get_instance_attribute(self, state.names.uniform.get(), caches.uniform_attribute);
}
inline PyObject* get_categories(PyObject* self) {
    return get_instance_attribute(self, state.names.categories.get(), caches.categories_attribute);
}
inline int set_categories(PyObject* self, PyObject* value) {
    return set_instance_attribute(self, state.names.categories.get(), value, caches.categories_attribute);
}

}  // namespace swapping
