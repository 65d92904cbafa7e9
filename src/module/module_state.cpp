#include "module/module_state.h"

namespace swapping {

ModuleState& state = *new ModuleState();

int create_shared_empties() {
    state.empty_tuple = Ref::steal(PyTuple_New(0));
    if (!state.empty_tuple) return -1;
    state.empty_bytes = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    if (!state.empty_bytes) return -1;
    state.empty_str = Ref::steal(PyUnicode_New(0, 0));
    return state.empty_str ? 0 : -1;
}

}  // namespace swapping
