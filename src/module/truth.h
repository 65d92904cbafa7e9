// The truth test of the module's conditions.
#pragma once

#include <Python.h>

namespace swapping {

// 1 or 0, or -1 with an exception set. The singletons are answered by identity;
// anything else goes through the interpreter's truth test.
inline int truth(PyObject* o) {
    if (o == Py_True) return 1;
    if (o == Py_False || o == Py_None) return 0;
    return PyObject_IsTrue(o);
}

}  // namespace swapping
