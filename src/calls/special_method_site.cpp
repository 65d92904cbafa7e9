#include "calls/special_method_site.h"

#include "calls/call.h"
#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {
namespace {

// What the site keeps: a Python function, which the generic slot calls with
// the object in front.
bool is_function(PyObject* on_type) { return on_type && PyFunction_Check(on_type); }

// The Python function that the type's slot for `name` calls (borrowed: while
// the site's guard holds, a class along the MRO holds it), or null when the
// site does not hold and cannot be recorded.
PyObject* site_function(PyTypeObject* type, PyObject* name, SpecialMethodSite& site) {
    if (!(type->tp_flags & Py_TPFLAGS_HEAPTYPE)) return nullptr;
    return type_site_holds<is_function>(site, type, name) ? site.found : nullptr;
}

}  // namespace

PyObject* get_item(PyObject* object, PyObject* key, SpecialMethodSite& site) {
    Ref function = Ref::borrow(site_function(Py_TYPE(object), state.names.dunder_getitem.get(), site));
    if (!function) return PyObject_GetItem(object, key);
    return call(function.get(), object, key);
}

int set_item(PyObject* object, PyObject* key, PyObject* value, SpecialMethodSite& site) {
    Ref function = Ref::borrow(site_function(Py_TYPE(object), state.names.dunder_setitem.get(), site));
    if (!function) return PyObject_SetItem(object, key, value);
    Ref result = Ref::steal(call(function.get(), object, key, value));
    return result ? 0 : -1;
}

// What the generic slot makes of __len__'s result: an index, not negative, that
// fits a Py_ssize_t.
Py_ssize_t length(PyObject* object, SpecialMethodSite& site) {
    Ref function = Ref::borrow(site_function(Py_TYPE(object), state.names.dunder_len.get(), site));
    if (!function) return PyObject_Size(object);
    Ref result = Ref::steal(call(function.get(), object));
    if (!result) return -1;
    Ref index = Ref::steal(PyNumber_Index(result.get()));
    if (!index) return -1;
    if (compat::long_sign(index.get()) < 0) {
        PyErr_SetString(PyExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return PyNumber_AsSsize_t(index.get(), PyExc_OverflowError);
}

}  // namespace swapping
