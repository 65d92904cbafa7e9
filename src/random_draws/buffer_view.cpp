/*
 * Takes a buffer view of a Python object, refuses it unless format, item size and dimensions fit
 * the requested kind, and tests whether two views share memory.
 */
#include "random_draws/buffer_view.h"

#include <cstdint>
#include <cstring>

namespace random_draws {
namespace {

struct ItemKind {
    const char* name;
    const char* codes;  // native format codes that may describe it
    Py_ssize_t size;
};

// Indexed by Item. Which C type a size lands on differs between platforms, so
// every code is taken whose native size is the item's.
constexpr ItemKind item_kinds[] = {
    {"uint32", "BHILQN", 4},
    {"float64", "d", 8},
    {"intp", "bhilqn", static_cast<Py_ssize_t>(sizeof(Py_ssize_t))},
};

// Accepts one code with an optional '@' before it: "d" and "@d" pass for float64, "<d" and "dd" do
// not.
bool describes(const char* format, const ItemKind& kind, Py_ssize_t item_size) {
    if (format == nullptr) format = "B";
    if (*format == '@') ++format;
    // The empty format is ruled out first, since strchr would find the terminating NUL.
    return format[0] != '\0' && format[1] == '\0' && std::strchr(kind.codes, format[0]) &&
           item_size == kind.size;
}

}  // namespace

int BufferView::get(PyObject* object, Item item, bool writable, const char* what) {
    const ItemKind& kind = item_kinds[static_cast<int>(item)];
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(object, &view_, flags) < 0) {
        PyErr_Format(PyExc_TypeError, "%s must be a%s C-contiguous buffer of %s, not %.200s",
                     what, writable ? " writable" : "", kind.name, Py_TYPE(object)->tp_name);
        return -1;
    }
    // Set before the checks below, so the destructor also releases a view that they refuse.
    held_ = true;
    if (view_.ndim > 1 || !describes(view_.format, kind, view_.itemsize)) {
        PyErr_Format(PyExc_TypeError, "%s must be a one-dimensional buffer of %s, not of format '%s'",
                     what, kind.name, view_.format ? view_.format : "B");
        return -1;
    }
    // The item size has been matched by describes, so it is not zero; a zero-dimensional buffer
    // passes as one item.
    length_ = view_.len / view_.itemsize;
    return 0;
}

// Compares half-open byte ranges: four 8-byte items at 1000 end at 1032, so a view starting there
// does not overlap.
bool overlaps(const BufferView& a, const BufferView& b, Py_ssize_t item_size) noexcept {
    auto start_a = reinterpret_cast<std::uintptr_t>(a.data());
    auto start_b = reinterpret_cast<std::uintptr_t>(b.data());
    auto end_a = start_a + static_cast<std::uintptr_t>(a.length() * item_size);
    auto end_b = start_b + static_cast<std::uintptr_t>(b.length() * item_size);
    return start_a < end_b && start_b < end_a;
}

}  // namespace random_draws
