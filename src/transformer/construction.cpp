// SwappingTransformer.__init__(self, name, uniform=False)
#include "calls/call.h"
#include "calls/traceback_recorder.h"
#include "transformer/method_table.h"
#include "transformer/cached_constants.h"
#include "transformer/method_bodies.h"
#include "transformer/super_call.h"

namespace swapping {
namespace {

constexpr const auto& line = method::init::lines;

constinit SuperSite super_init;

// super().__init__(name=name)
int init_base(FunctionObject* fn, PyObject* self, PyObject* name) {
    Ref result = Ref::steal(call_super_with_keywords(fn, self, state.names.dunder_init.get(), super_init,
                                                     constants.base_init_keywords.get(), name));
    return result ? 0 : -1;
}

}  // namespace

PyObject* init_body(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* name = args[1];
    PyObject* uniform = args[2];
    // The column key's type test belongs to the call, not to a statement of the
    // body, so its failure leaves no traceback entry.
    if (name != Py_None && !PyUnicode_CheckExact(name)) {
        PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)",
                     "name", PyUnicode_Type.tp_name, Py_TYPE(name)->tp_name);
        return nullptr;
    }
    if (init_base(fn, self, name) < 0) return fail(fn, line.super_init);
    if (PyObject_SetAttr(self, state.names.uniform.get(), uniform) < 0) return fail(fn, line.store_uniform);
    if (PyObject_SetAttr(self, state.names.categories.get(), Py_None) < 0)
        return fail(fn, line.store_categories);
    Py_RETURN_NONE;
}

}  // namespace swapping
