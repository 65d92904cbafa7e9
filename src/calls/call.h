// Calls into Python with the arguments on the C stack: no argument tuple or
// keyword dictionary is made, and a bound method callee prepends its self in
// the spare slot in front of the arguments.
#pragma once

#include <Python.h>

#include "module/compat.h"

namespace swapping {

// callable(args...)
template <class... Args>
PyObject* call(PyObject* callable, Args*... args) {
    PyObject* stack[] = {nullptr, reinterpret_cast<PyObject*>(args)...};
    return compat::vectorcall(callable, stack + 1, sizeof...(args) | compat::arguments_offset, nullptr);
}

// callable(**dict(zip(kwnames, values))), kwnames being a tuple of str
template <class... Values>
PyObject* call_with_keywords(PyObject* callable, PyObject* kwnames, Values*... values) {
    PyObject* stack[] = {nullptr, reinterpret_cast<PyObject*>(values)...};
    return compat::vectorcall(callable, stack + 1, compat::arguments_offset, kwnames);
}

}  // namespace swapping
