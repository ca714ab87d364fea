// Owning reference to a Python object: the one way this code holds a new reference, so that
// no early return can leak it.
#pragma once
#include <Python.h>

#include <utility>

class Ref {
public:
    Ref() = default;
    // Takes over a new reference (or NULL).
    explicit Ref(PyObject *owned) : p_(owned) {}
    static Ref borrow(PyObject *borrowed) { return Ref(Py_XNewRef(borrowed)); }

    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : p_(other.release()) {}
    Ref &operator=(Ref &&other) noexcept { reset(other.release()); return *this; }
    ~Ref() { Py_XDECREF(p_); }

    PyObject *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the reference away, e.g. to a function that steals it.
    PyObject *release() { PyObject *p = p_; p_ = nullptr; return p; }
    void reset(PyObject *owned = nullptr) { PyObject *old = p_; p_ = owned; Py_XDECREF(old); }

private:
    PyObject *p_ = nullptr;
};
