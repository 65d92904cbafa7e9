/*
 * Implements the callable type behind the module's methods and fit's lambda, each object tied to a
 * constant table row that supplies its body and metadata. Vectorcall and tuple-and-dict calls meet
 * in function_entry, which binds the arguments and runs the row's body; access through an instance
 * yields a bound method that puts the instance first. Metadata is read and set through locked
 * accessors, some of it made on first read. One list of owned fields drives construction,
 * traversal and release, so the three stay in step. ready_function_type must succeed before
 * new_function is used.
 */
#include "transformer/function_object.h"

#include <cstddef>
#include <new>

#include "calls/argument_binder.h"
#include "module/module_name.h"
#include "module/module_state.h"
#include "transformer/method_table.h"

namespace swapping {
namespace {

constexpr auto type_name = join(dotted_module_name, ".swapping_function");

// --- Calls -------------------------------------------------------------------

PyObject* function_entry(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    FunctionObject* fn = as_function(callable);
    // For t.fit(df) two positional arguments arrive and the row counts two, so args goes to the
    // body untouched. __init__ given only self and name has 2 of 3 and takes the binder.
    const MethodTableRow& row = *fn->row;
    // Every parameter given by position: the arguments are the bound values.
    if (!kwnames && nargs == row.binder.count) return row.body(fn, args);
    // The bodies never read their **kwargs; the dictionary is made only when a
    // keyword goes into it.
    Ref extra;
    // Filled by bind, so the body may run only after bind succeeds. extra stays in scope through
    // the body's call and keeps the keyword dictionary alive.
    PyObject* slots[max_parameters];
    if (row.binder.bind(args, nargs, kwnames, slots, extra) < 0) return nullptr;
    return row.body(fn, slots);
}

PyObject* function_call(PyObject* self, PyObject* args, PyObject* kwargs) {
    return call_with_tuple_and_dict(function_entry, self, args, kwargs);
}

#if SWAPPING_HAS_VECTORCALL
// A call from a keyword dictionary with a non-str key is refused as the
// dictionary conversion refuses it, whichever path it arrived by.
bool has_non_str_name(PyObject* kwnames) {
    if (!kwnames) return false;
    for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(kwnames); i < n; ++i)
        if (!PyUnicode_Check(PyTuple_GET_ITEM(kwnames, i))) return true;
    return false;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
    if (compat::vectorcall_may_get_non_str_names && has_non_str_name(kwnames)) {
        PyErr_SetString(PyExc_TypeError, "keywords must be strings");
        return nullptr;
    }
    // nargsf can carry a flag bit beside the count, which must be stripped before function_entry
    // compares the count with the row's.
    return function_entry(callable, args, compat::vectorcall_nargs(nargsf), kwnames);
}
#endif

PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
    if (!instance || instance == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, instance);
}

// --- Attributes ----------------------------------------------------------------

PyObject* new_ref_or_none(const Ref& ref) {
    // An empty field is not an error: None stands for it, since a getter may return null only with
    // an exception set.
    PyObject* value = ref ? ref.get() : Py_None;
    Py_INCREF(value);
    return value;
}

int type_error(const char* message) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
}

// Without the GIL another thread may set an attribute (dropping the old value)
// or make a lazily made one at the same time, so each getter and setter holds
// the function's own lock, as the interpreter's own objects do; with the GIL
// the lock is nothing (compat.h).
template <PyObject* (*get)(FunctionObject*)>
PyObject* locked_get(PyObject* self, void*) {
    // The result is carried out in a local so that the section closes before returning; a return
    // inside it would skip the closing macro.
    PyObject* value;
    SWAPPING_BEGIN_CRITICAL_SECTION(self);
    value = get(as_function(self));
    SWAPPING_END_CRITICAL_SECTION();
    return value;
}

template <int (*set)(FunctionObject*, PyObject*)>
int locked_set(PyObject* self, PyObject* value, void*) {
    int result;
    SWAPPING_BEGIN_CRITICAL_SECTION(self);
    result = set(as_function(self), value);
    SWAPPING_END_CRITICAL_SECTION();
    return result;
}

PyObject* get_name(FunctionObject* fn) {
    if (!fn->name) {
        fn->name = Ref::steal(PyUnicode_InternFromString(fn->row->binder.name));
        if (!fn->name) return nullptr;
    }
    return fn->name.new_ref();
}

int set_name(FunctionObject* fn, PyObject* value) {
    if (!value || !PyUnicode_Check(value)) return type_error("__name__ must be set to a string object");
    fn->name = Ref::borrow(value);
    return 0;
}

// Needs no empty check: new_function sets the qualified name, the setter admits only str, and
// function_clear puts an empty str back.
PyObject* get_qualname(FunctionObject* fn) { return fn->qualname.new_ref(); }

int set_qualname(FunctionObject* fn, PyObject* value) {
    if (!value || !PyUnicode_Check(value))
        return type_error("__qualname__ must be set to a string object");
    fn->qualname = Ref::borrow(value);
    return 0;
}

PyObject* get_doc(FunctionObject* fn) {
    if (!fn->doc) {
        const char* text = fn->row->doc;
        fn->doc = text ? Ref::steal(PyUnicode_FromString(text)) : Ref::borrow(Py_None);
        if (!fn->doc) return nullptr;
    }
    return fn->doc.new_ref();
}

int set_doc(FunctionObject* fn, PyObject* value) {
    // Deletion stores None and not an empty reference, because get_doc would take empty as not yet
    // made and bring the row's text back.
    fn->doc = Ref::borrow(value ? value : Py_None);
    return 0;
}

PyObject* get_module(FunctionObject* fn) { return new_ref_or_none(fn->module); }

int set_module(FunctionObject* fn, PyObject* value) {
    fn->module = Ref::borrow(value);
    return 0;
}

PyObject* get_dict(FunctionObject* fn) {
    // Generic attribute code reaches the same field through tp_dictoffset, so a dictionary made by
    // setting an attribute is found here too.
    if (!fn->dict) {
        fn->dict = PyDict_New();
        if (!fn->dict) return nullptr;
    }
    Py_INCREF(fn->dict);
    return fn->dict;
}

int set_dict(FunctionObject* fn, PyObject* value) {
    if (!value) return type_error("function's dictionary may not be deleted");
    if (!PyDict_Check(value)) return type_error("setting function's dictionary to a non-dict");
    Py_INCREF(value);
    // The new reference is taken first, and the macro stores it before dropping the old
    // dictionary, whose release can run Python code that reads this field.
    Py_XSETREF(fn->dict, value);
    return 0;
}

PyObject* get_globals(FunctionObject* fn) { return new_ref_or_none(fn->globals); }

// Reads None even for the lambda, whose closure field holds a FitScope. No field is touched, so no
// lock is taken.
PyObject* get_closure(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* get_code(FunctionObject* fn) { return new_ref_or_none(fn->code); }

PyObject* get_defaults(FunctionObject* fn) { return new_ref_or_none(fn->defaults); }

int set_defaults(FunctionObject* fn, PyObject* value) {
    // None and deletion both empty the field, which then reads None. function_entry hands bind
    // nothing from here, so an assignment changes what is read back and not how arguments are
    // bound.
    if (value == Py_None) value = nullptr;
    if (value && !PyTuple_Check(value)) return type_error("__defaults__ must be set to a tuple object");
    fn->defaults = Ref::borrow(value);
    return 0;
}

PyObject* get_kwdefaults(FunctionObject* fn) { return new_ref_or_none(fn->kwdefaults); }

int set_kwdefaults(FunctionObject* fn, PyObject* value) {
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value)) return type_error("__kwdefaults__ must be set to a dict object");
    fn->kwdefaults = Ref::borrow(value);
    return 0;
}

PyObject* get_annotations(FunctionObject* fn) {
    if (!fn->annotations) {
        fn->annotations = Ref::steal(PyDict_New());
        if (!fn->annotations) return nullptr;
    }
    return fn->annotations.new_ref();
}

int set_annotations(FunctionObject* fn, PyObject* value) {
    // After None or deletion the next read makes a fresh empty dictionary, unlike the defaults,
    // which then read None.
    if (value == Py_None) value = nullptr;
    if (value && !PyDict_Check(value))
        return type_error("__annotations__ must be set to a dict object");
    fn->annotations = Ref::borrow(value);
    return 0;
}

PyObject* get_is_coroutine(PyObject*, void*) { Py_RETURN_FALSE; }

// Paired names such as __name__ and func_name share one field. A null setter makes an entry
// read-only, and the null row ends the table.
PyGetSetDef function_getset[] = {
    {"__name__", locked_get<get_name>, locked_set<set_name>, nullptr, nullptr},
    {"func_name", locked_get<get_name>, locked_set<set_name>, nullptr, nullptr},
    {"__qualname__", locked_get<get_qualname>, locked_set<set_qualname>, nullptr, nullptr},
    {"__doc__", locked_get<get_doc>, locked_set<set_doc>, nullptr, nullptr},
    {"func_doc", locked_get<get_doc>, locked_set<set_doc>, nullptr, nullptr},
    {"__module__", locked_get<get_module>, locked_set<set_module>, nullptr, nullptr},
    {"__dict__", locked_get<get_dict>, locked_set<set_dict>, nullptr, nullptr},
    {"func_dict", locked_get<get_dict>, locked_set<set_dict>, nullptr, nullptr},
    {"__globals__", locked_get<get_globals>, nullptr, nullptr, nullptr},
    {"func_globals", locked_get<get_globals>, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"func_closure", get_closure, nullptr, nullptr, nullptr},
    {"__code__", locked_get<get_code>, nullptr, nullptr, nullptr},
    {"func_code", locked_get<get_code>, nullptr, nullptr, nullptr},
    {"__defaults__", locked_get<get_defaults>, locked_set<set_defaults>, nullptr, nullptr},
    {"func_defaults", locked_get<get_defaults>, locked_set<set_defaults>, nullptr, nullptr},
    {"__kwdefaults__", locked_get<get_kwdefaults>, locked_set<set_kwdefaults>, nullptr, nullptr},
    {"__annotations__", locked_get<get_annotations>, locked_set<set_annotations>, nullptr, nullptr},
    {"_is_coroutine", get_is_coroutine, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Pickle finds the function again as the global named by its qualified name in
// its module.
PyObject* function_reduce(PyObject* self, PyObject*) { return as_function(self)->qualname.new_ref(); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<swapping_function %U at %p>", as_function(self)->qualname.get(), self);
}

// --- Life cycle ----------------------------------------------------------------

constexpr Ref FunctionObject::*owned_fields[] = {
    &FunctionObject::module,     &FunctionObject::globals,     &FunctionObject::qualname,
    &FunctionObject::code,       &FunctionObject::closure,     &FunctionObject::class_cell,
    &FunctionObject::defaults,   &FunctionObject::kwdefaults,  &FunctionObject::annotations,
    &FunctionObject::name,       &FunctionObject::doc,
};

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* fn = as_function(self);
    // A reference left out here would keep cycles through it, such as class to method to class
    // cell, from being collected. Py_VISIT skips null and returns from this function when visit
    // gives non-zero.
    for (auto field : owned_fields) Py_VISIT((fn->*field).get());
    Py_VISIT(fn->dict);
    return 0;
}

// Leaves every field empty, so it can run twice on one object: from function_clear and again from
// function_dealloc.
void release_fields(FunctionObject* fn) {
    for (auto field : owned_fields) (fn->*field).reset();
    Py_CLEAR(fn->dict);
}

// The collector's clear breaks cycles, but code run while it does (a finalizer
// reached through a weak reference) may still read or repr the object: its names
// stay str, empty, as those of the interpreter's own functions do.
int function_clear(PyObject* self) {
    FunctionObject* fn = as_function(self);
    release_fields(fn);
    fn->name = Ref::borrow(state.empty_str.get());
    fn->qualname = Ref::borrow(state.empty_str.get());
    return 0;
}

void function_dealloc(PyObject* self) {
    // Untracked first so that a collection started by the releases below cannot traverse a
    // half-emptied object. Weak references go next, while the fields are still filled, since their
    // callbacks may run code.
    PyObject_GC_UnTrack(self);
    FunctionObject* fn = as_function(self);
    if (fn->weakrefs) PyObject_ClearWeakRefs(self);
    release_fields(fn);
    // Frees the memory without running the Ref destructors, so release_fields must have emptied
    // them by now.
    PyObject_GC_Del(self);
}

}  // namespace

PyTypeObject FunctionType = compat::empty_static_type();

int ready_function_type() {
    if (FunctionType.tp_flags & Py_TPFLAGS_READY) return 0;
    PyTypeObject& t = FunctionType;
    t.tp_name = type_name.chars;
    t.tp_basicsize = sizeof(FunctionObject);
    // The method-descriptor flag lets the interpreter call a looked-up function with the instance
    // as first argument, skipping the bound method; the result must match what function_descr_get
    // gives. GC support obliges the type to have tp_traverse and its objects to come from
    // PyObject_GC_New.
    t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | compat::tpflags_vectorcall |
                 compat::tpflags_method_descriptor;
    t.tp_dealloc = function_dealloc;
    t.tp_repr = function_repr;
    t.tp_call = function_call;
    t.tp_getattro = PyObject_GenericGetAttr;
    t.tp_setattro = PyObject_GenericSetAttr;
    t.tp_traverse = function_traverse;
    t.tp_clear = function_clear;
    t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
    t.tp_methods = function_methods;
    t.tp_getset = function_getset;
    t.tp_descr_get = function_descr_get;
    t.tp_dictoffset = offsetof(FunctionObject, dict);
#if SWAPPING_HAS_VECTORCALL
    t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
#endif
    return compat::ready_static_type(&t);
}

PyObject* new_function(const MethodTableRow& row, PyObject* closure, PyObject* code) {
    FunctionObject* fn = PyObject_GC_New(FunctionObject, &FunctionType);
    if (!fn) return nullptr;
    // The fields past the header are owning references: start them all empty.
    fn->row = &row;
    // The memory is raw, so each Ref is constructed in place; plain assignment would treat garbage
    // as an old value. name, doc and annotations stay empty until first read.
    for (auto field : owned_fields) new (&(fn->*field)) Ref();
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
#if SWAPPING_HAS_VECTORCALL
    fn->vectorcall = function_vectorcall;
#endif
    fn->module = Ref::borrow(state.names.module_name.get());
    fn->globals = Ref::borrow(state.module_dict.get());
    fn->qualname = Ref::borrow((state.names.*row.qualname).get());
    fn->closure = Ref::borrow(closure);
    fn->code = Ref::borrow(code);
    // Tracked last, when traversal finds every field valid. No step after the allocation reports
    // failure, so there is no partly built object to undo.
    PyObject_GC_Track(fn);
    return as_object(fn);
}

}  // namespace swapping
