// SwappingTransformer.transform(self, df, **kwargs)
#include "calls/attribute_site.h"
#include "calls/call.h"
#include "calls/special_method_site.h"
#include "calls/raise_object.h"
#include "calls/traceback_recorder.h"
#include "module/compat.h"
#include "module/dict_guard.h"
#include "module/name_lookup.h"
#include "transformer/column.h"
#include "transformer/own_attributes.h"
#include "transformer/method_table.h"
#include "transformer/cached_constants.h"
#include "transformer/method_bodies.h"

namespace swapping {
namespace {

constexpr const auto& line = method::transform::lines;

constinit GlobalLookupCache np_site;
constinit AttributeSite choice_site;  // np.random's choice, where np.random is not a module
constinit AttributeSite index_site;
constinit AttributeSite values_site;
constinit SpecialMethodSite length_site;   // len(df)
constinit SpecialMethodSite setitem_site;  // loc[...] = drawn

// The guards of np.random.choice as read through the module global np and the
// two modules' dictionaries: the module's globals hold np, np's dictionary
// holds random, random's holds choice.
struct ChoiceGuards {
    DictGuard globals, np_dict, random_dict;

    // While they hold, np.random.choice read through `globals` gives `choice`.
    // A module's class may be reassigned, to a subclass with attributes of its
    // own, so each module's type is checked too; its dictionary is its own for
    // its lifetime, so the recorded np and random have the recorded ones.
    bool hold(PyObject* module_dict, PyObject* np, PyObject* random, PyObject* choice) const {
        return choice && hold_random(module_dict, np) && Py_TYPE(random) == &PyModule_Type &&
               random_dict.unchanged();
    }

    // While these hold, np.random read through `globals` gives the recorded one.
    bool hold_random(PyObject* module_dict, PyObject* np) const {
        return globals.holds(module_dict) && Py_TYPE(np) == &PyModule_Type && np_dict.unchanged();
    }
};

// What the record gives: np.random.choice where np.random is a module, or
// np.random itself where it is another object (numpy's RandomState, for
// one), whose choice its method site finds on every call.
enum class Kept { nothing, random, choice };

// The recorded np.random.choice, or np.random, read and replaced as one under
// its lock (nothing without the GIL).
struct ChoiceCache {
    ChoiceGuards guards;
    KeptRef np, random, choice;  // random null: nothing recorded; choice null: np.random only
    [[no_unique_address]] compat::Mutex lock;

    // What of the record holds for `module_dict`; `*found` is then a new
    // reference to the recorded choice, or to the recorded np.random.
    Kept read(PyObject* module_dict, PyObject** found) {
        compat::Locked locked(lock);
        Kept kept = Kept::nothing;
        if (choice.get()) {
            if (guards.hold(module_dict, np.get(), random.get(), choice.get())) kept = Kept::choice;
        } else if (random.get() && guards.hold_random(module_dict, np.get())) {
            kept = Kept::random;
        }
        if (kept == Kept::nothing) return kept;
        *found = kept == Kept::choice ? choice.get() : random.get();
        Py_INCREF(*found);
        return kept;
    }

    void publish(const ChoiceGuards& fresh, PyObject* found_np, PyObject* found_random,
                 PyObject* found_choice) {
        Ref old_np, old_random, old_choice;
        compat::Locked locked(lock);
        guards = fresh;
        old_np = np.exchange(found_np);
        old_random = random.exchange(found_random);
        old_choice = choice.exchange(found_choice);
    }

    void clear() {
        Ref old_np, old_random, old_choice;
        compat::Locked locked(lock);
        guards.globals.clear();
        old_np = np.exchange(nullptr);
        old_random = random.exchange(nullptr);
        old_choice = choice.exchange(nullptr);
    }
};

constinit ChoiceCache choice_cache;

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
void remember_choice(const ChoiceGuards& fresh, PyObject* np, PyObject* random, PyObject* choice) {
    PyObject* globals = state.module_dict.get();
    if (fresh.hold(globals, np, random, choice) && fresh.globals.holds_entry(globals, state.names.np.get(), np) &&
        fresh.np_dict.holds_entry(PyModule_GetDict(np), state.names.random.get(), random) &&
        fresh.random_dict.holds_entry(PyModule_GetDict(random), state.names.choice.get(), choice))
        choice_cache.publish(fresh, np, random, choice);
}

// Keeps np.random, an object other than a module, in the cache when it was the
// plain entry of np's guarded dictionary and np that of the module's, and
// neither changed since its guard was recorded.
void remember_random(const ChoiceGuards& fresh, PyObject* np, PyObject* random) {
    PyObject* globals = state.module_dict.get();
    if (fresh.hold_random(globals, np) && fresh.globals.holds_entry(globals, state.names.np.get(), np) &&
        fresh.np_dict.holds_entry(PyModule_GetDict(np), state.names.random.get(), random))
        choice_cache.publish(fresh, np, random, nullptr);
}

// What calling random.choice calls, for a np.random that is not a module: as
// lookup_choice.
int choice_of_object(Ref& choice, Ref& random) {
    int with_self = find_method(random.get(), state.names.choice.get(), choice_site, choice);
    if (with_self < 0) return -1;
    if (!with_self) random.reset();
    return 0;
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
// method site, without a bound method, on every call; that np.random itself is
// kept under the first two guards.
int lookup_choice(Ref& choice, Ref& random) {
    PyObject* globals = state.module_dict.get();
    PyObject* recorded;
    Kept kept = choice_cache.read(globals, &recorded);
    if (kept == Kept::choice) {
        choice = Ref::steal(recorded);
        return 0;
    }
    if (kept == Kept::random) {
        random = Ref::steal(recorded);
        return choice_of_object(choice, random);
    }
    choice_cache.clear();
    ChoiceGuards fresh;
    bool guarded = fresh.globals.record(globals);
    Ref np = Ref::steal(lookup_global(state.names.np.get(), np_site));
    if (!np) return -1;
    guarded = guarded && is_plain_module(np.get()) && fresh.np_dict.record(PyModule_GetDict(np.get()));
    random = Ref::steal(read_random(np.get()));
    if (!random) return -1;
    if (!is_plain_module(random.get())) {
        if (guarded) remember_random(fresh, np.get(), random.get());
        return choice_of_object(choice, random);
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
        a = Ref::steal(categories_part(self, state.names.index.get(), index_site));
        if (!a) return -1;
        Py_ssize_t rows = length(df, length_site);
        if (rows == -1) return -1;
        size = Ref::steal(PyLong_FromSsize_t(rows));
        if (!size) return -1;
        p = Ref::steal(categories_part(self, state.names.values.get(), values_site));
        return p ? 0 : -1;
    }
};

// df.loc[:, self.name] = drawn
int assign_column(PyObject* df, PyObject* self, PyObject* drawn) {
    Ref loc, key;
    if (locate_column(df, self, loc, key) < 0) return -1;
    return set_item(loc.get(), key.get(), drawn, setitem_site);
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
        PyObject* kwnames = constants.choice_keywords.get();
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
