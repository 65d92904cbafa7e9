/*
 * Leaves an exception pending for any operand: an instance under its own type, a class through the
 * instance it makes, anything else as a TypeError.
 */
#include "calls/raise_object.h"

#include "calls/call.h"
#include "module/ref.h"

namespace swapping {

void raise_object(PyObject* object) {
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
        return;
    }
    if (PyExceptionClass_Check(object)) {
        Ref instance = Ref::steal(call(object));
        // The exception raised by the constructor stays pending in place of the requested one.
        if (!instance) return;
        // An exception class's __new__ may return any object, so the result is checked too.
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         object, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
            return;
        }
        PyErr_SetObject(object, instance.get());
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

}  // namespace swapping
