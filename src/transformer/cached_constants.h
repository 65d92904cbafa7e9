// The constants that start-up makes once for the class's methods: the full
// slice, the methods' code objects, the defaults tuple of __init__ and the
// keyword names of the calls out.
#pragma once

#include "module/ref.h"

namespace swapping {

// The methods that carry a code object, in the order start-up makes them.
enum MethodCode : int { code_init, code_fit, code_transform, code_inverse_transform,
                        code_from_meta, method_code_count };

struct CachedConstants {
    Ref full_slice;
    Ref method_code[method_code_count];
    Ref init_defaults;  // (False,)

    // Keyword names of the bodies' calls out.
    Ref base_init_keywords;     // ("name",)
    Ref value_counts_keywords;  // ("normalize", "sort", "dropna")
    Ref choice_keywords;        // ("a", "size", "p")
};

// Allocated once and never destroyed, as the module's state.
extern CachedConstants& constants;

// Start-up's step that makes them. Returns 0, or -1 with an exception set.
int create_cached_constants();

}  // namespace swapping
