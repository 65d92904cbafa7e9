// Everything that differs between the CPython versions the module supports
// (3.7 to 3.13) lives here, behind small functions with one meaning each, and so
// does every call of the interpreter's private API, which may change with any
// version.
#pragma once

#include <Python.h>
#include <frameobject.h>

#include <cstdint>

#if PY_VERSION_HEX < 0x03070000
#error "swapping needs CPython 3.7 or later"
#endif

namespace swapping::compat {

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

// A version that changes whenever the dictionary does: the module dictionary,
// and every dictionary passed to watch_dict. Up to 3.11 every dictionary carries
// a PEP 509 version tag. From 3.12 the tag is deprecated (and gone in 3.14), so
// those dictionaries are watched instead and every change to any of them bumps
// one version of our own. Either way a version is never 0.
#if PY_VERSION_HEX >= 0x030C0000
inline uint64_t watched_dict_version = 1;
inline int dict_watcher_id = -1;

inline int on_watched_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
    ++watched_dict_version;
    return 0;
}

inline int watch_module_dict(PyObject* dict) {
    if (dict_watcher_id < 0) {
        dict_watcher_id = PyDict_AddWatcher(on_watched_dict_event);
        if (dict_watcher_id < 0) return -1;
    }
    // A new module dictionary (after a failed start-up) must not match any
    // version recorded against the old one.
    ++watched_dict_version;
    return PyDict_Watch(dict_watcher_id, dict);
}

// After start-up: one more dictionary whose changes bump the version.
inline int watch_dict(PyObject* dict) { return PyDict_Watch(dict_watcher_id, dict); }

inline uint64_t dict_version(PyObject*) { return watched_dict_version; }
#else
inline int watch_module_dict(PyObject*) { return 0; }
inline int watch_dict(PyObject*) { return 0; }
inline uint64_t dict_version(PyObject* dict) { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }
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

// The attribute `name` along the MRO of `type`, borrowed, or null when no class
// has it (no exception is set). It gives the type a version tag when it has none.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) { return _PyType_Lookup(type, name); }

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

// Whether a traceback entry's frame is kept for the next entry of the same
// record. From 3.11 a frame made from C starts a chain of its own (its f_back is
// None), so a kept frame holds nothing of the call that failed, and making one is
// dear (it makes and drops a function object). Before 3.11 a frame holds its
// caller's frame, locals and all, and PyFrame_New reuses the code object's own
// spare frame anyway.
constexpr bool frames_are_kept = PY_VERSION_HEX >= 0x030B0000;

// A kept frame may be handed out again once only its keeper holds it, and while
// it still names the module dictionary (a retried start-up makes a new one).
inline bool frame_is_idle(PyObject* frame, PyObject* globals) {
#if PY_VERSION_HEX >= 0x030B0000
    if (Py_REFCNT(frame) != 1) return false;
    PyObject* frame_globals = PyFrame_GetGlobals(reinterpret_cast<PyFrameObject*>(frame));
    Py_DECREF(frame_globals);
    return frame_globals == globals;
#else
    (void)frame;
    (void)globals;
    return false;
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
