// The module's process-wide state.
//
// Start-up fills `state` once per process; every call reads it afterwards. After
// start-up only these change: the lookup caches (np.random.choice's among them),
// the attribute sites of self and of the objects the bodies are given, the
// FitScope free list, the traceback cache (code objects
// and kept frames) and the kept binding messages, all below, and from 3.12 on the
// version counter of the watched dictionaries, which compat.h keeps beside the
// watcher that bumps it. `registered_full_name` changes only while start-up runs.
// Nothing here is ever released: the module cannot be unloaded.
#pragma once

#include <Python.h>

#include <cstdint>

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

// One module-global read site: the module dictionary's version when the value
// was recorded, and the value then held (borrowed; null when the name was absent).
struct GlobalLookupCache {
    uint64_t version = 0;  // no dictionary carries version 0: the first use misses
    PyObject* value = nullptr;
};

// One attribute of the transformer's instances: the type, and its version tag,
// for which self.<name> was found to be the instance dictionary's entry.
struct InstanceAttributeSite {
    PyTypeObject* type = nullptr;  // compared only, never followed
    unsigned int version = 0;      // 0: no valid tag, the site holds for nothing
};

// One attribute of another object, read or called in fit or transform (the
// frame's loc, the column's value_counts, the categories' apply, index and
// values, np.random's choice): the type and version tag for which it was found,
// and what the type itself holds under the name.
struct AttributeSite {
    PyTypeObject* type = nullptr;  // compared only, never followed
    unsigned int version = 0;      // 0: no valid tag, the site holds for nothing
    // Borrowed: while the tag holds, a class along the type's MRO holds it. A
    // method that calls with self in front, or null: the type has nothing of
    // the name, and only the instance dictionary can.
    PyObject* method = nullptr;
};

// np.random.choice as last read through the two module objects, with the
// versions of the dictionaries it was read through (the module's own globals,
// np's and np.random's). The pointers are borrowed: while those dictionaries are
// unchanged, they hold the objects.
struct ChoiceCache {
    PyObject* np = nullptr;
    PyObject* random = nullptr;
    PyObject* choice = nullptr;  // null: nothing recorded
    uint64_t np_version = 0;
    uint64_t random_version = 0;
};

struct FitScope;

struct FitScopeFreeList {
    static constexpr int32_t capacity = 8;
    FitScope* records[capacity] = {};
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

struct TracebackCache {
    static constexpr int32_t growth = 64;
    TracebackCacheEntry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
};

struct Signature;

// A binding failure's count message, made once and kept for the same function
// and number of arguments given.
struct CountMessage {
    const Signature* signature;
    Py_ssize_t given;
    PyObject* message;  // owned for the life of the process
};

struct CountMessages {
    static constexpr int capacity = 32;
    CountMessage entries[capacity];
    int count = 0;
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

    FitScopeFreeList fit_scopes;

    GlobalLookupCache np_site;
    GlobalLookupCache non_invertible_site;
    GlobalLookupCache transformer_site;
    ChoiceCache choice_cache;

    InstanceAttributeSite name_attribute;
    InstanceAttributeSite uniform_attribute;
    InstanceAttributeSite categories_attribute;

    AttributeSite loc_site;
    AttributeSite value_counts_site;
    AttributeSite apply_site;
    AttributeSite index_site;
    AttributeSite values_site;
    AttributeSite choice_site;
    AttributeSite getitem_site;  // loc[...] in fit
    AttributeSite setitem_site;  // loc[...] = drawn in transform
    AttributeSite length_site;   // len(df) in transform

    TracebackCache traceback_cache;
    CountMessages count_messages;

    // Whether start-up itself added the full-name entry to sys.modules (the
    // module was loaded under another name); a failed start-up takes it out again.
    bool registered_full_name = false;
};

// Allocated once and never destroyed: its references must not be released after
// the interpreter has gone at process exit.
extern ModuleState& state;

// Start-up's steps that fill the state (exec steps 7, 9 and 12). Each returns 0,
// or -1 with an exception set.
int create_shared_empties();
int create_name_table();
int create_cached_constants();

}  // namespace swapping
