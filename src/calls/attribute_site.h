// Attribute reads and method calls on the objects the bodies are given (a
// frame, its indexer, a column, a Series, np.random), without the generic
// lookup and without a bound method while the object's type allows.
//
// A site holds for an object whose type keeps the generic attribute lookup
// (no __getattribute__ or __getattr__ of its own) and still has the version tag
// the site recorded: the interpreter retires a type's tag whenever the type or
// a class along its MRO changes. Then what the type holds under the name is
// what the site recorded: a method that calls with self in front (a function,
// or a method descriptor), or nothing, as the interpreter's method and
// instance-value loads specialise them. The instance dictionary, which no tag
// covers, is asked on every use: an entry there shadows a method and is the
// value where the type has nothing. From 3.11 an instance may keep its
// attributes inline, where making a dictionary to ask would slow every later
// read of them by its owner. From 3.13 the site reads those values where they
// are, at the name's index among the keys the type shares, as the interpreter
// does (type_site.h, inline_entry). On 3.11 and 3.12, or where the values no
// longer count or a key of the same hash needs a comparison, such an
// instance, like everything else the site does not cover (a data descriptor or
// any other class attribute, a type or module object, another lookup hook, a
// type without a valid tag), takes the generic path: the interpreter's own
// method lookup for a call, which makes no bound method either, and
// PyObject_GetAttr for a read.
#pragma once

#include <Python.h>

#include "calls/call.h"
#include "calls/type_site.h"
#include "module/ref.h"

namespace swapping {

// One attribute read or called by the class's code: what the type holds under
// the name, a method that calls with self in front, or nothing (only the
// instance dictionary can hold the name).
struct AttributeSite : TypeSite {};

// object.<name>: a new reference, or null with an exception set.
PyObject* get_attribute(PyObject* object, PyObject* name, AttributeSite& site);

// What calling object.<name> calls: 1 with `callable` holding a method to call
// with object in front, 0 with `callable` holding the attribute itself, -1 with
// an exception set.
int find_method(PyObject* object, PyObject* name, AttributeSite& site, Ref& callable);

// object.<name>(args...)
template <class... Args>
PyObject* call_method(PyObject* object, PyObject* name, AttributeSite& site, Args... args) {
    Ref callable;
    int with_self = find_method(object, name, site, callable);
    if (with_self < 0) return nullptr;
    return with_self ? call(callable.get(), object, args...) : call(callable.get(), args...);
}

// object.<name>(**dict(zip(kwnames, values)))
template <class... Values>
PyObject* call_method_with_keywords(PyObject* object, PyObject* name, AttributeSite& site,
                                    PyObject* kwnames, Values... values) {
    Ref callable;
    int with_self = find_method(object, name, site, callable);
    if (with_self < 0) return nullptr;
    return with_self ? call_with_first_and_keywords(callable.get(), object, kwnames, values...)
                     : call_with_keywords(callable.get(), kwnames, values...);
}

}  // namespace swapping
