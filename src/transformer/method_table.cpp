/*
 * Holds constant rows describing the class's methods and the lambda that `fit` makes, together
 * with the texts they point to. `new_function` keeps a row's address in the function object, and
 * each call then reads the signature and body from it. Python names appear as pointers to members
 * of `NameTable`, looked up in `state.names` only at run time, so the rows need no Python objects
 * to exist.
 */
#include "transformer/method_table.h"

#include "transformer/methods.h"

namespace swapping {
namespace {

// The indentation inside the text is part of the docstring, since `get_doc` turns these bytes into
// `__doc__` as they stand.
constexpr char fit_doc[] =
    "Fits the given dataframe to the transformer\n"
    "\n"
    "        Args:\n"
    "            df: Dataset to fit\n"
    "\n"
    "        Returns:\n"
    "            self\n"
    "        ";

constexpr char transform_doc[] =
    "Transforms the given dataframe using fitted transformer\n"
    "\n"
    "        Args:\n"
    "            df: Dataset to transform\n"
    "\n"
    "        Returns:\n"
    "            Transformed dataset\n"
    "        ";

// `fail` hands one of these texts to the traceback recorder to say which function failed.
constexpr char record_init[] = "vorlane.privacy.masking.swapping.SwappingTransformer.__init__";
constexpr char record_fit[] = "vorlane.privacy.masking.swapping.SwappingTransformer.fit";
constexpr char record_lambda[] = "vorlane.privacy.masking.swapping.SwappingTransformer.fit.lambda";
constexpr char record_transform[] = "vorlane.privacy.masking.swapping.SwappingTransformer.transform";
constexpr char record_inverse[] =
    "vorlane.privacy.masking.swapping.SwappingTransformer.inverse_transform";
constexpr char record_from_meta[] = "vorlane.privacy.masking.swapping.SwappingTransformer.from_meta";

using N = NameTable;
// Shared by the three methods that take and return a dataframe; their rows copy both entries, the
// parameter before the return.
constexpr Annotation dataframe_in_out[] = {{&N::df, &N::annotation_dataframe},
                                           {&N::return_, &N::annotation_dataframe}};

}  // namespace

// For `__init__` the counts 3 and 2 mean three parameters of which two are required, so `uniform`
// may be left out. The null docstrings make `__doc__` read None.
const MethodRow class_methods[5] = {
    {{"__init__", {&N::self, &N::name, &N::uniform}, 3, 2, false, record_init, 25},
     &N::dunder_init, &N::qualname_init, nullptr,
     {{&N::name, &N::str}, {&N::uniform, &N::bool_}}, 2,
     code_init, Placement::function, true, init_body},
    {{"fit", {&N::self, &N::df}, 2, 2, false, record_fit, 31},
     &N::fit, &N::qualname_fit, fit_doc,
     {dataframe_in_out[0], dataframe_in_out[1]}, 2,
     code_fit, Placement::function, true, fit_body},
    {{"transform", {&N::self, &N::df}, 2, 2, true, record_transform, 47},
     &N::transform, &N::qualname_transform, transform_doc,
     {dataframe_in_out[0], dataframe_in_out[1]}, 2,
     code_transform, Placement::function, false, transform_body},
    {{"inverse_transform", {&N::self, &N::df}, 2, 2, true, record_inverse, 62},
     &N::inverse_transform, &N::qualname_inverse_transform, nullptr,
     {dataframe_in_out[0], dataframe_in_out[1]}, 2,
     code_inverse_transform, Placement::function, false, inverse_transform_body},
    {{"from_meta", {&N::cls, &N::meta}, 2, 2, false, record_from_meta, 65},
     &N::from_meta, &N::qualname_from_meta, nullptr,
     {{&N::meta, &N::Nominal}, {&N::return_, &N::annotation_self_type}}, 2,
     code_from_meta, Placement::class_method, false, from_meta_body},
};

// The lambda stays out of the class namespace, so it has no class key, and -1 says it has no code
// object.
const MethodRow fit_lambda = {
    {"lambda", {&N::x}, 1, 1, false, record_lambda, 43},
    nullptr, &N::qualname_lambda, nullptr,
    {}, 0,
    -1, Placement::not_in_class, false, lambda_body,
};

}  // namespace swapping
