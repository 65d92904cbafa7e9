// The recording that the attribute, method, special-method and
// instance-attribute sites share: what a type holds under one name, kept under
// the type's version tag (type_guard.h).
#pragma once

#include <Python.h>

#include "module/compat.h"
#include "module/type_guard.h"

namespace swapping {

struct TypeSite {
    TypeGuard type;
    // Borrowed: while the guard holds, a class along the type's MRO holds it.
    // Null: the type has nothing of the name.
    PyObject* found = nullptr;
    // Where the name is among the type's shared keys (compat::shared_keys): its
    // index, or -1 when it is not among the first `keys_scanned` of them.
    Py_ssize_t inline_index = -1;
    Py_ssize_t keys_scanned = 0;
};

// Whether `site` holds for `type`, recording it anew where it does not: the
// lookup of `name` along type's MRO is kept when `accepts` takes what it found
// (null: nothing). Never without the GIL (type_sites_kept).
template <bool (*accepts)(PyObject* on_type)>
inline bool type_site_holds(TypeSite& site, PyTypeObject* type, PyObject* name) {
    if (!type_sites_kept) return false;
    if (site.type.holds(type)) return true;
    site.found = nullptr;
    site.inline_index = -1;
    site.keys_scanned = 0;
    if (!site.type.begin(type, name)) return false;
    PyObject* on_type = compat::type_lookup(type, name);
    if (!accepts(on_type)) {
        site.type.clear();
        return false;
    }
    if (!site.type.record(type)) return false;
    site.found = on_type;
    return true;
}

// The entry under `name` of object's own inline values, for an object whose
// type `site` holds for: 1 with `value` borrowed from them, 0 when they have
// none, -1 when only the generic lookup can tell (the values are not inline or
// no longer count, or a shared key of the same hash is another str object,
// which only a comparison can tell apart). Keys are only appended, so a name
// not found stays not found among the keys already scanned.
inline int inline_entry(TypeSite& site, PyObject* object, PyObject* name, PyObject*& value) {
    const compat::SharedKeysHead* keys = compat::shared_keys(Py_TYPE(object));
    if (!keys) return -1;
    PyObject** values = compat::valid_inline_values(object);
    if (!values) return -1;
    if (site.inline_index < 0) {
        Py_ssize_t n = compat::shared_key_count(keys);
        for (Py_ssize_t i = site.keys_scanned; i < n && site.inline_index < 0; ++i) {
            PyObject* key = compat::shared_key(keys, i);
            if (key == name)
                site.inline_index = i;
            else if (compat::cached_str_hash(key) == compat::cached_str_hash(name))
                return -1;
        }
        if (site.inline_index < 0) {
            site.keys_scanned = n;
            value = nullptr;
            return 0;
        }
    }
    value = values[site.inline_index];
    return value ? 1 : 0;
}

}  // namespace swapping
