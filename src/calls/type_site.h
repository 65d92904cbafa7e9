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
};

// Whether `site` holds for `type`, recording it anew where it does not: the
// lookup of `name` along type's MRO is kept when `accepts` takes what it found
// (null: nothing). Never without the GIL (type_sites_kept).
template <bool (*accepts)(PyObject* on_type)>
inline bool type_site_holds(TypeSite& site, PyTypeObject* type, PyObject* name) {
    if (!type_sites_kept) return false;
    if (site.type.holds(type)) return true;
    site.found = nullptr;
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

}  // namespace swapping
