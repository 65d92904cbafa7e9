// The module's process-wide state: what start-up fixes, and the NameTable,
// whose strings every layer reads.
//
// Start-up fills `state` once per process (a failed start-up clears only
// `module`, and the next attempt fills it anew), and every call only reads it
// afterwards. Each cache the module keeps after start-up lives beside its one
// user, in the layer that uses it, with the guard (dict_guard.h, type_guard.h)
// that says when it is still current.
//
// Threads: start-up runs under one lock, so `state` is complete before any
// call reads it.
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
    // The class and the names and texts of its methods.
    Ref SwappingTransformer, module_name;
    Ref dunder_module, dunder_qualname, dunder_doc, dunder_prepare, dunder_mro_entries,
        dunder_orig_bases;
    Ref dunder_init, fit, transform, inverse_transform, from_meta;
    Ref qualname_init, qualname_fit, qualname_lambda, qualname_transform,
        qualname_inverse_transform, qualname_from_meta;
    Ref return_, str, bool_;
    // Parameter and variable names.
    Ref self, cls, name, uniform, df, kwargs, meta, p, x;
    // Attribute, keyword and special-method names of the calls out.
    Ref categories, loc, value_counts, normalize, sort, dropna, apply, random, choice, a, size,
        index, values;
    Ref dunder_class_getitem, dunder_getitem, dunder_setitem, dunder_len;
    // Texts (not interned).
    Ref class_doc, annotation_dataframe, annotation_self_type, source_path;
};

using NameSlot = Ref NameTable::*;

struct ModuleState {
    int64_t interpreter_id = -1;  // -1: not yet claimed by an interpreter

    Ref module;
    Ref module_dict;
    Ref builtins;
    Ref empty_tuple;
    Ref empty_bytes;
    Ref empty_str;  // the names of a cleared function object
    NameTable names;

    // The builtins that start-up captures.
    Ref super;
    Ref assertion_error;

    // Whether start-up itself added the full-name entry to sys.modules (the
    // module was loaded under another name); a failed start-up takes it out again.
    bool registered_full_name = false;
};

// Allocated once and never destroyed: its references must not be released
// after the interpreter has gone at process exit.
extern ModuleState& state;

// The steps of start-up that fill this layer's part of the state: the shared
// empty objects and the NameTable. Each returns 0, or -1 with an exception set.
int create_shared_empties();
int create_name_table();

}  // namespace swapping
