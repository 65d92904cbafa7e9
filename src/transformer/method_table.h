// The MethodTable: one constant row per function object of the module, and
// beside each row the lines of its body's statements: everything the module
// knows of a method.
#pragma once

#include <Python.h>

#include <cstddef>

#include "calls/argument_binder.h"
#include "calls/traceback_recorder.h"
#include "module/module_name.h"
#include "module/module_state.h"
#include "transformer/cached_constants.h"
#include "transformer/function_object.h"
#include "transformer/method_bodies.h"

namespace swapping {

// A method body: the function object that was called and its bound arguments
// (borrowed), in parameter order.
using MethodBody = PyObject* (*)(FunctionObject* fn, PyObject* const* args);

enum class Placement { function, class_method, not_in_class };

struct Annotation {
    NameSlot key;
    NameSlot value;
};

// A method's annotations, in insertion order: a constant array and its length.
struct Annotations {
    const Annotation* items = nullptr;
    int count = 0;
};

template <std::size_t N>
constexpr Annotations annotations_of(const Annotation (&items)[N]) {
    return {items, int(N)};
}

// The row's code object follows from it: the parameters, the **name and the
// shared local are its variable names, the binder's line its first line.
struct MethodTableRow {
    ArgumentBinder binder;              // the name (also __name__), parameters, definition line
    NameSlot qualname;
    NameSlot class_key = nullptr;       // the name in the class namespace and of the code object
    NameSlot shared_local = nullptr;    // a local that a nested function reads (fit's p)
    const char* doc = nullptr;          // null: no docstring
    Annotations annotations = {};
    int code = -1;                      // index into CachedConstants::method_code; -1: no code object
    Placement placement = Placement::function;
    bool holds_class_cell = false;
    MethodBody body;
};

// For a body's failing statement at `line`: records the traceback entry under the
// record name of the called function object's row, and returns null.
inline PyObject* fail(FunctionObject* fn, int line) {
    record_failure(fn->row->binder.record_name, line);
    return nullptr;
}

namespace method {

using N = NameTable;

// The record name of a method's traceback entries: the module's name, the class's,
// then the method's; one text per method for the life of the process.
template <Text Method>
inline constexpr auto method_record = join(dotted_module_name, ".SwappingTransformer.", Method.chars);

// A method's docstring: its summary, its one argument and what it returns, laid
// out as in a method body of the class's source.
template <std::size_t S, std::size_t A, std::size_t R>
constexpr auto method_doc(const char (&summary)[S], const char (&argument)[A], const char (&returns)[R]) {
    return join(summary, "\n\n        Args:\n            ", argument,
                "\n\n        Returns:\n            ", returns, "\n        ");
}

// df: pd.DataFrame, return: pd.DataFrame
inline constexpr Annotation frame_in_frame_out[] = {{&N::df, &N::annotation_dataframe},
                                                    {&N::return_, &N::annotation_dataframe}};

// def __init__(self, name: str, uniform: bool = False)
namespace init {
inline constexpr Annotation annotations[] = {{&N::name, &N::str}, {&N::uniform, &N::bool_}};
inline constexpr MethodTableRow row = {
    .binder = {.name = "__init__", .parameters = {&N::self, &N::name, &N::uniform}, .count = 3,
                  .required = 2, .record_name = method_record<"__init__">.chars, .line = 25},
    .qualname = &N::qualname_init,
    .class_key = &N::dunder_init,
    .annotations = annotations_of(annotations),
    .code = code_init,
    .holds_class_cell = true,
    .body = init_body,
};
inline constexpr struct { int super_init = 27, store_uniform = 28, store_categories = 29; } lines{};
}  // namespace init

// def fit(self, df: pd.DataFrame) -> pd.DataFrame
namespace fit {
inline constexpr auto doc =
    method_doc("Fits the given dataframe to the transformer", "df: Dataset to fit", "self");
inline constexpr MethodTableRow row = {
    .binder = {.name = "fit", .parameters = {&N::self, &N::df}, .count = 2, .required = 2,
                  .record_name = method_record<"fit">.chars, .line = 31},
    .qualname = &N::qualname_fit,
    .class_key = &N::fit,
    .shared_local = &N::p,
    .doc = doc.chars,
    .annotations = annotations_of(frame_in_frame_out),
    .code = code_fit,
    .holds_class_cell = true,
    .body = fit_body,
};
inline constexpr struct {
    int take_scope = 31, count = 40, read_uniform = 41, divide = 42, apply = 43, super_fit = 45;
} lines{};
}  // namespace fit

// lambda x: p, which fit makes in its statement at line 43
namespace fit_lambda {
inline constexpr MethodTableRow row = {
    .binder = {.name = "lambda", .parameters = {&N::x}, .count = 1, .required = 1,
                  .record_name = method_record<"fit.lambda">.chars, .line = fit::lines.apply},
    .qualname = &N::qualname_lambda,
    .placement = Placement::not_in_class,
    .body = lambda_body,
};
inline constexpr struct { int result = row.binder.line; } lines{};
}  // namespace fit_lambda

// def transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame
namespace transform {
inline constexpr auto doc = method_doc("Transforms the given dataframe using fitted transformer",
                                      "df: Dataset to transform", "Transformed dataset");
inline constexpr MethodTableRow row = {
    .binder = {.name = "transform", .parameters = {&N::self, &N::df}, .count = 2, .required = 2,
                  .extra_keywords = &N::kwargs, .record_name = method_record<"transform">.chars,
                  .line = 47},
    .qualname = &N::qualname_transform,
    .class_key = &N::transform,
    .doc = doc.chars,
    .annotations = annotations_of(frame_in_frame_out),
    .code = code_transform,
    .body = transform_body,
};
inline constexpr struct { int assert_fitted = 56, draw = 57, choice_arguments = 58; } lines{};
}  // namespace transform

// def inverse_transform(self, df: pd.DataFrame, **kwargs) -> pd.DataFrame
namespace inverse_transform {
inline constexpr MethodTableRow row = {
    .binder = {.name = "inverse_transform", .parameters = {&N::self, &N::df}, .count = 2,
                  .required = 2, .extra_keywords = &N::kwargs,
                  .record_name = method_record<"inverse_transform">.chars, .line = 62},
    .qualname = &N::qualname_inverse_transform,
    .class_key = &N::inverse_transform,
    .annotations = annotations_of(frame_in_frame_out),
    .code = code_inverse_transform,
    .body = inverse_transform_body,
};
inline constexpr struct { int raise = 63; } lines{};
}  // namespace inverse_transform

// @classmethod
// def from_meta(cls, meta: Nominal) -> 'SwappingTransformer'
namespace from_meta {
inline constexpr Annotation annotations[] = {{&N::meta, &N::Nominal},
                                             {&N::return_, &N::annotation_self_type}};
inline constexpr MethodTableRow row = {
    .binder = {.name = "from_meta", .parameters = {&N::cls, &N::meta}, .count = 2, .required = 2,
                  .record_name = method_record<"from_meta">.chars, .line = 65},
    .qualname = &N::qualname_from_meta,
    .class_key = &N::from_meta,
    .annotations = annotations_of(annotations),
    .code = code_from_meta,
    .placement = Placement::class_method,
    .body = from_meta_body,
};
inline constexpr struct { int call = 67; } lines{};
}  // namespace from_meta

}  // namespace method

// The rows of the class's methods, in the order they enter the class
// namespace. The lambda's row is not among them: fit makes its function.
struct MethodTable {
    const MethodTableRow* class_methods[5];
};

inline constexpr MethodTable method_table = {{
    &method::init::row, &method::fit::row, &method::transform::row, &method::inverse_transform::row,
    &method::from_meta::row,
}};

}  // namespace swapping
