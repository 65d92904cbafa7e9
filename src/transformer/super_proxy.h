// Zero-argument super() for the methods that hold the class cell.
#pragma once

#include <Python.h>

#include "calls/call.h"
#include "module/module_state.h"
#include "transformer/function_object.h"

namespace swapping {

// super(<defining class>, self), through the `super` captured at start-up.
inline PyObject* super_proxy(FunctionObject* fn, PyObject* self) {
    PyObject* cls = fn->class_cell.get();
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return nullptr;
    }
    return call(state.super.get(), cls, self);
}

}  // namespace swapping
