// SwappingTransformer.transform(self, df, **kwargs)
#include "calls/call.h"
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

// Whether `value` is dict[name]. Only called for a dictionary whose guard
// holds, so the lookup runs no code.
bool is_entry(PyObject* dict, PyObject* name, PyObject* value) {
    return compat::dict_get_known_hash(dict, name) == value;
}

// Keeps np.random.choice, read through np and random, in the cache when the
// three reads were plain entries of the three guarded dictionaries and none of
// them changed since its guard was recorded.
void remember_choice(ChoiceCache& fresh, PyObject* np, PyObject* random, PyObject* choice) {
    PyObject* globals = state.module_dict.get();
    fresh.np = np;
    fresh.random = random;
    fresh.choice = choice;
    if (fresh.holds(globals) && is_entry(globals, state.names.np.get(), np) &&
        is_entry(PyModule_GetDict(np), state.names.random.get(), random) &&
        is_entry(PyModule_GetDict(random), state.names.choice.get(), choice))
        caches.choice = fresh;
}

// np.random.choice. Each dictionary's guard is recorded before the read that
// goes through it, and the cache is filled only if all three still hold after
// the last read: a read that runs code (a module's __getattr__, a key's __eq__)
// and changes any of them leaves nothing recorded.
PyObject* lookup_choice() {
    PyObject* globals = state.module_dict.get();
    if (caches.choice.holds(globals)) return Ref::borrow(caches.choice.choice).release();
    caches.choice = ChoiceCache{};
    ChoiceCache fresh;
    bool guarded = fresh.globals.record(globals);
    Ref np = Ref::steal(lookup_global(state.names.np.get(), caches.np_site));
    if (!np) return nullptr;
    guarded = guarded && is_plain_module(np.get()) && fresh.np_dict.record(PyModule_GetDict(np.get()));
    Ref random = Ref::steal(PyObject_GetAttr(np.get(), state.names.random.get()));
    if (!random) return nullptr;
    guarded = guarded && is_plain_module(random.get()) &&
              fresh.random_dict.record(PyModule_GetDict(random.get()));
    Ref choice = Ref::steal(PyObject_GetAttr(random.get(), state.names.choice.get()));
    if (choice && guarded) remember_choice(fresh, np.get(), random.get(), choice.get());
    return choice.release();
}

// self.categories.<attribute>
PyObject* categories_part(PyObject* self, PyObject* attribute) {
    Ref categories = Ref::steal(get_categories(self));
    if (!categories) return nullptr;
    return PyObject_GetAttr(categories.get(), attribute);
}

// The keyword values of the draw: a=self.categories.index, size=len(df),
// p=self.categories.values, in that order.
struct ChoiceArguments {
    Ref a, size, p;

    int compute(PyObject* self, PyObject* df) {
        a = Ref::steal(categories_part(self, state.names.index.get()));
        if (!a) return -1;
        Py_ssize_t rows = PyObject_Size(df);
        if (rows == -1) return -1;
        size = Ref::steal(PyLong_FromSsize_t(rows));
        if (!size) return -1;
        p = Ref::steal(categories_part(self, state.names.values.get()));
        return p ? 0 : -1;
    }
};

// df.loc[:, self.name] = drawn
int assign_column(PyObject* df, PyObject* self, PyObject* drawn) {
    Ref loc, key;
    if (locate_column(df, self, loc, key) < 0) return -1;
    return PyObject_SetItem(loc.get(), key.get(), drawn);
}

}  // namespace

PyObject* transform_body(FunctionObject* fn, PyObject* const* args) {
    PyObject* self = args[0];
    PyObject* df = args[1];
    if (compat::optimize_flag() == 0 && check_fitted(self) < 0) return fail(fn, line.assert_fitted);
    Ref drawn;
    {
        Ref choice = Ref::steal(lookup_choice());
        if (!choice) return fail(fn, line.draw);
        ChoiceArguments arguments;
        if (arguments.compute(self, df) < 0) return fail(fn, line.choice_arguments);
        drawn = Ref::steal(call_with_keywords(choice.get(), state.choice_keywords.get(),
                                              arguments.a.get(), arguments.size.get(),
                                              arguments.p.get()));
        if (!drawn) return fail(fn, line.draw);
    }
    if (assign_column(df, self, drawn.get()) < 0) return fail(fn, line.draw);
    Py_INCREF(df);
    return df;
}

}  // namespace swapping
