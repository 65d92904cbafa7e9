// A buffer of a given item type, held for the length of one call.
#pragma once

#include <Python.h>

namespace random_draws {

// The kinds of items the functions read and write, by the struct format codes a
// native C-contiguous array of them may report.
enum class Item { uint32, float64, intp };

// Holds one PyObject_GetBuffer view and releases it when it goes out of scope;
// `get` refuses (TypeError naming `what`) a buffer that is not a C-contiguous
// one-dimensional array of `item`, and with `writable` a read-only one.
class BufferView {
public:
    BufferView() noexcept = default;
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;
    ~BufferView() {
        if (held_) PyBuffer_Release(&view_);
    }

    // 0, or -1 with an exception set.
    int get(PyObject* object, Item item, bool writable, const char* what);

    void* data() const noexcept { return view_.buf; }
    Py_ssize_t length() const noexcept { return length_; }

private:
    Py_buffer view_{};
    Py_ssize_t length_ = 0;
    bool held_ = false;
};

// Whether two views' memory overlaps.
bool overlaps(const BufferView& a, const BufferView& b, Py_ssize_t item_size) noexcept;

}  // namespace random_draws
