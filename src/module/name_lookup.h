// How the module resolves attributes that may be missing, dictionary entries,
// builtins and module globals.
//
// A lookup that may find nothing returns 1 when found (`result` holds a new
// reference), 0 when absent and -1 on failure with an exception set (`result`
// empty either way), as PyObject_GetOptionalAttr does. A lookup for which absence
// is itself an error (NameError) returns a new reference, or null with an
// exception set.
#pragma once

#include <Python.h>

#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {

// Attribute lookup that reports a missing attribute (AttributeError or a
// subclass) as absent instead of raising.
int lookup_attribute_optional(PyObject* object, PyObject* name, Ref& result);

// The entry of a dictionary under a NameTable string, whose cached hash it uses.
int lookup_entry(PyObject* dict, PyObject* key, Ref& result);

// A builtin read through the builtins module object; NameError when absent.
PyObject* lookup_builtin(PyObject* name);

PyObject* lookup_global_slow(PyObject* name, GlobalLookupCache& site);

// Module dictionary, then builtins, then NameError. While the module's globals
// are unchanged a site costs one guard test.
inline PyObject* lookup_global(PyObject* name, GlobalLookupCache& site) {
    PyObject* value;
    if (site.read(state.module_dict.get(), &value)) {
        if (value) return value;
        return lookup_builtin(name);  // builtins are never cached
    }
    return lookup_global_slow(name, site);
}

}  // namespace swapping
