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

#include "module/dict_guard.h"
#include "module/module_state.h"
#include "module/threads.h"

namespace swapping {

// One module-global read site: the value the module dictionary held under the
// name (null when the name was absent), valid while its guard holds. The entry
// is read and replaced as one under its lock (nothing without the GIL), so a
// reader never pairs one entry's guard with another's value. Each site lives
// beside the one statement that reads through it.
struct GlobalLookupCache {
    DictGuard module_dict;  // holds for nothing until the first use
    KeptRef value;
    [[no_unique_address]] compat::Mutex lock;

    // Whether the entry holds for `dict`; if so `*found` is a new reference to
    // its value, or null for an absent name.
    bool read(PyObject* dict, PyObject** found) {
        compat::Locked locked(lock);
        if (!module_dict.holds(dict)) return false;
        PyObject* value_found = value.get();
        Py_XINCREF(value_found);
        *found = value_found;
        return true;
    }

    void publish(const DictGuard& guard, PyObject* found) {
        Ref old;
        compat::Locked locked(lock);
        module_dict = guard;
        old = value.exchange(found);
    }

    void clear() {
        Ref old;
        compat::Locked locked(lock);
        module_dict.clear();
        old = value.exchange(nullptr);
    }
};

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
