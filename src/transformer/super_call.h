// super().name(...) in the methods that hold the class cell.
//
// With the built-in `super` captured at start-up, the attribute is found the way
// the proxy finds it (the first class after the defining one along
// type(self).__mro__ whose own dictionary holds the name), and a function found
// there is called with self in front: what calling the proxy's bound method
// does, without making the proxy or the bound method. Whenever that walk cannot
// answer as the proxy would (another `super`, self not an instance of the class,
// a class along the way whose dictionary is not its own object, a descriptor
// that is not a plain function), the proxy is made and asked. What the walk
// finds is kept in the call's SuperSite under a type guard of type(self), and
// only when the walk ran no code (every class dictionary on the way has only
// str keys).
#pragma once

#include <Python.h>

#include "calls/call.h"
#include "module/ref.h"
#include "module/type_guard.h"
#include "transformer/function_object.h"

namespace swapping {

// super(<defining class>, self).<name> as a plain function found along
// type(self).__mro__ after the defining class, for the type it was found for.
struct SuperSite {
    TypeGuard type;
    PyObject* defining_class = nullptr;  // compared only
    PyObject* function = nullptr;        // borrowed: a class dictionary holds it
};

// super(<defining class>, self).name: a new reference, or null with an
// exception set.
PyObject* super_attribute(FunctionObject* fn, PyObject* self, PyObject* name);

// The function that super(<defining class>, self).name would bind to self:
// 1 with `function` holding it, 0 when only the proxy can tell. `site` is the
// call's own: its name is always `name`.
int find_super_function(FunctionObject* fn, PyObject* self, PyObject* name, SuperSite& site,
                        Ref& function);

// super().name(args...)
template <class... Args>
PyObject* call_super(FunctionObject* fn, PyObject* self, PyObject* name, SuperSite& site, Args... args) {
    Ref function;
    if (find_super_function(fn, self, name, site, function)) return call(function.get(), self, args...);
    Ref method = Ref::steal(super_attribute(fn, self, name));
    return method ? call(method.get(), args...) : nullptr;
}

// super().name(**dict(zip(kwnames, values)))
template <class... Values>
PyObject* call_super_with_keywords(FunctionObject* fn, PyObject* self, PyObject* name, SuperSite& site,
                                   PyObject* kwnames, Values... values) {
    Ref function;
    if (find_super_function(fn, self, name, site, function))
        return call_with_first_and_keywords(function.get(), self, kwnames, values...);
    Ref method = Ref::steal(super_attribute(fn, self, name));
    return method ? call_with_keywords(method.get(), kwnames, values...) : nullptr;
}

}  // namespace swapping
