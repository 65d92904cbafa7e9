#include "calls/traceback_recorder.h"

#include <frameobject.h>

#include <cstring>

#include "module/compat.h"
#include "module/module_state.h"

namespace swapping {
namespace {

// Entries are ordered by line, then by record name, so each (line, name) pair
// has its own code object: two functions failing at the same line keep their
// own names.
int compare_key(int32_t line, const char* name, const TracebackRecorder::Entry& entry) {
    if (line != entry.line) return line < entry.line ? -1 : 1;
    if (name == entry.record_name) return 0;
    return std::strcmp(name, entry.record_name);
}

// Whether a record's frame is kept for the next record of the same statement:
// where a frame made from C stands alone (compat.h), and only with the GIL.
// Without it a frame's count of references read by one thread says nothing of
// what another thread is doing with it, so no frame is handed out again.
constexpr bool frames_are_kept = compat::frames_stand_alone && !compat::free_threaded;

PyObject* new_frame(PyObject* code, int line) {
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code),
                                       state.module_dict.get(), nullptr);
    if (!frame) return nullptr;
    compat::set_frame_line(frame, line);
    return reinterpret_cast<PyObject*>(frame);
}

using Entry = TracebackRecorder::Entry;

// Position of the first entry not less than the key (a bisection).
int32_t search(const TracebackRecorder& r, int32_t line, const char* name) {
    if (r.count == 0 || compare_key(line, name, r.entries[r.count - 1]) > 0) return r.count;
    int32_t low = 0;
    int32_t high = r.count - 1;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        int c = compare_key(line, name, r.entries[middle]);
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

bool is_hit(const TracebackRecorder& r, int32_t position, int32_t line, const char* name) {
    return position < r.count && compare_key(line, name, r.entries[position]) == 0;
}

// Stores the code object for (line, name), whose search missed. When the array
// cannot grow, nothing is stored and the record goes on uncached.
void insert(TracebackRecorder& r, int32_t line, const char* name, PyObject* code) {
    compat::Locked locked(r.mutex);
    // Searched again: making the code object may have run a finalizer that
    // recorded a failure of its own.
    int32_t position = search(r, line, name);
    if (is_hit(r, position, line, name)) return;
    if (r.count == r.capacity) {
        size_t bytes = sizeof(Entry) * size_t(r.capacity + TracebackRecorder::growth);
        void* grown = r.entries ? PyMem_Realloc(r.entries, bytes) : PyMem_Malloc(bytes);
        if (!grown) return;
        r.entries = static_cast<Entry*>(grown);
        r.capacity += TracebackRecorder::growth;
    }
    std::memmove(&r.entries[position + 1], &r.entries[position], sizeof(Entry) * size_t(r.count - position));
    Py_INCREF(code);
    r.entries[position] = Entry{line, name, code, nullptr};
    ++r.count;
}

// Keeps `frame` as the entry's frame to hand out again, where the entry has
// none or keeps one that only it holds and that is no longer as new.
void keep_frame(TracebackRecorder& r, int32_t line, const char* name, PyObject* frame) {
    if (!frames_are_kept) return;
    PyObject* old;
    {
        compat::Locked locked(r.mutex);
        // Searched again: making the frame may have run code that recorded a failure.
        int32_t position = search(r, line, name);
        if (!is_hit(r, position, line, name)) return;
        Entry& entry = r.entries[position];
        if (entry.frame && Py_REFCNT(entry.frame) != 1) return;
        Py_INCREF(frame);
        old = entry.frame;
        entry.frame = frame;
    }
    Py_XDECREF(old);  // outside the lock: a frame's end may run code that records
}

// A new reference to a frame that reports (record name, line), null with an
// exception set on failure. Its code object comes from the cache or is made and
// cached. The frame is the entry's kept one while that is as new and nothing
// else holds it; else a new one, kept in place of a kept one that is no longer
// as new, or where the entry has none.
//
// Keeping frames saves a failing call about a third of its cost from 3.11: a
// caught inverse_transform refusal (best of 15 runs of 20,000 calls) took
// 225/265/250 ns with kept frames and 275/375/385 ns with new ones on
// 3.11/3.12/3.13, and callgrind counts 2,621/3,508/3,086 instructions per call
// against 3,443/4,841/4,500 (the same refusal written in Python: 3,290/4,104/3,900).
PyObject* record_frame(TracebackRecorder& r, const char* record_name, int line) {
    Ref code;
    if (line != 0) {
        compat::Locked locked(r.mutex);
        int32_t position = search(r, line, record_name);
        if (is_hit(r, position, line, record_name)) {
            const Entry& entry = r.entries[position];
            if (entry.frame && compat::frame_is_as_new(entry.frame, state.module_dict.get())) {
                Py_INCREF(entry.frame);
                return entry.frame;
            }
            code = Ref::borrow(entry.code);
        }
    }
    if (!code) {
        // An empty code object whose first line is the line: an unstarted frame of
        // it reports that line on every supported version.
        code = Ref::steal(
            reinterpret_cast<PyObject*>(PyCode_NewEmpty(TracebackPath.chars, record_name, line)));
        if (!code) return nullptr;
        compat::give_frames_own_locals(code.get());
        if (line != 0) insert(r, line, record_name, code.get());
    }
    Ref frame = Ref::steal(new_frame(code.get(), line));
    if (frame && line != 0) keep_frame(r, line, record_name, frame.get());
    return frame.release();
}

}  // namespace

constinit TracebackRecorder traceback_recorder;

void TracebackRecorder::record(const char* record_name, int line) {
    // The pending exception is parked while the entry is made. If making the entry
    // fails, the parked exception is dropped and the new error propagates instead.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    Ref parked_type = Ref::steal(type);
    Ref parked_value = Ref::steal(value);
    Ref parked_traceback = Ref::steal(traceback);

    Ref frame = Ref::steal(record_frame(*this, record_name, line));
    if (!frame) return;
    PyErr_Restore(parked_type.release(), parked_value.release(), parked_traceback.release());
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

}  // namespace swapping
