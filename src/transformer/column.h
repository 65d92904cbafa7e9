// The transformer's column of a frame, df.loc[:, self.name]: fit reads it and
// transform writes it.
#pragma once

#include <Python.h>

#include "calls/attribute_site.h"
#include "module/module_state.h"
#include "transformer/cached_constants.h"
#include "transformer/own_attributes.h"

namespace swapping {

// df.loc, read by both.
inline constinit AttributeSite loc_site;

// df.loc and the key (:, self.name), evaluated in the statement's order.
// Returns 0, or -1 with an exception set.
inline int locate_column(PyObject* df, PyObject* self, Ref& loc, Ref& key) {
    loc = Ref::steal(get_attribute(df, state.names.loc.get(), loc_site));
    if (!loc) return -1;
    Ref name = Ref::steal(get_name(self));
    if (!name) return -1;
    // Filled in place: PyTuple_Pack's argument list costs more than the pair.
    key = Ref::steal(PyTuple_New(2));
    if (!key) return -1;
    PyTuple_SET_ITEM(key.get(), 0, Ref::borrow(constants.full_slice.get()).release());
    PyTuple_SET_ITEM(key.get(), 1, name.release());
    return 0;
}

}  // namespace swapping
