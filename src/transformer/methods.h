// The bodies of the function objects, and class creation.
#pragma once

#include <Python.h>

#include "transformer/function_object.h"

namespace swapping {

PyObject* init_body(FunctionObject* fn, PyObject* const* args);
PyObject* fit_body(FunctionObject* fn, PyObject* const* args);
PyObject* lambda_body(FunctionObject* fn, PyObject* const* args);
PyObject* transform_body(FunctionObject* fn, PyObject* const* args);
PyObject* inverse_transform_body(FunctionObject* fn, PyObject* const* args);
PyObject* from_meta_body(FunctionObject* fn, PyObject* const* args);

// Start-up's step that makes the transformer's constants: the full slice, the
// methods' code objects, the defaults tuple of __init__ and the keyword names of
// the calls out. Returns 0, or -1 with an exception set.
int create_cached_constants();

// Creates SwappingTransformer and binds it in the module's globals. Returns 0, or
// -1 with an exception set and the traceback entry recorded.
int create_class();

}  // namespace swapping
