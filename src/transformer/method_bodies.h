// The bodies of the function objects: what each runs once its arguments are bound.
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

}  // namespace swapping
