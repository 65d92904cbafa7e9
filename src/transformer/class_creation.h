// SwappingTransformer, made through the steps of a class statement.
#pragma once

namespace swapping {

// Creates SwappingTransformer and binds it in the module's globals. Returns 0, or
// -1 with an exception set and the traceback entry recorded.
int create_class();

}  // namespace swapping
