// Reads and stores of an instance's own attributes on self, by the class's
// methods.
//
// While type(self) keeps the generic attribute slots and no class along its MRO
// holds an attribute of the name (so no descriptor or class attribute can take
// part), self.<name> is the entry of the instance dictionary: that is where the
// generic code finds and stores it too; from 3.13 a read takes it from self's
// inline values while they count, as the interpreter reads them (type_site.h,
// inline_entry). A site's type guard records the type for
// which this was found. Every other case takes the generic path.
#pragma once

#include <Python.h>

#include "calls/type_site.h"

namespace swapping {

// One attribute of the class's instances: the type for which no class along
// its MRO holds the name, so that self.<name> is the instance dictionary's
// entry.
struct InstanceAttributeSite : TypeSite {};

// self.<name>: a new reference, or null with an exception set.
PyObject* get_instance_attribute(PyObject* self, PyObject* name, InstanceAttributeSite& site);

// self.<name> = value: 0, or -1 with an exception set.
int set_instance_attribute(PyObject* self, PyObject* name, PyObject* value, InstanceAttributeSite& site);

}  // namespace swapping
