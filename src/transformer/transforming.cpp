// SwappingTransformer.transform(self, df, **kwargs)
#include "calls/attribute_site.h"
#include "calls/call.h"
#include "calls/special_method_site.h"
#include "calls/traceback_recorder.h"
#include "module/compat.h"
#include "module/name_lookup.h"
#include "transformer/column.h"
#include "transformer/instance_attribute.h"
#include "transformer/method_table.h"
#include "transformer/methods.h"

namespace swapping {
namespace {

constexpr const auto& line = method::transform::lines;

// assert self.categories is not None
int check_fitted(PyObject* self) {
    Ref categories = Ref::steal(get_categories(self));
    if (!categories) return -1;
    if (categories.get() != Py_None) return 0;
    raise_object(state.assertion_error.get());
    return -1;
}

// module.<name> when it is an entry of the module's own dictionary (what
// reading it gives: the module type has no attribute of that name), else null.
PyObject* module_entry(PyObject* module, PyObject* name) {
    if (Py_TYPE(module) != &PyModule_Type) return nullptr;
    return compat::dict_get_known_hash(PyModule_GetDict(module), name);
}

// Records np.random.choice when both reads were plain module entries.
void remember_choice(PyObject* np, PyObject* random, PyObject* choice) {
    ChoiceCache& cache = state.choice_cache;
    cache.choice = nullptr;
    if (module_entry(np, state.names.random.get()) != random ||
        module_entry(random, state.names.choice.get()) != choice) {
        PyErr_Clear();
        return;
    }
    PyObject* np_dict = PyModule_GetDict(np);
    PyObject* random_dict = PyModule_GetDict(random);
    if (compat::watch_dict(np_dict) < 0 || compat::watch_dict(random_dict) < 0) {
        PyErr_Clear();
        return;
    }
    cache = ChoiceCache{np, random, choice, compat::dict_version(np_dict), compat::dict_version(random_dict)};
}

// Whether the recorded np.random.choice is still what reading it gives. np's
// dictionary is checked first: while it is unchanged it holds the recorded
// random. A module's class may be reassigned, to a subclass with attributes of
// its own.
bool choice_cache_holds(PyObject* np) {
    const ChoiceCache& cache = state.choice_cache;
    return cache.choice && np == cache.np && Py_TYPE(np) == &PyModule_Type &&
           compat::dict_version(PyModule_GetDict(np)) == cache.np_version &&
           Py_TYPE(cache.random) == &PyModule_Type &&
           compat::dict_version(PyModule_GetDict(cache.random)) == cache.random_version;
}

// What calling np.random.choice calls: `choice`, with `random` in front of the
// arguments when it is set. Returns 0, or -1 with an exception set.
int lookup_choice(Ref& choice, Ref& random) {
    Ref np = Ref::steal(lookup_global(state.names.np.get(), state.np_site));
    if (!np) return -1;
    if (choice_cache_holds(np.get())) {
        choice = Ref::borrow(state.choice_cache.choice);
        return 0;
    }
    random = Ref::borrow(module_entry(np.get(), state.names.random.get()));
    if (!random) {
        PyErr_Clear();
        random = Ref::steal(PyObject_GetAttr(np.get(), state.names.random.get()));
        if (!random) return -1;
    }
    int with_self = find_method(random.get(), state.names.choice.get(), state.choice_site, choice);
    if (with_self < 0) return -1;
    if (with_self) return 0;
    remember_choice(np.get(), random.get(), choice.get());
    random.reset();
    return 0;
}

// self.categories.<attribute>
PyObject* categories_part(PyObject* self, PyObject* attribute, AttributeSite& site) {
    Ref categories = Ref::steal(get_categories(self));
    if (!categories) return nullptr;
    return get_attribute(categories.get(), attribute, site);
}

// The keyword values of the draw: a=self.categories.index, size=len(df),
// p=self.categories.values, in that order.
struct ChoiceArguments {
    Ref a, size, p;

    int compute(PyObject* self, PyObject* df) {
        a = Ref::steal(categories_part(self, state.names.index.get(), state.index_site));
        if (!a) return -1;
        Py_ssize_t rows = length(df, state.length_site);
        if (rows == -1) return -1;
        size = Ref::steal(PyLong_FromSsize_t(rows));
        if (!size) return -1;
        p = Ref::steal(categories_part(self, state.names.values.get(), state.values_site));
        return p ? 0 : -1;
    }
};

// df.loc[:, self.name] = drawn
int assign_column(PyObject* df, PyObject* self, PyObject* drawn) {
    Ref loc, key;
    if (locate_column(df, self, loc, key) < 0) return -1;
    return set_item(loc.get(), key.get(), drawn, state.setitem_site);
}

}  // namespace

PyObject* transform_body(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* df = args[1];
    if (compat::optimize_flag() == 0 && check_fitted(self) < 0) return fail(fn, line.assert_fitted);
    Ref drawn;
    {
        Ref choice, random;
        if (lookup_choice(choice, random) < 0) return fail(fn, line.draw);
        ChoiceArguments arguments;
        if (arguments.compute(self, df) < 0) return fail(fn, line.choice_arguments);
        PyObject* kwnames = state.choice_keywords.get();
        PyObject* a = arguments.a.get();
        PyObject* size = arguments.size.get();
        PyObject* p = arguments.p.get();
        drawn = Ref::steal(random ? call_with_first_and_keywords(choice.get(), random.get(), kwnames, a,
                                                                 size, p)
                                  : call_with_keywords(choice.get(), kwnames, a, size, p));
        if (!drawn) return fail(fn, line.draw);
    }
    if (assign_column(df, self, drawn.get()) < 0) return fail(fn, line.draw);
    Py_INCREF(df);
    return df;
}

}  // namespace swapping
