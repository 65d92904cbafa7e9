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

// A module whose attributes are the entries of its dictionary while the
// dictionary holds them: the module type has no attribute of its own that
// could come first.
bool is_plain_module(PyObject* o) { return Py_TYPE(o) == &PyModule_Type; }

// Keeps np.random.choice, read through np and random, in the cache when the
// three reads were plain entries of the three guarded dictionaries and none of
// them changed since its guard was recorded.
void remember_choice(ChoiceRecord& fresh, PyObject* np, PyObject* random, PyObject* choice) {
    PyObject* globals = state.module_dict.get();
    fresh.np = np;
    fresh.random = random;
    fresh.choice = choice;
    if (fresh.holds(globals) && fresh.globals.holds_entry(globals, state.names.np.get(), np) &&
        fresh.np_dict.holds_entry(PyModule_GetDict(np), state.names.random.get(), random) &&
        fresh.random_dict.holds_entry(PyModule_GetDict(random), state.names.choice.get(), choice))
        caches.choice.publish(fresh);
}

// np.random: the entry of np's dictionary when np is a plain module (what
// reading it gives), else the attribute. An absent entry (a module __getattr__
// may answer) or a failed key comparison (repeated by the generic read, which
// reports it as its version does) takes the generic read.
PyObject* read_random(PyObject* np) {
    if (is_plain_module(np)) {
        PyObject* entry = compat::dict_get_ref_known_hash(PyModule_GetDict(np), state.names.random.get());
        if (entry) return entry;
        PyErr_Clear();
    }
    return PyObject_GetAttr(np, state.names.random.get());
}

// What calling np.random.choice calls: `choice`, with `random` in front of the
// arguments when it is set. Returns 0, or -1 with an exception set.
//
// Each dictionary's guard is recorded before the read that goes through it, and
// the cache is filled only if all three still hold after the last read: a read
// that runs code (a module's __getattr__, a key's __eq__) and changes any of
// them leaves nothing recorded. A np.random that is not a module (an object of
// a class, as numpy's own RandomState is) has its choice found through its
// method site, without a bound method.
int lookup_choice(Ref& choice, Ref& random) {
    PyObject* globals = state.module_dict.get();
    PyObject* recorded;
    if (caches.choice.read(globals, &recorded)) {
        choice = Ref::steal(recorded);
        return 0;
    }
    caches.choice.clear();
    ChoiceRecord fresh;
    bool guarded = fresh.globals.record(globals);
    Ref np = Ref::steal(lookup_global(state.names.np.get(), caches.np_site));
    if (!np) return -1;
    guarded = guarded && is_plain_module(np.get()) && fresh.np_dict.record(PyModule_GetDict(np.get()));
    random = Ref::steal(read_random(np.get()));
    if (!random) return -1;
    if (!is_plain_module(random.get())) {
        int with_self = find_method(random.get(), state.names.choice.get(), caches.choice_site, choice);
        if (with_self < 0) return -1;
        if (!with_self) random.reset();
        return 0;
    }
    guarded = guarded && fresh.random_dict.record(PyModule_GetDict(random.get()));
    choice = Ref::steal(PyObject_GetAttr(random.get(), state.names.choice.get()));
    if (!choice) return -1;
    if (guarded) remember_choice(fresh, np.get(), random.get(), choice.get());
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
        a = Ref::steal(categories_part(self, state.names.index.get(), caches.index_site));
        if (!a) return -1;
        Py_ssize_t rows = length(df, caches.length_site);
        if (rows == -1) return -1;
        size = Ref::steal(PyLong_FromSsize_t(rows));
        if (!size) return -1;
        p = Ref::steal(categories_part(self, state.names.values.get(), caches.values_site));
        return p ? 0 : -1;
    }
};

// df.loc[:, self.name] = drawn
int assign_column(PyObject* df, PyObject* self, PyObject* drawn) {
    Ref loc, key;
    if (locate_column(df, self, loc, key) < 0) return -1;
    return set_item(loc.get(), key.get(), drawn, caches.setitem_site);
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
