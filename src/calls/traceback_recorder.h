// Traceback entries for the module's failing statements, and its `raise`.
#pragma once

#include <Python.h>

#include "module/module_name.h"

namespace swapping {

// Record name of start-up, class creation included.
inline constexpr auto init_record_name = join("init ", dotted_module_name);

// Adds one entry (record name, traceback_path, line) to the pending exception.
// Needs the module dictionary. If the entry itself cannot be made, the error of
// that failure (normally MemoryError) replaces the pending one. The code-object
// cache keeps `record_name` itself, so its text must live until the process ends.
void record_failure(const char* record_name, int line);

// For a failing statement of start-up, class creation included, at `line`:
// records the entry under init_record_name, and returns -1.
inline int fail_init(int line) {
    record_failure(init_record_name.chars, line);
    return -1;
}

// Sets the pending exception as a single-operand `raise object` would: a class
// is called with no arguments and the instance raised.
void raise_object(PyObject* object);

}  // namespace swapping
