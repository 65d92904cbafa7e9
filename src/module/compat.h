// What differs between the CPython versions and builds that the module
// supports (3.7 to 3.15, and the free-threaded 3.13t), for both native modules
// and the test probe: every test of PY_VERSION_HEX or Py_GIL_DISABLED and every
// call of the interpreter's private API, with the private layouts it reads,
// lives here, behind small functions with one meaning each. Nothing else of
// src/ tests a version or a build.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x03070000
#error "swapping needs CPython 3.7 or later"
#endif

namespace swapping::compat {

// The private layouts mirrored below are read off the headers of every version
// up to 3.15. A later one is not trusted with them until its headers are read
// too: there its kept frames are never handed out again and no dictionary
// counts as all str, which is slower, never wrong.
inline constexpr bool private_layouts_known = PY_VERSION_HEX < 0x03100000;

// --- Builds --------------------------------------------------------------------

// A free-threaded build (3.13t) runs threads of one process at the same time,
// without the GIL that serialises every other build (threads.h).
#ifdef Py_GIL_DISABLED
inline constexpr bool free_threaded = true;
#else
inline constexpr bool free_threaded = false;
#endif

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

// A lock of the interpreter's own, which lets the thread state go while it
// waits (threads.h builds its Mutex on it); only free-threaded builds have one.
#ifdef Py_GIL_DISABLED
using NativeMutex = PyMutex;
inline void lock(NativeMutex& m) { PyMutex_Lock(&m); }
inline void unlock(NativeMutex& m) { PyMutex_Unlock(&m); }
#else
struct NativeMutex {};
inline void lock(NativeMutex&) {}
inline void unlock(NativeMutex&) {}
#endif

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

// From 3.11 PyObject_Vectorcall is a function of the interpreter's, no longer
// inlined: it reads the callee's vectorcall, calls it, and checks that it gave
// a result or an exception, never both or neither. A function the interpreter
// made, still with the vectorcall it gave it, is called through that vectorcall
// directly: its evaluation hands back one or the other, so the check has
// nothing to find. That vectorcall is read at start-up off a function made for
// it (learn_function_vectorcall); until then, and in a module that does not
// learn it, every call goes through PyObject_Vectorcall.
#if PY_VERSION_HEX >= 0x030B0000
inline vectorcallfunc& interpreter_function_vectorcall() {
    static vectorcallfunc known = nullptr;
    return known;
}

// 0, or -1 with an exception set.
inline int learn_function_vectorcall(PyObject* globals) {
    PyCodeObject* code = PyCode_NewEmpty("<swapping>", "<swapping>", 0);
    if (!code) return -1;
    PyObject* function = PyFunction_New(reinterpret_cast<PyObject*>(code), globals);
    Py_DECREF(code);
    if (!function) return -1;
    interpreter_function_vectorcall() = reinterpret_cast<PyFunctionObject*>(function)->vectorcall;
    Py_DECREF(function);
    return 0;
}
#else
inline int learn_function_vectorcall(PyObject*) { return 0; }
#endif

inline PyObject* vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                            PyObject* kwnames) {
#if PY_VERSION_HEX >= 0x030B0000
    if (PyFunction_Check(callable)) {
        vectorcallfunc own = reinterpret_cast<PyFunctionObject*>(callable)->vectorcall;
        if (own && own == interpreter_function_vectorcall()) return own(callable, args, nargsf, kwnames);
    }
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
#elif PY_VERSION_HEX >= 0x03090000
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
struct DictKeysHead {  // struct _dictkeysobject, 3.11 to 3.15
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;  // DICT_KEYS_GENERAL (0), DICT_KEYS_UNICODE or DICT_KEYS_SPLIT
};

inline bool dict_keys_are_str(PyObject* dict) {
    if (!private_layouts_known || !PyDict_CheckExact(dict)) return false;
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

// How a dictionary's changes are told (dict_guard.h). Up to 3.11 each
// dictionary carries a PEP 509 version tag, unique in the process and renewed
// at every change. From 3.12 the tag is deprecated (and gone in 3.14), and a
// dictionary is watched instead: a watcher, called before every change and at
// the dictionary's deallocation. Each version has the functions of its own way
// and stubs of the other's, never called.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr bool dicts_are_watched = true;
using DictEvent = PyDict_WatchEvent;
inline constexpr DictEvent dict_deallocated = PyDict_EVENT_DEALLOCATED;
using DictWatcher = PyDict_WatchCallback;
inline int add_dict_watcher(DictWatcher watcher) { return PyDict_AddWatcher(watcher); }
inline int watch_dict(int watcher_id, PyObject* dict) { return PyDict_Watch(watcher_id, dict); }
inline uint64_t dict_version_tag(PyObject*) { return 0; }
#else
inline constexpr bool dicts_are_watched = false;
enum DictEvent { dict_deallocated };
using DictWatcher = int (*)(DictEvent, PyObject*, PyObject*, PyObject*);
inline int add_dict_watcher(DictWatcher) { return -1; }
inline int watch_dict(int, PyObject*) { return -1; }
inline uint64_t dict_version_tag(PyObject* dict) {
    return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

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

// -1, 0 or 1 as an int object is negative, zero or positive: PyLong_GetSign
// from 3.14, which deprecates the private _PyLong_Sign of the versions before.
inline int long_sign(PyObject* integer) {
#if PY_VERSION_HEX >= 0x030E0000
    int sign = 0;
    (void)PyLong_GetSign(integer, &sign);  // cannot fail: the callers pass an int
    return sign;
#else
    return _PyLong_Sign(integer);
#endif
}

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

// Gives a type without a valid version tag one, as the interpreter's
// specializer does: from 3.12 PyUnstable_Type_AssignVersionTag; up to 3.11 the
// method cache's lookup of `name`, the attribute about to be looked up, is what
// assigns it. A type that cannot carry one (the tags ran out, or a base that
// is not ready) is left without.
inline void assign_type_version(PyTypeObject* type, PyObject* name) {
#if PY_VERSION_HEX >= 0x030C0000
    (void)name;
    PyUnstable_Type_AssignVersionTag(type);
#else
    (void)type_lookup(type, name);
#endif
}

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

// From 3.13 an instance of a class that keeps its values inline holds them in
// an array right after its fixed part, indexed as the keys its class shares
// among its instances (ht_cached_keys) are; the array counts while its `valid`
// flag is set, also once a dictionary has been made of it (which then uses the
// same array), and stops counting when the values move into a dictionary of
// their own. The interpreter's own instance-value loads read it so, with the
// key's index kept under the class's version tag: shared keys are only ever
// appended to and belong to the class for its lifetime. The layouts are read
// off 3.13's to 3.15's internal/pycore_dict.h and pycore_object.h (the
// free-threaded build's keys carry a lock, and there nothing is cached anyway).
#if PY_VERSION_HEX >= 0x030D0000 && !defined(Py_GIL_DISABLED)
inline constexpr bool inline_values_readable = private_layouts_known;

struct SharedKeysHead {  // struct _dictkeysobject, 3.13 to 3.15
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;
    char dk_indices[1];
};

struct InlineValuesHead {  // struct _dictvalues, 3.13 to 3.15
    uint8_t capacity;
    uint8_t size;
    uint8_t embedded;
    uint8_t valid;
    PyObject* values[1];
};

constexpr uint8_t dict_keys_split = 2;  // DICT_KEYS_SPLIT

// The keys `type` shares among its instances' inline values, or null.
inline const SharedKeysHead* shared_keys(PyTypeObject* type) {
    if (!inline_values_readable || !PyType_HasFeature(type, Py_TPFLAGS_INLINE_VALUES)) return nullptr;
    auto keys = reinterpret_cast<const SharedKeysHead*>(reinterpret_cast<PyHeapTypeObject*>(type)->ht_cached_keys);
    return keys && keys->dk_kind == dict_keys_split ? keys : nullptr;
}

inline Py_ssize_t shared_key_count(const SharedKeysHead* keys) { return keys->dk_nentries; }

// The key at `index` of the shared keys (index < shared_key_count): entries of
// a key and a value pointer each, after the index table.
inline PyObject* shared_key(const SharedKeysHead* keys, Py_ssize_t index) {
    auto entries = reinterpret_cast<PyObject* const*>(keys->dk_indices + (size_t(1) << keys->dk_log2_index_bytes));
    return entries[2 * index];
}

// The inline values of `object` (whose type has shared_keys) while they count,
// else null.
inline PyObject** valid_inline_values(PyObject* object) {
    auto values = reinterpret_cast<InlineValuesHead*>(reinterpret_cast<char*>(object) + Py_TYPE(object)->tp_basicsize);
    return values->valid ? values->values : nullptr;
}

// Whether a dictionary has been made of the inline values of `object` (whose
// type has shared_keys): its pointer sits three words before the object
// (MANAGED_DICT_OFFSET). Only while there is none may a value be replaced in
// place, as the interpreter's own store does: no dictionary, so no watcher,
// has to be told.
inline bool inline_values_have_dict(PyObject* object) {
    return reinterpret_cast<PyObject* const*>(object)[-3] != nullptr;
}
#else
inline constexpr bool inline_values_readable = false;
struct SharedKeysHead {};
inline const SharedKeysHead* shared_keys(PyTypeObject*) { return nullptr; }
inline Py_ssize_t shared_key_count(const SharedKeysHead*) { return 0; }
inline PyObject* shared_key(const SharedKeysHead*, Py_ssize_t) { return nullptr; }
inline PyObject** valid_inline_values(PyObject*) { return nullptr; }
inline bool inline_values_have_dict(PyObject*) { return true; }
#endif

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

// Whether a frame made from C is worth keeping for reuse: from 3.11 it starts
// a chain of its own (its f_back is None), and making one is dear (it makes and
// drops a function object). Before 3.11 a frame holds its caller's frame, and
// PyFrame_New reuses the code object's own spare frame anyway.
constexpr bool frames_stand_alone = PY_VERSION_HEX >= 0x030B0000;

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
#if PY_VERSION_HEX >= 0x030E0000
    // What a write through f_locals replaced in the frame's fast locals.
    PyObject* f_overwritten_fast_locals;
#endif
};

// From 3.14 the first and third fields are _PyStackRef, a union of one
// pointer-sized word whose low bits may be tags: same size and place, and
// never read here.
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
    if (!private_layouts_known || Py_REFCNT(frame) != 1) return false;
    auto f = reinterpret_cast<const FrameHead*>(frame);
    auto data = static_cast<const FrameDataHead*>(f->f_frame);
#if PY_VERSION_HEX >= 0x030D0000
    if (f->f_extra_locals || f->f_locals_cache) return false;
#endif
#if PY_VERSION_HEX >= 0x030E0000
    if (f->f_overwritten_fast_locals) return false;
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
