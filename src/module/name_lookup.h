// How the module resolves attributes that may be missing, builtins, and module
// globals. Each returns a new reference; null with no exception set means
// absent, null with an exception set means failure.
#pragma once

#include <Python.h>

#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {

// Attribute lookup that reports a missing attribute (AttributeError or a
// subclass) as absent instead of raising.
PyObject* lookup_attribute_optional(PyObject* object, PyObject* name);

// A builtin read through the builtins module object; NameError when absent.
PyObject* lookup_builtin(PyObject* name);

PyObject* lookup_global_slow(PyObject* name, GlobalLookupCache& site);

// Module dictionary, then builtins, then NameError. While the module's globals
// are unchanged a site costs one version comparison.
inline PyObject* lookup_global(PyObject* name, GlobalLookupCache& site) {
    if (site.version == compat::module_dict_version(state.module_dict.get())) {
        if (site.value) {
            Py_INCREF(site.value);
            return site.value;
        }
        return lookup_builtin(name);  // builtins are never cached
    }
    return lookup_global_slow(name, site);
}

}  // namespace swapping
