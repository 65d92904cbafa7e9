// SwappingTransformer.inverse_transform(self, df, **kwargs) and the class method
// from_meta(cls, meta).
#include "calls/call.h"
#include "calls/raise_object.h"
#include "calls/traceback_recorder.h"
#include "module/name_lookup.h"
#include "transformer/method_table.h"
#include "transformer/method_bodies.h"

namespace swapping {
namespace {

// Shared by every call of inverse_transform, which passes it to each lookup of the exception's
// global name.
constinit GlobalLookupCache non_invertible_site;

}  // namespace

// raise NonInvertibleTransformError
PyObject* inverse_transform_body(FunctionObject* fn, PyObject* const*) {
    PyObject* name = state.names.NonInvertibleTransformError.get();
    Ref error = Ref::steal(lookup_global(name, non_invertible_site));
    // A failed lookup skips the raise and leaves its own exception pending, so both paths reach
    // the fail below with an exception set.
    if (error) raise_object(error.get());
    return fail(fn, method::inverse_transform::lines.raise);
}

// return cls(meta.name)
PyObject* from_meta_body(FunctionObject* fn, PyObject* const* args) {
    PyObject* cls = args[0];
    PyObject* meta = args[1];
    Ref name = Ref::steal(PyObject_GetAttr(meta, state.names.name.get()));
    // When reading meta.name failed, cls is not called: the read's exception stays pending and is
    // recorded at the same line as a failed call.
    PyObject* result = name ? call(cls, name.get()) : nullptr;
    if (!result) return fail(fn, method::from_meta::lines.call);
    return result;
}

}  // namespace swapping
