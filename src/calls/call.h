// Calls into Python with the arguments on the C stack: no argument tuple or
// keyword dictionary is made, and a bound method callee prepends its self in
// the spare slot in front of the arguments.
#pragma once

#include <Python.h>

#include <type_traits>

#include "module/compat.h"

namespace swapping {

// callable(args...)
template <class... Args>
PyObject* call(PyObject* callable, Args... args) {
    static_assert((std::is_same_v<Args, PyObject*> && ...), "arguments are PyObject*");
    PyObject* stack[] = {nullptr, args...};
    return compat::vectorcall(callable, stack + 1, sizeof...(args) | compat::arguments_offset, nullptr);
}

// callable(**dict(zip(kwnames, values))), kwnames being a tuple of str
template <class... Values>
PyObject* call_with_keywords(PyObject* callable, PyObject* kwnames, Values... values) {
    static_assert((std::is_same_v<Values, PyObject*> && ...), "values are PyObject*");
    PyObject* stack[] = {nullptr, values...};
    return compat::vectorcall(callable, stack + 1, compat::arguments_offset, kwnames);
}

// callable(first, **dict(zip(kwnames, values)))
template <class... Values>
PyObject* call_with_first_and_keywords(PyObject* callable, PyObject* first, PyObject* kwnames,
                                       Values... values) {
    static_assert((std::is_same_v<Values, PyObject*> && ...), "values are PyObject*");
    PyObject* stack[] = {nullptr, first, values...};
    return compat::vectorcall(callable, stack + 1, 1 | compat::arguments_offset, kwnames);
}

}  // namespace swapping
