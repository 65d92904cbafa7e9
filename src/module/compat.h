// Everything that differs between the CPython versions the module supports
// (3.7 to 3.13) lives here, behind small functions with one meaning each, and so
// does every call of the interpreter's private API, which may change with any
// version.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <atomic>
#include <cstdint>

#if PY_VERSION_HEX < 0x03070000
#error "swapping needs CPython 3.7 or later"
#endif

namespace swapping::compat {

// --- Threads -------------------------------------------------------------------

// A free-threaded build (3.13t) runs threads of one process at the same time,
// without the GIL that serialises every other build. The module's process-wide
// state is made safe for that here, in one place; on every other build each of
// these compiles to what the code did before: plain reads and writes, and no
// lock at all, since the GIL already orders them.
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

// A value that threads read and write: atomic without the GIL, plain with it.
// Loads acquire and stores release, so what was written before a store is seen
// by whoever loads the stored value.
#ifdef Py_GIL_DISABLED
template <class T>
using Shared = std::atomic<T>;
template <class T>
inline T load(const std::atomic<T>& v) { return v.load(std::memory_order_acquire); }
template <class T>
inline void store(std::atomic<T>& v, T value) { v.store(value, std::memory_order_release); }
template <class T>
inline T increment(std::atomic<T>& v) { return v.fetch_add(1, std::memory_order_acq_rel) + 1; }
#else
template <class T>
using Shared = T;
template <class T>
inline T load(const T& v) { return v; }
template <class T>
inline void store(T& v, T value) { v = value; }
template <class T>
inline T increment(T& v) { return ++v; }
#endif

// A lock for the module's own tables (never held across a call into Python
// code, so it never waits for a thread that waits for it). Without the GIL it
// is CPython's PyMutex, which lets the thread state go while it waits, so a
// thread that waits here never holds up the garbage collector; with the GIL,
// which already makes each table's use one step, it is nothing.
class Mutex {
public:
#ifdef Py_GIL_DISABLED
    void lock() { PyMutex_Lock(&mutex_); }
    void unlock() { PyMutex_Unlock(&mutex_); }

private:
    PyMutex mutex_ = {};
#else
    void lock() {}
    void unlock() {}
#endif
};

class Locked {
public:
    explicit Locked(Mutex& m) : mutex_(m) { mutex_.lock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    ~Locked() { mutex_.unlock(); }

private:
    Mutex& mutex_;
};

// The per-object lock CPython gives extensions from 3.13 (an object's own
// mutex, released while the thread waits elsewhere); before 3.13, and with the
// GIL, just a block.
#if PY_VERSION_HEX >= 0x030D0000
#define SWAPPING_BEGIN_CRITICAL_SECTION(object) Py_BEGIN_CRITICAL_SECTION(object)
#define SWAPPING_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define SWAPPING_BEGIN_CRITICAL_SECTION(object) {
#define SWAPPING_END_CRITICAL_SECTION() }
#endif

// The module definition's slot that says the module runs without the GIL:
// only a free-threaded build reads it (without it, importing the module turns
// the GIL on for the whole process).
#ifdef Py_GIL_DISABLED
#define SWAPPING_GIL_NOT_USED_SLOT {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#else
#define SWAPPING_GIL_NOT_USED_SLOT
#endif

// The same for a module made by PyModule_Create: 0, or -1 with an exception set.
inline int declare_gil_not_used(PyObject* module) {
#ifdef Py_GIL_DISABLED
    return PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#else
    (void)module;
    return 0;
#endif
}

// Whether the sites that keep what a class holds under a type's version tag
// (attribute, method, special-method, instance-attribute and super sites) keep
// it. They keep a borrowed reference: with the GIL nothing can drop it between
// the tag's test and the reference taken. Without it, another thread may set
// the class attribute and free the old value in that gap (CPython's own
// specialiser closes it with deferred freeing that extensions cannot reach), so
// there the sites always take the interpreter's generic path. (A reference of
// the site's own would need a lock per site, taken by every thread on every
// call, which costs about what the site saves over the interpreter's own type
// cache, lock-free there.)
inline constexpr bool type_sites_kept = !free_threaded;

// What a cache entry guarded by dictionaries keeps of an object it found. With
// the GIL, the pointer: while the guard holds, the guarded dictionary keeps the
// object alive, and no other thread can drop it between the guard's test and
// the caller's own reference. Without it, a reference of the entry's own, let
// go when the entry is replaced (outside the entry's lock: it may run code).
inline PyObject* keep(PyObject* object) {
    if constexpr (free_threaded) Py_XINCREF(object);
    return object;
}

inline void let_go(PyObject* object) {
    if constexpr (free_threaded) Py_XDECREF(object);
    (void)object;
}

// Whether released objects are kept on the module's free lists for reuse. A
// list shared by every thread would need a lock that costs about what reuse
// saves (CPython's own free lists are per thread there), so without the GIL
// records are freed as any object is.
inline constexpr bool free_lists_kept = !free_threaded;

// A lock that the thread holding it may take again (start-up may import code
// that imports the module): a Mutex with its holder's thread id. Unlike the
// tables' locks it is held while Python code runs (start-up's imports); a
// thread that waits for it lets its thread state go, as for any Mutex.
class ReentrantMutex {
public:
#ifdef Py_GIL_DISABLED
    void lock() {
        unsigned long me = PyThread_get_thread_ident();
        if (holder_.load(std::memory_order_relaxed) == me) {
            ++depth_;
            return;
        }
        mutex_.lock();
        holder_.store(me, std::memory_order_relaxed);
        depth_ = 1;
    }
    void unlock() {
        if (--depth_ > 0) return;
        holder_.store(0, std::memory_order_relaxed);
        mutex_.unlock();
    }

private:
    Mutex mutex_;
    std::atomic<unsigned long> holder_{0};
    int depth_ = 0;
#else
    void lock() {}
    void unlock() {}
#endif
};

class ReentrantLocked {
public:
    explicit ReentrantLocked(ReentrantMutex& m) : mutex_(m) { mutex_.lock(); }
    ReentrantLocked(const ReentrantLocked&) = delete;
    ReentrantLocked& operator=(const ReentrantLocked&) = delete;
    ~ReentrantLocked() { mutex_.unlock(); }

private:
    ReentrantMutex& mutex_;
};

// --- Object header -----------------------------------------------------------

inline void set_refcnt(PyObject* o, Py_ssize_t n) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_REFCNT(o, n);
#else
    Py_REFCNT(o) = n;
#endif
}

inline void set_type(PyObject* o, PyTypeObject* t) {
#if PY_VERSION_HEX >= 0x03090000
    Py_SET_TYPE(o, t);
#else
    Py_TYPE(o) = t;
#endif
}

// --- Calls -------------------------------------------------------------------

// Vectorcall (PEP 590) arrived provisionally in 3.8; before it only tp_call exists.
#if PY_VERSION_HEX >= 0x03080000
#define SWAPPING_HAS_VECTORCALL 1
#if PY_VERSION_HEX >= 0x03090000
constexpr unsigned long tpflags_vectorcall = Py_TPFLAGS_HAVE_VECTORCALL;
#else
constexpr unsigned long tpflags_vectorcall = _Py_TPFLAGS_HAVE_VECTORCALL;
#endif
// Lets `obj.method(...)` call the function with `obj` prepended instead of
// making a bound method first, as the interpreter does for its own functions.
constexpr unsigned long tpflags_method_descriptor = Py_TPFLAGS_METHOD_DESCRIPTOR;
inline Py_ssize_t vectorcall_nargs(size_t nargsf) { return PyVectorcall_NARGS(nargsf); }
// 3.8 hands `f(**{1: 2})` to vectorcall with the key as a keyword name; 3.9 and
// later refuse it before the call.
constexpr bool vectorcall_may_get_non_str_names = PY_VERSION_HEX < 0x03090000;
#else
#define SWAPPING_HAS_VECTORCALL 0
constexpr unsigned long tpflags_vectorcall = 0;
constexpr unsigned long tpflags_method_descriptor = 0;
#endif

// Calls with the arguments in an array and the keyword names in a tuple (or
// null), the interpreter's cheapest call on every version. Where the callee may
// use the slot before args[0] (PY_VECTORCALL_ARGUMENTS_OFFSET), a bound method
// prepends its self there instead of copying the arguments.
#if SWAPPING_HAS_VECTORCALL
constexpr size_t arguments_offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
#else
constexpr size_t arguments_offset = 0;
#endif

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x03090000
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif SWAPPING_HAS_VECTORCALL
    return _PyObject_Vectorcall(callable, args, nargsf, kwnames);
#else
    return _PyObject_FastCallKeywords(callable, args, Py_ssize_t(nargsf), kwnames);
#endif
}

// --- Dictionaries --------------------------------------------------------------

// Whether every key of `dict` is an exact str, so that a lookup by an exact str
// compares by identity and by the str's own equality and runs no code. A key of
// any other type (a str subclass included) may have an __eq__ of its own; such
// a lookup may run code and is never cached. The test reads the dictionary's
// keys object: up to 3.10 its lookup function, which the dictionary switches to
// the generic one when the first other key arrives (and never back); from 3.11
// its kind. Neither layout is in the public headers; both are read off each
// version's own dictobject.c/pycore_dict.h, and only the leading fields are
// mirrored. The answer errs on the safe side: a dictionary that once held
// another key may count as not all str.
#if PY_VERSION_HEX >= 0x030B0000
struct DictKeysHead {  // struct _dictkeysobject, 3.11 to 3.13
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;  // DICT_KEYS_GENERAL (0), DICT_KEYS_UNICODE or DICT_KEYS_SPLIT
};

inline bool dict_keys_are_str(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    auto keys = reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind != 0;
}
#else
struct DictKeysHead {  // struct _dictkeysobject, 3.7 to 3.10
    Py_ssize_t dk_refcnt;
    Py_ssize_t dk_size;
    void* dk_lookup;
};

inline const void* dict_lookup_function(PyObject* dict) {
    return reinterpret_cast<const DictKeysHead*>(reinterpret_cast<PyDictObject*>(dict)->ma_keys)->dk_lookup;
}

// The generic lookup function, the one a dictionary with a key other than an
// exact str uses: read once off such a dictionary.
inline const void* generic_dict_lookup() {
    static const void* generic = nullptr;
    if (generic) return generic;
    PyObject* probe = Py_BuildValue("{iO}", 0, Py_None);
    if (!probe) {
        PyErr_Clear();
        return nullptr;
    }
    generic = dict_lookup_function(probe);
    Py_DECREF(probe);
    return generic;
}

inline bool dict_keys_are_str(PyObject* dict) {
    if (!PyDict_CheckExact(dict)) return false;
    const void* generic = generic_dict_lookup();
    return generic && dict_lookup_function(dict) != generic;
}
#endif

inline Py_hash_t cached_str_hash(PyObject* s) {
    return reinterpret_cast<PyASCIIObject*>(s)->hash;
}

// 3.13 moved the known-hash store into its internal headers; the plain store
// reads the hash that an interned name already caches, so it does the same work.
inline int dict_set_known_hash(PyObject* dict, PyObject* key, PyObject* value) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_SetItem(dict, key, value);
#else
    return _PyDict_SetItem_KnownHash(dict, key, value, cached_str_hash(key));
#endif
}

// The lookup with the hash the str key already caches (private API, public
// header on every supported version). Borrowed; null when absent or failed,
// which only a pending exception tells apart.
inline PyObject* dict_get_known_hash(PyObject* dict, PyObject* key) {
    return _PyDict_GetItem_KnownHash(dict, key, cached_str_hash(key));
}

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 the PEP 509 tag is deprecated (and gone in 3.14), so a guarded
// dictionary is watched instead. One watcher serves the process. Each watched
// dictionary has a slot here whose version takes a new value, unique in the
// process, at every change the watcher reports for that dictionary, its
// deallocation included; so a version read from a slot is that dictionary's own,
// and a dictionary that is not watched has no slot to read one from.
//
// Without the GIL the watcher runs in the thread that changes the dictionary
// (inside the dictionary's lock, before the change), at the same time as
// others read: the slots' fields are atomic, a new version is taken from one
// atomic counter, and slots are handed out under a lock. A slot's version is
// stored before its dictionary, so whoever finds the dictionary there reads a
// version of it.
struct WatchedDict {
    Shared<PyObject*> dict;    // compared only; null: the slot is free
    Shared<uint64_t> version;  // never reset: a reused slot goes on counting
};

inline constexpr int watched_dict_capacity = 16;
inline WatchedDict watched_dicts[watched_dict_capacity] = {};
inline Shared<uint64_t> last_dict_version{0};
inline int dict_watcher_id = -1;
inline Mutex watched_dicts_lock;

inline int on_watched_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    for (WatchedDict& w : watched_dicts) {
        if (load(w.dict) != dict) continue;
        store(w.version, increment(last_dict_version));
        if (event == PyDict_EVENT_DEALLOCATED) store(w.dict, static_cast<PyObject*>(nullptr));
        break;
    }
    return 0;
}

// The slot of `dict`, watching it first if need be; -1 when it cannot be
// watched (the watcher or the slots are used up), with no exception set.
inline int watched_dict_slot(PyObject* dict) {
    Locked locked(watched_dicts_lock);
    int free_slot = -1;
    for (int i = 0; i < watched_dict_capacity; ++i) {
        PyObject* watched = load(watched_dicts[i].dict);
        if (watched == dict) return i;
        if (!watched && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return -1;
    if (dict_watcher_id < 0) dict_watcher_id = PyDict_AddWatcher(on_watched_dict_event);
    if (dict_watcher_id < 0 || PyDict_Watch(dict_watcher_id, dict) < 0) {
        PyErr_Clear();
        return -1;
    }
    store(watched_dicts[free_slot].version, increment(last_dict_version));
    store(watched_dicts[free_slot].dict, dict);
    return free_slot;
}
#endif

// A dictionary guard: it holds for a dictionary D from its record(D) on until
// the first change of D (an insertion, replacement, deletion or clearing, or D's
// deallocation). A value read from D between record(D) and a holds(D) that is
// still true afterwards is what D holds now, and alive while the guard holds.
// record() refuses, and the guard holds for nothing, where D's lookups may run
// code (a key that is not an exact str) or D cannot be tracked.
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
        held = holds(dict) && dict_get_known_hash(dict, key) == value;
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
        if (!dict_keys_are_str(dict)) return false;
#if PY_VERSION_HEX >= 0x030C0000
        int slot = watched_dict_slot(dict);
        if (slot < 0) return false;
        slot_ = slot;
        version_ = load(watched_dicts[slot].version);
#else
        version_ = reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
#endif
        dict_ = dict;
        return true;
    }

    uint64_t current_version() const {
#if PY_VERSION_HEX >= 0x030C0000
        return load(watched_dicts[slot_].version);
#else
        return reinterpret_cast<PyDictObject*>(dict_)->ma_version_tag;
#endif
    }

    PyObject* dict_ = nullptr;  // compared, and followed only while it is the live D
    uint64_t version_ = 0;
#if PY_VERSION_HEX >= 0x030C0000
    int slot_ = 0;
#endif
};


// The same as a new reference, for a dictionary that other threads may change:
// without the GIL another thread may drop a borrowed entry as soon as it is
// read, and PyDict_GetItemRef takes the reference inside the dictionary's lock.
inline PyObject* dict_get_ref_known_hash(PyObject* dict, PyObject* key) {
#ifdef Py_GIL_DISABLED
    PyObject* value = nullptr;
    (void)PyDict_GetItemRef(dict, key, &value);
    return value;
#else
    PyObject* value = dict_get_known_hash(dict, key);
    Py_XINCREF(value);
    return value;
#endif
}

// --- Numbers ---------------------------------------------------------------------

// -1, 0 or 1 as an int object is negative, zero or positive (private API, public
// header on every supported version).
inline int long_sign(PyObject* integer) { return _PyLong_Sign(integer); }

// --- Attributes ------------------------------------------------------------------

// The generic attribute lookup with its suppress flag set (private API on every
// supported version; PyObject_GetOptionalAttr, public from 3.13, takes other
// paths for types and modules). A missing attribute gives null with no
// exception set, and no AttributeError is made.
inline PyObject* generic_getattr_or_absent(PyObject* object, PyObject* name) {
    return _PyObject_GenericGetAttrWithDict(object, name, nullptr, 1);
}

// A type's attribute version tag, or 0 when it has no valid one. Up to 3.12 a
// change to the type clears the valid-tag flag (older versions leave the old
// number in place); from 3.13 the tag itself is set to 0.
inline unsigned int type_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030D0000
    return type->tp_version_tag;
#else
    return (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
#endif
}

// The attribute `name` along the MRO of `type` (borrowed), or null when no class
// there holds it; the interpreter's own lookup, through its method cache. Up to
// 3.11 its dictionary lookups may run code (a class dictionary's key that is not
// a str), and a failure there is reported as absent.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

// A type guard: it holds for a type T from its record on until the first change
// of T or of a class along its MRO (an attribute set or deleted, __bases__ or
// the class of a class in the MRO assigned), after which T's version tag is
// retired and never given again. What a lookup along T's MRO found between
// begin(T) and a record(T) that succeeds is what that lookup finds now, and alive
// while the guard holds.
//
// The order of use: begin, look up, record. The tag is read both before and
// after the lookup, so a lookup that ran code that changed T is not kept. A type
// without a tag gets one as the interpreter's specializer gives it (its method
// cache, or PyUnstable_Type_AssignVersionTag from 3.12); a type that cannot carry
// one (the tags ran out, or a base that is not ready) is never guarded.
class TypeGuard {
public:
    // 1 when a lookup that follows may be recorded, 0 when the type cannot be
    // guarded. `name` is the attribute about to be looked up: up to 3.11 the
    // method cache's lookup is what gives a type its tag.
    bool begin(PyTypeObject* type, PyObject* name) {
        clear();
        pending_ = type_version(type);
        if (pending_ == 0) {
#if PY_VERSION_HEX >= 0x030C0000
            (void)name;
            PyUnstable_Type_AssignVersionTag(type);
#else
            (void)type_lookup(type, name);
#endif
            pending_ = type_version(type);
        }
        return pending_ != 0;
    }

    // After the lookup: keeps the tag read in begin() if it is still the type's.
    bool record(PyTypeObject* type) {
        if (pending_ == 0 || type_version(type) != pending_) {
            clear();
            return false;
        }
        type_ = type;
        version_ = pending_;
        return true;
    }

    bool holds(PyTypeObject* type) const {
        return type == type_ && version_ != 0 && type_version(type) == version_;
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

// Whether a class attribute is a method that calling with the instance in front
// gives what calling the bound method would: the interpreter's own test before
// it calls a method without binding it (functions, and from 3.8 any type that
// says so; before 3.8 functions and the descriptors of built-in methods).
inline bool calls_with_self(PyObject* attribute) {
#if PY_VERSION_HEX >= 0x03080000
    return PyType_HasFeature(Py_TYPE(attribute), Py_TPFLAGS_METHOD_DESCRIPTOR);
#else
    return PyFunction_Check(attribute) || Py_TYPE(attribute) == &PyMethodDescr_Type;
#endif
}

// The interpreter's own lookup for a method call: 1 with `*method` a new
// reference to a method to call with `object` in front, without a bound method;
// 0 with `*method` the attribute itself, or null with an exception set. Private
// API, exported from 3.9 (from 3.13 only the internal headers declare it); 3.7
// and 3.8 keep it to themselves, and there the attribute is read.
#if PY_VERSION_HEX >= 0x030D0000
extern "C" PyAPI_FUNC(int) _PyObject_GetMethod(PyObject* obj, PyObject* name, PyObject** method);
#endif
inline int get_method(PyObject* object, PyObject* name, PyObject** method) {
#if PY_VERSION_HEX >= 0x03090000
    return _PyObject_GetMethod(object, name, method);
#else
    *method = PyObject_GetAttr(object, name);
    return 0;
#endif
}

// Whether instances of `type` may keep their attributes inline rather than in a
// dictionary (from 3.11): only the interpreter's internals can look at them
// without making the dictionary, which then slows every later read of them.
inline bool keeps_values_inline(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030B0000
    return PyType_HasFeature(type, Py_TPFLAGS_MANAGED_DICT);
#else
    (void)type;
    return false;
#endif
}

// Where the instance dictionary of `object` is kept, or null when it has none.
// From 3.11 an instance first keeps its attribute values inline, and this makes
// them into a dictionary (as reading obj.__dict__ does).
inline PyObject** instance_dict_pointer(PyObject* object) { return _PyObject_GetDictPtr(object); }

// --- Code objects and frames ---------------------------------------------------

// A code object that describes a method: no bytecode, only its signature's names.
inline PyObject* new_method_code(int argcount, int nlocals, int flags, PyObject* varnames,
                                 PyObject* filename, PyObject* name, PyObject* qualname,
                                 int firstlineno, PyObject* empty_bytes, PyObject* empty_tuple) {
    PyObject* e = empty_tuple;
    PyObject* b = empty_bytes;
#if PY_VERSION_HEX >= 0x030C0000
    return reinterpret_cast<PyObject*>(PyUnstable_Code_New(argcount, 0, nlocals, 0, flags, b, e, e,
                                                           varnames, e, e, filename, name, qualname,
                                                           firstlineno, b, b));
#elif PY_VERSION_HEX >= 0x030B0000
    return reinterpret_cast<PyObject*>(PyCode_New(argcount, 0, nlocals, 0, flags, b, e, e, varnames, e,
                                                  e, filename, name, qualname, firstlineno, b, b));
#elif PY_VERSION_HEX >= 0x03080000
    (void)qualname;
    return reinterpret_cast<PyObject*>(PyCode_NewWithPosOnlyArgs(
        argcount, 0, 0, nlocals, 0, flags, b, e, e, varnames, e, e, filename, name, firstlineno, b));
#else
    (void)qualname;
    return reinterpret_cast<PyObject*>(PyCode_New(argcount, 0, nlocals, 0, flags, b, e, e, varnames, e,
                                                  e, filename, name, firstlineno, b));
#endif
}

// A traceback entry reports the frame's line. A frame that has not run reports
// its code object's first line on every version, so the record's code object
// carries the line; up to 3.10 the public f_lineno is set as well, for tools
// that read it directly. From 3.11 frames are opaque.
inline void set_frame_line(PyFrameObject* frame, int line) {
#if PY_VERSION_HEX < 0x030B0000
    frame->f_lineno = line;
#else
    (void)frame;
    (void)line;
#endif
}

// Whether a traceback record's frame is kept for the next record of the same
// statement. From 3.11 a frame made from C starts a chain of its own (its f_back
// is None), and making one is dear (it makes and drops a function object).
// Before 3.11 a frame holds its caller's frame, and PyFrame_New reuses the code
// object's own spare frame anyway.
// Without the GIL a frame's count of references read by one thread says nothing
// of what another thread is doing with it, so no frame is handed out again.
constexpr bool frames_are_kept = PY_VERSION_HEX >= 0x030B0000 && !free_threaded;

#if PY_VERSION_HEX >= 0x030B0000
// The leading fields of a frame object (struct _frame) and of the frame data it
// owns (struct _PyInterpreterFrame), as each version's internal/pycore_frame.h
// has them: only read, never written.
struct FrameHead {
    PyObject ob_base;
    PyFrameObject* f_back;
    const void* f_frame;
    PyObject* f_trace;
    int f_lineno;
    char f_trace_lines;
    char f_trace_opcodes;
#if PY_VERSION_HEX >= 0x030D0000
    PyObject* f_extra_locals;
    PyObject* f_locals_cache;
#endif
};

struct FrameDataHead {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* f_func;
#else
    PyObject* f_executable;
    const void* previous;
    PyObject* f_funcobj;
#endif
    PyObject* f_globals;
    PyObject* f_builtins;
    PyObject* f_locals;
};
#endif

// Whether a kept frame may be handed out again: only its keeper holds it, and
// it is as PyFrame_New made it, of the module dictionary `globals` (a retried
// start-up makes a new one). A frame whose locals were ever read (they are made
// on first read, and a handler may have written to them), that has a trace
// function or changed trace flags is not: what one handler did to it must not
// reach the next, unrelated failure.
inline bool frame_is_as_new(PyObject* frame, PyObject* globals) {
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_REFCNT(frame) != 1) return false;
    auto f = reinterpret_cast<const FrameHead*>(frame);
    auto data = static_cast<const FrameDataHead*>(f->f_frame);
#if PY_VERSION_HEX >= 0x030D0000
    if (f->f_extra_locals || f->f_locals_cache) return false;
#endif
    return !f->f_trace && f->f_trace_lines == 1 && f->f_trace_opcodes == 0 && !data->f_locals &&
           data->f_globals == globals;
#else
    (void)frame;
    (void)globals;
    return false;
#endif
}

// A traceback record's frame has empty locals of its own, as a function's
// frame has. Up to 3.10 a frame of a code object without CO_NEWLOCALS takes the
// globals as its locals, so what a handler stores in f_locals would land in the
// module's globals, for every later frame to show; the flags give it a
// dictionary of its own, made when f_locals is first read. From 3.11 a frame
// made from C already gets one.
inline void give_frames_own_locals(PyObject* code) {
#if PY_VERSION_HEX < 0x030B0000
    reinterpret_cast<PyCodeObject*>(code)->co_flags |= CO_OPTIMIZED | CO_NEWLOCALS;
#else
    (void)code;
#endif
}

// --- Interpreter settings ------------------------------------------------------

// The -O setting. Deprecated as a global variable in 3.12 but still kept in step
// with the configuration, and the cheapest read there is on a hot path.
inline int optimize_flag() {
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    return Py_OptimizeFlag;
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
}

inline PyInterpreterState* current_interpreter() {
#if PY_VERSION_HEX >= 0x03090000
    return PyInterpreterState_Get();
#else
    return PyThreadState_Get()->interp;
#endif
}

// --- Static types ----------------------------------------------------------------

// An empty static type object with the header a static type needs (the slots
// are filled by the type's ready function), without the partial aggregate
// initialiser whose fields vary by version.
inline PyTypeObject empty_static_type() {
    PyTypeObject type{};
    set_refcnt(reinterpret_cast<PyObject*>(&type), 1);
    return type;
}

// PyType_Ready for one of the module's static types. An attempt that fails (out
// of memory) leaves the type's dictionary half filled, and the next start-up
// readies the type again on top of it. 3.13.0 can leave that dictionary
// inconsistent when an insertion into it fails (its count of items runs ahead of
// its entries), and the next attempt then reads past its entries and crashes.
// So a failed attempt drops the dictionary: the next one starts with a new one.
inline int ready_static_type(PyTypeObject* type) {
    if (PyType_Ready(type) == 0) return 0;
    Py_CLEAR(type->tp_dict);
    return -1;
}

}  // namespace swapping::compat
