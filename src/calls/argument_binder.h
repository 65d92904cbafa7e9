// Binding of call arguments to a function's parameters, with the module's own
// TypeError messages.
#pragma once

#include <Python.h>

#include "module/module_state.h"

namespace swapping {

inline constexpr int max_parameters = 3;

// The binding of one function: what it needs to know of the function, fixed
// when the module is built (its MethodTable row holds it). Parameters are
// positional-or-keyword; those past `required` are optional and default to
// False (only `uniform` of __init__ is). Extra keywords are collected or refused.
struct ArgumentBinder {
    const char* name;  // in messages
    NameSlot parameters[max_parameters];
    int count;     // number of named parameters: the most positional values taken
    int required;  // the fewest
    NameSlot extra_keywords = nullptr;  // the **name that collects them; null: refused
    const char* record_name;  // of the function's traceback entries; lives as long as the process
    int line;                 // the definition line: that of a binding failure's entry

    // Fills `slots` (borrowed references) from a vectorcall-style argument
    // array: `nargs` positional values, then one value per name of `kwnames` (a
    // tuple or null). Keywords that name no parameter go into the dictionary
    // `extra`, made for the first of them, where the function collects them.
    // Returns 0, or -1 with an exception set and the traceback entry recorded.
    int bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots,
             Ref& extra) const;
};

using VectorEntry = PyObject* (*)(PyObject* callable, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames);

// Calls `entry` with a call that arrived as an argument tuple and a keyword
// dictionary (tp_call), converted to the array-and-names form.
PyObject* call_with_tuple_and_dict(VectorEntry entry, PyObject* callable, PyObject* args,
                                   PyObject* kwargs);

}  // namespace swapping
