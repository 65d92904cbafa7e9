#include "calls/traceback_recorder.h"

#include <frameobject.h>

#include <cstring>

#include "calls/call.h"
#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {
namespace {

// Entries are ordered by line, then by record name, so each (line, name) pair
// has its own code object: two functions failing at the same line keep their
// own names.
int compare_key(int32_t line, const char* name, const TracebackCacheEntry& entry) {
    if (line != entry.line) return line < entry.line ? -1 : 1;
    if (name == entry.record_name) return 0;
    return std::strcmp(name, entry.record_name);
}

// Position of the first entry not less than the key (a bisection).
int32_t search(const TracebackCache& cache, int32_t line, const char* name) {
    if (cache.count == 0 || compare_key(line, name, cache.entries[cache.count - 1]) > 0)
        return cache.count;
    int32_t low = 0;
    int32_t high = cache.count - 1;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        int c = compare_key(line, name, cache.entries[middle]);
        if (c < 0) {
            high = middle;
        } else if (c > 0) {
            low = middle + 1;
        } else {
            return middle;
        }
    }
    return low;
}

bool is_hit(const TracebackCache& cache, int32_t position, int32_t line, const char* name) {
    return position < cache.count && compare_key(line, name, cache.entries[position]) == 0;
}

// Stores the code object at `position` (found by a search that missed). When the
// array cannot grow, nothing is stored and the record goes on uncached.
void insert(TracebackCache& cache, int32_t position, int32_t line, const char* name, PyObject* code) {
    if (cache.count == cache.capacity) {
        size_t bytes = sizeof(TracebackCacheEntry) * size_t(cache.capacity + TracebackCache::growth);
        void* grown = cache.entries ? PyMem_Realloc(cache.entries, bytes) : PyMem_Malloc(bytes);
        if (!grown) return;
        cache.entries = static_cast<TracebackCacheEntry*>(grown);
        cache.capacity += TracebackCache::growth;
    }
    std::memmove(&cache.entries[position + 1], &cache.entries[position],
                 sizeof(TracebackCacheEntry) * size_t(cache.count - position));
    Py_INCREF(code);
    cache.entries[position] = TracebackCacheEntry{line, name, code};
    ++cache.count;
}

// A new reference to the code object naming (record name, line), from the cache
// or freshly made; null with an exception set on failure.
PyObject* record_code(const char* record_name, int line) {
    TracebackCache& cache = state.traceback_cache;
    int32_t position = 0;
    if (line != 0) {
        position = search(cache, line, record_name);
        if (is_hit(cache, position, line, record_name)) {
            PyObject* code = cache.entries[position].code;
            Py_INCREF(code);
            return code;
        }
    }
    // An empty code object whose first line is the line: an unstarted frame of it
    // reports that line on every supported version.
    PyObject* code =
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(traceback_path.chars, record_name, line));
    if (code && line != 0) insert(cache, position, line, record_name, code);
    return code;
}

}  // namespace

void record_failure(const char* record_name, int line) {
    // The pending exception is parked while the entry is made. If making the entry
    // fails, the parked exception is dropped and the new error propagates instead.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref parked_type = Ref::steal(type);
    Ref parked_value = Ref::steal(value);
    Ref parked_traceback = Ref::steal(traceback);

    Ref code = Ref::steal(record_code(record_name, line));
    if (!code) return;
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
                                       state.module_dict.get(), nullptr);
    Ref frame_ref = Ref::steal(reinterpret_cast<PyObject*>(frame));
    if (!frame) return;
    compat::set_frame_line(frame, line);

    PyErr_Restore(parked_type.release(), parked_value.release(), parked_traceback.release());
    PyTraceBack_Here(frame);
}

void raise_object(PyObject* object) {
    if (PyExceptionInstance_Check(object)) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(object)), object);
        return;
    }
    if (PyExceptionClass_Check(object)) {
        Ref instance = Ref::steal(call(object));
        if (!instance) return;
        if (!PyExceptionInstance_Check(instance.get())) {
            PyErr_Format(PyExc_TypeError,
                         "calling %R should have returned an instance of BaseException, not %R",
                         object, reinterpret_cast<PyObject*>(Py_TYPE(instance.get())));
            return;
        }
        PyErr_SetObject(object, instance.get());
        return;
    }
    PyErr_SetString(PyExc_TypeError, "raise: exception class must be a subclass of BaseException");
}

}  // namespace swapping
