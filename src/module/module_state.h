// The module's process-wide state, in two parts.
//
// `state` holds what start-up fixes: it fills it once per process (a failed
// start-up clears only `module`, and the next attempt fills it anew), and every
// call only reads it afterwards. `caches` holds what changes after start-up:
// each cache entry with the guard (compat.h) that says when it is still
// current, the FitScope free list and the traceback recorder's code objects.
// Nothing here is ever released: the module cannot be unloaded.
//
// Threads: start-up runs under one lock (swapping.cpp), so `state` is
// complete before any call reads it. Each entry of the caches guarded by
// dictionaries is read and replaced as one under its own lock, and without the
// GIL (compat.h) holds references of its own; there the sites guarded by type
// tags are never filled, the FitScope free list is not used and no frame is
// kept. The traceback cache is searched and grown under its lock, and its code
// objects live as long as the process.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/compat.h"
#include "module/ref.h"

namespace swapping {

// Every string the module uses, created at start-up. Identifiers are interned;
// all entries are hashed at creation so dictionary operations can reuse the hash.
struct NameTable {
    // Start-up imports.
    Ref typing, Optional, numpy, np, pandas, pd;
    Ref vorlane_metadata, Nominal;
    Ref vorlane_transformer_base, Transformer;
    Ref vorlane_transformer_exceptions, NonInvertibleTransformError;
    Ref dunder_spec, initializing, dunder_test;
    // Captured builtins.
    Ref super, AssertionError;
    // Class creation.
    Ref SwappingTransformer, module_name;
    Ref dunder_module, dunder_qualname, dunder_doc, dunder_prepare, dunder_mro_entries,
        dunder_orig_bases;
    Ref dunder_init, fit, transform, inverse_transform, from_meta;
    Ref qualname_init, qualname_fit, qualname_lambda, qualname_transform,
        qualname_inverse_transform, qualname_from_meta;
    Ref return_, str, bool_;
    // Parameter and variable names.
    Ref self, cls, name, uniform, df, kwargs, meta, p, x;
    // Attribute and keyword names of the method bodies.
    Ref categories, loc, value_counts, normalize, sort, dropna, apply, random, choice, a, size,
        index, values;
    Ref dunder_class_getitem, dunder_getitem, dunder_setitem, dunder_len;
    // Texts (not interned).
    Ref class_doc, annotation_dataframe, annotation_self_type, source_path;
};

using NameSlot = Ref NameTable::*;

// One module-global read site: the value the module dictionary held under the
// name (kept as compat::keep keeps it; null when the name was absent), valid
// while its guard holds. The entry is read and replaced as one under its lock
// (nothing without the GIL), so a reader never pairs one entry's guard with
// another's value.
struct GlobalLookupCache {
    compat::DictGuard module_dict;  // holds for nothing until the first use
    PyObject* value = nullptr;
    [[no_unique_address]] compat::Mutex lock;

    // Whether the entry holds for `dict`; if so `*found` is a new reference to
    // its value, or null for an absent name.
    bool read(PyObject* dict, PyObject** found) {
        compat::Locked locked(lock);
        if (!module_dict.holds(dict)) return false;
        Py_XINCREF(value);
        *found = value;
        return true;
    }

    void publish(const compat::DictGuard& guard, PyObject* found) {
        PyObject* old;
        {
            compat::Locked locked(lock);
            module_dict = guard;
            old = value;
            value = compat::keep(found);
        }
        compat::let_go(old);
    }

    void clear() {
        compat::Locked locked(lock);
        module_dict.clear();
    }
};

// One attribute of the transformer's instances: the type for which no class
// along its MRO holds the name, so that self.<name> is the instance
// dictionary's entry.
struct InstanceAttributeSite {
    compat::TypeGuard type;
};

// One attribute of another object, read or called in fit or transform (the
// frame's loc, the column's value_counts, the categories' apply, index and
// values, np.random's choice), or one special method called through a type's
// slot (loc's __getitem__ and __setitem__, the frame's __len__): what the type
// holds under the name, for the type it was found for.
struct AttributeSite {
    compat::TypeGuard type;
    // Borrowed: while the guard holds, a class along the type's MRO holds it. A
    // method that calls with self in front, or null: the type has nothing of
    // the name, and only the instance dictionary can.
    PyObject* method = nullptr;
};

// super(<defining class>, self).<name> as a plain function found along
// type(self).__mro__ after the defining class, for the type it was found for.
struct SuperSite {
    compat::TypeGuard type;
    PyObject* defining_class = nullptr;  // compared only
    PyObject* function = nullptr;        // borrowed: a class dictionary holds it
};

// np.random.choice as read through the module global np and the two modules'
// dictionaries. Each pointer is kept (compat::keep) from the dictionary whose
// guard is before it: the module's globals hold np, np's dictionary holds
// random, random's holds choice.
struct ChoiceRecord {
    compat::DictGuard globals, np_dict, random_dict;
    PyObject* np = nullptr;
    PyObject* random = nullptr;
    PyObject* choice = nullptr;  // null: nothing recorded

    // While it holds, np.random.choice read through `globals` gives `choice`.
    // A module's class may be reassigned, to a subclass with attributes of its
    // own, so each module's type is checked too; its dictionary is its own for
    // its lifetime, so the recorded np and random have the recorded ones.
    bool holds(PyObject* module_dict) const {
        return choice && globals.holds(module_dict) && Py_TYPE(np) == &PyModule_Type &&
               np_dict.unchanged() && Py_TYPE(random) == &PyModule_Type && random_dict.unchanged();
    }
};

// The recorded np.random.choice, read and replaced as one under its lock
// (nothing without the GIL).
struct ChoiceCache {
    ChoiceRecord record;
    [[no_unique_address]] compat::Mutex lock;

    // Whether the record holds for `module_dict`; if so `*choice` is a new
    // reference to the recorded choice.
    bool read(PyObject* module_dict, PyObject** choice) {
        compat::Locked locked(lock);
        if (!record.holds(module_dict)) return false;
        Py_INCREF(record.choice);
        *choice = record.choice;
        return true;
    }

    void publish(const ChoiceRecord& fresh) {
        ChoiceRecord old;
        {
            compat::Locked locked(lock);
            old = record;
            record = fresh;
            compat::keep(fresh.np);
            compat::keep(fresh.random);
            compat::keep(fresh.choice);
        }
        compat::let_go(old.np);
        compat::let_go(old.random);
        compat::let_go(old.choice);
    }

    void clear() {
        compat::Locked locked(lock);
        record.globals.clear();
    }
};

// Released FitScope records, kept for the next fit.
struct FitScopeFreeList {
    static constexpr int32_t capacity = 8;
    PyObject* records[capacity] = {};
    int32_t count = 0;
};

// The traceback recorder's code objects, kept sorted by (line, record name).
struct TracebackCacheEntry {
    int32_t line;
    // Not a copy: the text recorded under must live until the process ends.
    const char* record_name;
    PyObject* code;  // owned by the cache for the life of the process
    PyObject* frame;  // owned; a frame of `code` to hand out again, or null
};

// Its lock is held while the array is searched or changed, never while code
// objects or frames are made (which may run code that records a failure).
struct TracebackCache {
    static constexpr int32_t growth = 64;
    TracebackCacheEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    [[no_unique_address]] compat::Mutex mutex;
};

// The methods that carry a code object, in the order start-up makes them.
enum MethodCode : int { code_init, code_fit, code_transform, code_inverse_transform,
                        code_from_meta, method_code_count };

struct ModuleState {
    int64_t interpreter_id = -1;  // -1: not yet claimed by an interpreter

    Ref module;
    Ref module_dict;
    Ref builtins;
    Ref empty_tuple;
    Ref empty_bytes;
    Ref empty_str;  // the names of a cleared function object
    NameTable names;

    Ref super;
    Ref assertion_error;

    Ref full_slice;
    Ref method_code[method_code_count];
    Ref init_defaults;  // (False,)

    // Keyword names of the bodies' calls out.
    Ref base_init_keywords;    // ("name",)
    Ref value_counts_keywords;  // ("normalize", "sort", "dropna")
    Ref choice_keywords;        // ("a", "size", "p")

    // Whether start-up itself added the full-name entry to sys.modules (the
    // module was loaded under another name); a failed start-up takes it out again.
    bool registered_full_name = false;
};

struct ModuleCaches {
    GlobalLookupCache np_site;
    GlobalLookupCache non_invertible_site;
    GlobalLookupCache transformer_site;
    ChoiceCache choice;

    InstanceAttributeSite name_attribute;
    InstanceAttributeSite uniform_attribute;
    InstanceAttributeSite categories_attribute;
    SuperSite super_init;
    SuperSite super_fit;

    AttributeSite loc_site;
    AttributeSite value_counts_site;
    AttributeSite apply_site;
    AttributeSite index_site;
    AttributeSite values_site;
    AttributeSite choice_site;
    AttributeSite getitem_site;  // loc[...] in fit
    AttributeSite setitem_site;  // loc[...] = drawn in transform
    AttributeSite length_site;   // len(df) in transform

    FitScopeFreeList fit_scopes;
    TracebackCache traceback_cache;
};

// Both allocated once and never destroyed: their references must not be
// released after the interpreter has gone at process exit.
extern ModuleState& state;
extern ModuleCaches& caches;

// The steps of start-up that fill this layer's part of the state: the shared
// empty objects and the NameTable. Each returns 0, or -1 with an exception set.
int create_shared_empties();
int create_name_table();

}  // namespace swapping
