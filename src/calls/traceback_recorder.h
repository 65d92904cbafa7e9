// The TracebackRecorder: traceback entries for the module's failing statements,
// each from a code object kept per (line, record name) for the life of the
// process.
#pragma once

#include <Python.h>

#include <cstdint>

#include "module/module_name.h"
#include "module/threads.h"

namespace swapping {

// Record name of start-up, class creation included.
inline constexpr auto init_record_name = join("init ", dotted_module_name);

struct TracebackRecorder {
    // One kept code object, the entries kept sorted by (line, record name).
    struct Entry {
        int32_t line;
        // Not a copy: the text recorded under must live until the process ends.
        const char* record_name;
        PyObject* code;   // owned for the life of the process
        PyObject* frame;  // owned; a frame of `code` to hand out again, or null
    };

    static constexpr int32_t growth = 64;

    // Adds one entry (record name, TracebackPath, line) to the pending
    // exception. Needs the module dictionary. If the entry itself cannot be
    // made, the error of that failure (normally MemoryError) replaces the
    // pending one.
    void record(const char* record_name, int line);

    // Changed only by record(), under the lock, which is never held while code
    // objects or frames are made (that may run code that records a failure);
    // the test probe reads them while no other thread records.
    Entry* entries = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    [[no_unique_address]] compat::Mutex mutex;
};

// The module's one recorder; it lives as long as the process.
extern TracebackRecorder traceback_recorder;

// The entry of a failing statement at `line` of the function recorded as
// `record_name`, whose text must live until the process ends.
inline void record_failure(const char* record_name, int line) { traceback_recorder.record(record_name, line); }

// For a failing statement of start-up, class creation included, at `line`:
// records the entry under init_record_name, and returns -1.
inline int fail_init(int line) {
    record_failure(init_record_name.chars, line);
    return -1;
}

}  // namespace swapping
