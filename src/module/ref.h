// Owning reference to a Python object.
//
// A `Ref` holds one strong reference and releases it when it goes out of scope,
// so every early return of a failing statement releases what the statement made.
// Each call site says how the reference is taken: `Ref::steal(p)` takes over a
// new reference (a null pointer is allowed: it means failure or absence);
// `Ref::borrow(p)` takes a reference of its own.
#pragma once

#include <Python.h>

#include <cstddef>
#include <type_traits>
#include <utility>

namespace swapping {

class Ref {
public:
    Ref() noexcept = default;

    static Ref steal(PyObject* p) noexcept { return Ref(p); }

    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    // Takes the new reference and drops the old one only afterwards, as
    // Py_XSETREF does, so code run by the old object's destructor never sees a
    // half-updated slot.
    Ref& operator=(Ref&& other) noexcept {
        PyObject* old = std::exchange(ptr_, other.release());
        Py_XDECREF(old);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Drops the reference, leaving the Ref empty.
    void reset() noexcept { *this = Ref(); }

    // A new reference for returning to the interpreter.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(ptr_);
        return ptr_;
    }

private:
    explicit Ref(PyObject* p) noexcept : ptr_(p) {}

    PyObject* ptr_ = nullptr;
};

// One of the module's own object structs as the PyObject it starts with. Only a
// struct whose first member is its PyObject_HEAD passes.
template <class T>
PyObject* as_object(T* o) noexcept {
    static_assert(std::is_standard_layout_v<T> && std::is_same_v<decltype(T::ob_base), PyObject> &&
                      offsetof(T, ob_base) == 0,
                  "not an object struct that starts with PyObject_HEAD");
    return reinterpret_cast<PyObject*>(o);
}

}  // namespace swapping
