// The closure record of one `fit` call: p, unboxed, shared with its lambda.
#pragma once

#include <Python.h>

namespace swapping {

struct FitScope {
    PyObject_HEAD
    double p;
};

extern PyTypeObject FitScopeType;

int ready_fit_scope_type();

// A record of `type`, from the free list when it holds one, else allocated;
// p is 0.0. Null with an exception set when allocation fails.
PyObject* take_fit_scope(PyTypeObject* type);

inline FitScope* as_fit_scope(PyObject* o) { return reinterpret_cast<FitScope*>(o); }

}  // namespace swapping
