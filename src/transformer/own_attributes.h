// The transformer's own attributes on self (name, uniform, categories), as fit
// and transform read and store them, each through its site.
#pragma once

#include <Python.h>

#include "calls/instance_attribute.h"
#include "module/module_state.h"

namespace swapping {

namespace own_attribute_sites {
inline constinit InstanceAttributeSite name;
inline constinit InstanceAttributeSite uniform;
inline constinit InstanceAttributeSite categories;
}  // namespace own_attribute_sites

inline PyObject* get_name(PyObject* self) {
    return get_instance_attribute(self, state.names.name.get(), own_attribute_sites::name);
}
inline PyObject* get_uniform(PyObject* self) {
    return get_instance_attribute(self, state.names.uniform.get(), own_attribute_sites::uniform);
}
inline PyObject* get_categories(PyObject* self) {
    return get_instance_attribute(self, state.names.categories.get(), own_attribute_sites::categories);
}
inline int set_categories(PyObject* self, PyObject* value) {
    return set_instance_attribute(self, state.names.categories.get(), value, own_attribute_sites::categories);
}

}  // namespace swapping
