// The guard that says when what a dictionary held still holds, with the
// registry of watched dictionaries it reads from 3.12, and KeptRef, what a
// cache entry under such guards keeps of the objects it found.
//
// What it guarantees: a DictGuard recorded for a dictionary D holds until the
// first change of D (an insertion, replacement, deletion or clearing, or D's
// deallocation), and a value read from D between record(D) and a
// holds_entry() that is still true afterwards is what D holds now, and alive
// while the guard holds.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/compat.h"
#include "module/ref.h"
#include "module/threads.h"

namespace swapping {

// The dictionaries watched where dictionaries are watched (compat.h). One
// watcher serves the process. Each watched dictionary has a slot here whose
// version takes a new value, unique in the process, at every change the
// watcher reports for that dictionary, its deallocation included; so a version
// read from a slot is that dictionary's own, and a dictionary that is not
// watched has no slot to read one from.
//
// Without the GIL the watcher runs in the thread that changes the dictionary
// (inside the dictionary's lock, before the change), at the same time as
// others read: the slots' fields are Shared, a new version is taken from one
// counter, and slots are handed out under a lock. A slot's version is stored
// before its dictionary, so whoever finds the dictionary there reads a version
// of it.
namespace watched_dicts {

struct Slot {
    compat::Shared<PyObject*> dict;    // compared only; null: the slot is free
    compat::Shared<uint64_t> version;  // never reset: a reused slot goes on counting
};

inline constexpr int capacity = 16;
inline Slot slots[capacity] = {};
inline compat::Shared<uint64_t> last_version{0};
inline int watcher_id = -1;
inline compat::Mutex lock;

inline int on_event(compat::DictEvent event, PyObject* dict, PyObject*, PyObject*) {
    for (Slot& w : slots) {
        if (compat::load(w.dict) != dict) continue;
        compat::store(w.version, compat::increment(last_version));
        if (event == compat::dict_deallocated) compat::store(w.dict, static_cast<PyObject*>(nullptr));
        break;
    }
    return 0;
}

// The slot of `dict`, watching it first if need be; -1 when it cannot be
// watched (the watcher or the slots are used up), with no exception set.
inline int slot_of(PyObject* dict) {
    compat::Locked locked(lock);
    int free_slot = -1;
    for (int i = 0; i < capacity; ++i) {
        PyObject* watched = compat::load(slots[i].dict);
        if (watched == dict) return i;
        if (!watched && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return -1;
    if (watcher_id < 0) watcher_id = compat::add_dict_watcher(on_event);
    if (watcher_id < 0 || compat::watch_dict(watcher_id, dict) < 0) {
        PyErr_Clear();
        return -1;
    }
    compat::store(slots[free_slot].version, compat::increment(last_version));
    compat::store(slots[free_slot].dict, dict);
    return free_slot;
}

}  // namespace watched_dicts

// A dictionary guard (see above). record() refuses, and the guard holds for
// nothing, where D's lookups may run code (a key that is not an exact str) or
// D cannot be tracked.
//
// The order of use: record, look up, then keep the value only if
// holds_entry() is still true; a lookup that changed D, or ran code that did,
// is then not kept.
//
// Without the GIL, D's reads (lock-free there) may overlap a change of D in
// another thread, whose watcher call comes before the change: a version and an
// entry read one after the other need not belong together. holds_entry() tests
// both inside D's own lock, where no change of D is under way, so a guard and
// a value it passes were D's at one moment.
class DictGuard {
public:
    bool record(PyObject* dict) {
        clear();
        bool recorded = false;
        SWAPPING_BEGIN_CRITICAL_SECTION(dict);
        recorded = record_unlocked(dict);
        SWAPPING_END_CRITICAL_SECTION();
        return recorded;
    }

    bool holds(PyObject* dict) const { return dict == dict_ && current_version() == version_; }

    // Whether the guard holds for `dict` and dict[key] is `value` (null: absent),
    // with `key` a NameTable string.
    bool holds_entry(PyObject* dict, PyObject* key, PyObject* value) const {
        bool held = false;
        SWAPPING_BEGIN_CRITICAL_SECTION(dict);
        held = holds(dict) && compat::dict_get_known_hash(dict, key) == value;
        SWAPPING_END_CRITICAL_SECTION();
        return held;
    }

    // holds() for the recorded dictionary, for a caller that knows the dictionary
    // it would pass is that one and alive (a module's own dictionary, while the
    // module is the one recorded beside it).
    bool unchanged() const { return dict_ && current_version() == version_; }

    void clear() { dict_ = nullptr; }

private:
    bool record_unlocked(PyObject* dict) {
        if (!compat::dict_keys_are_str(dict)) return false;
        if constexpr (compat::dicts_are_watched) {
            int slot = watched_dicts::slot_of(dict);
            if (slot < 0) return false;
            slot_ = slot;
            version_ = compat::load(watched_dicts::slots[slot].version);
        } else {
            version_ = compat::dict_version_tag(dict);
        }
        dict_ = dict;
        return true;
    }

    uint64_t current_version() const {
        if constexpr (compat::dicts_are_watched) return compat::load(watched_dicts::slots[slot_].version);
        return compat::dict_version_tag(dict_);
    }

    PyObject* dict_ = nullptr;  // compared, and followed only while it is the live D
    uint64_t version_ = 0;
    int slot_ = 0;  // where dictionaries are watched
};

// What a cache entry guarded by dictionaries keeps of an object it found. With
// the GIL, the pointer: while the guard holds, the guarded dictionary keeps the
// object alive, and no other thread can drop it between the guard's test and
// the caller's own reference. Without it, a reference of the entry's own.
// Entries live as long as the process, so it is never destroyed with a
// reference in it: only exchange() lets one go.
class KeptRef {
public:
    PyObject* get() const { return object_; }

    // Keeps `object` (null: nothing) in place of what was kept, which is handed
    // back to be let go after the entry's lock is dropped (letting an object go
    // may run code). With the GIL what is handed back is empty.
    [[nodiscard]] Ref exchange(PyObject* object) {
        PyObject* old = object_;
        object_ = object;
        if constexpr (!compat::free_threaded) return Ref();
        Py_XINCREF(object);
        return Ref::steal(old);
    }

private:
    PyObject* object_ = nullptr;
};

}  // namespace swapping
