// One constant row per function object of the module.
#pragma once

#include <Python.h>

#include "calls/argument_binder.h"
#include "calls/traceback_recorder.h"
#include "module/module_state.h"
#include "transformer/function_object.h"

namespace swapping {

// A method body: the function object that was called and its bound arguments
// (borrowed), in parameter order.
using MethodBody = PyObject* (*)(FunctionObject* fn, PyObject* const* args);

enum class Placement { function, class_method, not_in_class };

struct Annotation {
    NameSlot key;
    NameSlot value;
};

struct MethodRow {
    Signature signature;  // the name (also __name__), parameters, binding failure record
    NameSlot class_key;   // name in the class namespace
    NameSlot qualname;
    const char* doc;      // null: no docstring
    Annotation annotations[3];
    int annotation_count;
    int code;             // index into ModuleState::method_code, or -1
    Placement placement;
    bool holds_class_cell;
    MethodBody body;
};

// For a body's failing statement at `line`: records the traceback entry under the
// record name of the called function object's row, and returns null.
inline PyObject* fail(FunctionObject* fn, int line) {
    record_failure(fn->row->signature.record_name, line);
    return nullptr;
}

// The class's methods, in the order they enter the class namespace.
extern const MethodRow class_methods[5];
extern const MethodRow fit_lambda;

// Lines of the statements that fail in the bodies.
namespace lines {
inline constexpr int class_statement = 12;
inline constexpr int init_super = 27, init_uniform = 28, init_categories = 29;
inline constexpr int fit_scope = 31, fit_counts = 40, fit_uniform = 41, fit_length = 42,
                     fit_apply = 43, fit_super = 45;
inline constexpr int transform_assert = 56, transform_draw = 57, transform_arguments = 58;
inline constexpr int inverse_raise = 63;
inline constexpr int from_meta_call = 67;
}  // namespace lines

}  // namespace swapping
