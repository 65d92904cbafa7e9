// SwappingTransformer.fit(self, df) and the lambda it hands to Series.apply.
#include "calls/attribute_site.h"
#include "calls/call.h"
#include "calls/special_method_site.h"
#include "calls/traceback_recorder.h"
#include "module/truth.h"
#include "transformer/column.h"
#include "transformer/fit_scope.h"
#include "transformer/own_attributes.h"
#include "transformer/method_table.h"
#include "transformer/method_bodies.h"
#include "transformer/super_call.h"

namespace swapping {
namespace {

constexpr const auto& line = method::fit::lines;

constinit SpecialMethodSite getitem_site;  // loc[...]
constinit AttributeSite value_counts_site;
constinit AttributeSite apply_site;
constinit SuperSite super_fit;

// df.loc[:, self.name]
PyObject* select_column(PyObject* df, PyObject* self) {
    // Both start empty and locate_column fills them; a partly filled pair is released on return.
    Ref loc, key;
    if (locate_column(df, self, loc, key) < 0) return nullptr;
    return get_item(loc.get(), key.get(), getitem_site);
}

// self.categories = df.loc[:, self.name].value_counts(normalize=True, sort=True, dropna=False)
int learn_proportions(PyObject* self, PyObject* df) {
    Ref column = Ref::steal(select_column(df, self));
    if (!column) return -1;
    // The three flags must keep the order of the names in value_counts_keywords. With normalize
    // true and dropna false, a column of a, a, b, None yields 0.5 for a and 0.25 each for b and
    // None.
    Ref counts = Ref::steal(call_method_with_keywords(column.get(), state.names.value_counts.get(),
                                                      value_counts_site,
                                                      constants.value_counts_keywords.get(), Py_True,
                                                      Py_True, Py_False));
    if (!counts) return -1;
    return set_categories(self, counts.get());
}

// 1 when self.uniform is true, 0 when false, -1 on failure.
int read_uniform(PyObject* self) {
    Ref uniform = Ref::steal(get_uniform(self));
    if (!uniform) return -1;
    return truth(uniform.get());
}

// p = 1.0 / len(self.categories)
int compute_p(PyObject* self, FitScope* scope) {
    Ref categories = Ref::steal(get_categories(self));
    if (!categories) return -1;
    Py_ssize_t n = PyObject_Size(categories.get());
    if (n == -1) return -1;
    // Zero is tested here because the C++ division would quietly give infinity where Python
    // raises. Four categories give p = 0.25.
    if (n == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return -1;
    }
    scope->p = 1.0 / double(n);
    return 0;
}

// self.categories = self.categories.apply(lambda x: p)
int flatten_to_uniform(PyObject* self, PyObject* scope) {
    Ref categories = Ref::steal(get_categories(self));
    if (!categories) return -1;
    Ref apply;
    // Positive means apply was found unbound, so the series must go in as the first argument; 0
    // means it is called with the lambda alone.
    int with_self = find_method(categories.get(), state.names.apply.get(), apply_site, apply);
    if (with_self < 0) return -1;
    Ref result;
    {
        // The lambda holds its own reference to scope, so p stays readable if the callee keeps the
        // lambda. The block drops the local reference to the lambda before the result is stored.
        Ref lambda = Ref::steal(new_function(method::fit_lambda::row, scope, nullptr));
        if (!lambda) return -1;
        result = Ref::steal(with_self ? call(apply.get(), categories.get(), lambda.get())
                                      : call(apply.get(), lambda.get()));
    }
    if (!result) return -1;
    return set_categories(self, result.get());
}

}  // namespace

// Stores the counted shares first; in uniform mode it then sets p and replaces them with it, and
// last it calls the base fit. compute_p must precede flatten_to_uniform, whose lambda reads p when
// called. A failure part way leaves categories already stored on self.
PyObject* fit_body(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* df = args[1];
    Ref scope = Ref::steal(take_fit_scope(&FitScopeType));
    if (!scope) return fail(fn, line.take_scope);
    if (learn_proportions(self, df) < 0) return fail(fn, line.count);
    int uniform = read_uniform(self);
    if (uniform < 0) return fail(fn, line.read_uniform);
    if (uniform) {
        if (compute_p(self, as_fit_scope(scope.get())) < 0) return fail(fn, line.divide);
        if (flatten_to_uniform(self, scope.get()) < 0) return fail(fn, line.apply);
    }
    PyObject* result = call_super(fn, self, state.names.fit.get(), super_fit, df);  // super().fit(df)
    if (!result) return fail(fn, line.super_fit);
    return result;
}

// Ignores its argument, so each category maps to the p that compute_p left in the record. The
// closure must be a FitScope, as the cast does not check it.
PyObject* lambda_body(FunctionObject* fn, PyObject* const*) {
    PyObject* p = PyFloat_FromDouble(as_fit_scope(fn->closure.get())->p);
    if (!p) return fail(fn, method::fit_lambda::lines.result);
    return p;
}

}  // namespace swapping
