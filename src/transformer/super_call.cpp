#include "transformer/super_call.h"

#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {
namespace {

// Calling such an attribute with self in front is exactly calling the bound
// method the proxy's descriptor call makes of it.
bool binds_as_function(PyObject* attribute) {
    PyTypeObject* type = Py_TYPE(attribute);
    return type == &PyFunction_Type || type == &FunctionType;
}

}  // namespace

PyObject* super_attribute(FunctionObject* fn, PyObject* self, PyObject* name) {
    PyObject* cls = fn->class_cell.get();
    if (!cls) {
        PyErr_SetString(PyExc_SystemError, "super(): empty __class__ cell");
        return nullptr;
    }
    Ref proxy = Ref::steal(call(state.super.get(), cls, self));
    if (!proxy) return nullptr;
    return PyObject_GetAttr(proxy.get(), name);
}

int find_super_function(FunctionObject* fn, PyObject* self, PyObject* name, SuperSite& site,
                        Ref& function) {
    PyObject* cls = fn->class_cell.get();
    // A class passed as self makes the proxy start at that class, not at its type.
    if (!type_sites_kept || state.super.get() != reinterpret_cast<PyObject*>(&PySuper_Type) || !cls ||
        PyType_Check(self))
        return 0;
    PyTypeObject* type = Py_TYPE(self);
    if (site.defining_class == cls && site.type.holds(type)) {
        function = Ref::borrow(site.function);
        return 1;
    }
    bool guarded = site.type.begin(type, name);
    // The proxy's own lookup holds the MRO too: a dictionary lookup may run code
    // that replaces it.
    Ref mro = Ref::borrow(type->tp_mro);
    if (!mro) return 0;
    Py_ssize_t n = PyTuple_GET_SIZE(mro.get());
    // Finding the class in the MRO is also the proxy's instance test. When the
    // class comes last, the proxy answers from its own attributes.
    Py_ssize_t i = 0;
    while (i < n - 1 && PyTuple_GET_ITEM(mro.get(), i) != cls) ++i;
    if (i >= n - 1) return 0;
    for (++i; i < n; ++i) {
        auto base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i));
        // From 3.12 a built-in type's dictionary may be held per interpreter
        // rather than in tp_dict; the walk only reads classes made by `class`.
        if (!(base->tp_flags & Py_TPFLAGS_HEAPTYPE)) return 0;
        guarded = guarded && compat::dict_keys_are_str(base->tp_dict);
        PyObject* found = compat::dict_get_known_hash(base->tp_dict, name);
        if (found) {
            if (!binds_as_function(found)) return 0;
            function = Ref::borrow(found);
            if (guarded && site.type.record(type)) {
                site.defining_class = cls;
                site.function = found;
            }
            return 1;
        }
        // A failed comparison inside the lookup: the proxy's own lookup repeats it
        // and reports it as its version does.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return 0;
        }
    }
    return 0;
}

}  // namespace swapping
