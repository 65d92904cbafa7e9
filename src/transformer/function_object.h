// The module's own function objects: callables that bind to instances like
// Python functions and carry a Python function's metadata.
#pragma once

#include <Python.h>

#include "module/compat.h"
#include "module/ref.h"

namespace swapping {

struct MethodTableRow;

struct FunctionObject {
    PyObject_HEAD
#if SWAPPING_HAS_VECTORCALL
    vectorcallfunc vectorcall;
#endif
    const MethodTableRow* row;
    Ref module;       // __module__; empty after deletion (reads None)
    Ref globals;
    Ref qualname;
    Ref code;         // empty for the lambda
    Ref closure;      // the lambda's FitScope
    Ref class_cell;   // the defining class, for zero-argument super()
    Ref defaults;
    Ref kwdefaults;
    Ref annotations;
    Ref name;         // made on first read
    Ref doc;          // made on first read
    PyObject* dict;   // owned: made on first read of __dict__, replaced by its setter, cleared with the rest
    PyObject* weakrefs;
};

extern PyTypeObject FunctionType;

int ready_function_type();

// A new function object for `row`, with its qualified name and no class cell,
// defaults or annotations. `closure` and `code` may be null.
PyObject* new_function(const MethodTableRow& row, PyObject* closure, PyObject* code);

inline FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

}  // namespace swapping
