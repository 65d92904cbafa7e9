// Owning reference to a Python object.
//
// A `Ref` holds one strong reference and releases it when it goes out of scope,
// so every early return of a failing statement releases what the statement made.
// `Ref(p)` steals a new reference (a null pointer is allowed: it means failure
// or absence); `Ref::borrow(p)` takes a reference of its own.
#pragma once

#include <Python.h>

#include <utility>

namespace swapping {

class Ref {
public:
    Ref() noexcept = default;
    explicit Ref(PyObject* steal) noexcept : ptr_(steal) {}
    template <class T>
    explicit Ref(T* steal) noexcept : ptr_(reinterpret_cast<PyObject*>(steal)) {}

    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return Ref(p);
    }

    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }

    PyObject* get() const noexcept { return ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

    // Gives up ownership: the caller now owns the reference.
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }

    // Takes `steal` and drops the old reference only afterwards, as Py_XSETREF does,
    // so code run by the old object's destructor never sees a half-updated slot.
    void reset(PyObject* steal = nullptr) noexcept {
        PyObject* old = std::exchange(ptr_, steal);
        Py_XDECREF(old);
    }

    // A new reference for returning to the interpreter.
    PyObject* new_ref() const noexcept {
        Py_XINCREF(ptr_);
        return ptr_;
    }

private:
    PyObject* ptr_ = nullptr;
};

}  // namespace swapping
