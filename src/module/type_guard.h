// The guard that says when what a lookup along a type's MRO found still holds.
//
// What it guarantees: a TypeGuard recorded for a type T holds until the first
// change of T or of a class along its MRO (an attribute set or deleted,
// __bases__ or the class of a class in the MRO assigned), after which T's
// version tag is retired and never given again. What a lookup along T's MRO
// found between begin(T) and a record(T) that succeeds is what that lookup
// finds now, and alive while the guard holds. Only with the GIL is it alive
// for the caller too (see type_sites_kept).
#pragma once

#include <Python.h>

#include "module/compat.h"

namespace swapping {

// Whether a cache may keep, under a TypeGuard, what a class holds. It keeps a
// borrowed reference: with the GIL nothing can drop it between the tag's test
// and the reference taken. Without it, another thread may set the class
// attribute and free the old value in that gap (CPython's own specialiser
// closes it with deferred freeing that extensions cannot reach), so there
// nothing is kept and every lookup takes the interpreter's generic path. (A
// reference of the cache's own would need a lock per entry, taken by every
// thread on every call, which costs about what the entry saves over the
// interpreter's own type cache, lock-free there.)
inline constexpr bool type_sites_kept = !compat::free_threaded;

// The order of use: begin, look up, record. The tag is read both before and
// after the lookup, so a lookup that ran code that changed T is not kept. A
// type without a tag gets one as the interpreter's specializer gives it; a type
// that cannot carry one is never guarded.
class TypeGuard {
public:
    // Whether a lookup that follows may be recorded: false when the type cannot
    // be guarded. `name` is the attribute about to be looked up (it may be what
    // gives the type its tag, compat::assign_type_version).
    bool begin(PyTypeObject* type, PyObject* name) {
        clear();
        pending_ = compat::type_version(type);
        if (pending_ == 0) {
            compat::assign_type_version(type, name);
            pending_ = compat::type_version(type);
        }
        return pending_ != 0;
    }

    // After the lookup: keeps the tag read in begin() if it is still the type's.
    bool record(PyTypeObject* type) {
        if (pending_ == 0 || compat::type_version(type) != pending_) {
            clear();
            return false;
        }
        type_ = type;
        version_ = pending_;
        return true;
    }

    bool holds(PyTypeObject* type) const {
        return type == type_ && version_ != 0 && compat::type_version(type) == version_;
    }

    void clear() {
        type_ = nullptr;
        version_ = 0;
    }

private:
    PyTypeObject* type_ = nullptr;  // compared, and read only while it is the live T
    unsigned int version_ = 0;      // 0: holds for nothing
    unsigned int pending_ = 0;      // the tag read by begin()
};

}  // namespace swapping
