// The item reads and stores and the length taken on the objects the bodies are
// given (the frame's indexer, the frame), calling a class's own Python method
// straight from its site.
//
// For a class made by a `class` statement (a heap type) whose __getitem__,
// __setitem__ or __len__ along the MRO is a Python function, the type's slot is
// the interpreter's generic one, which looks the function up and calls it with
// the object in front. A site remembers the function for the type and version
// tag it was found under, and calls it itself; the interpreter retires the tag
// whenever the type or a class along its MRO changes. Special methods are looked
// up on the type alone, so no instance dictionary takes part. Anything else
// (a method of a built-in type, another kind of attribute, a type without a
// valid tag) goes through the abstract object API.
#pragma once

#include <Python.h>

#include "calls/type_site.h"

namespace swapping {

// One special method called through a type's slot: the Python function the
// slot calls, for the type it was found for.
struct SpecialMethodSite : TypeSite {};

// object[key]: a new reference, or null with an exception set.
PyObject* get_item(PyObject* object, PyObject* key, SpecialMethodSite& site);

// object[key] = value: 0, or -1 with an exception set.
int set_item(PyObject* object, PyObject* key, PyObject* value, SpecialMethodSite& site);

// len(object): the length, or -1 with an exception set.
Py_ssize_t length(PyObject* object, SpecialMethodSite& site);

}  // namespace swapping
