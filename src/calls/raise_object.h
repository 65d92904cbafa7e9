// The module's `raise`.
#pragma once

#include <Python.h>

namespace swapping {

// Sets the pending exception as a single-operand `raise object` would: a class
// is called with no arguments and the instance raised.
void raise_object(PyObject* object);

}  // namespace swapping
