// Calls into host objects with positional arguments only, as the module's statements make them.
#pragma once
#include <Python.h>

#include "../common/ref.h"
#include "globals.h"

namespace clipgate {

inline PyObject *call(PyObject *callable) { return PyObject_CallNoArgs(callable); }
inline PyObject *call(PyObject *callable, PyObject *a) { return PyObject_CallOneArg(callable, a); }
inline PyObject *call(PyObject *callable, PyObject *a, PyObject *b)
{
    PyObject *args[] = {a, b};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

// The truth value of `obj` as PyObject_IsTrue gives it, the constants answered here.
inline int truth(PyObject *obj)
{
    if (obj == Py_True)
        return 1;
    if (obj == Py_False || obj == Py_None)
        return 0;
    return PyObject_IsTrue(obj);
}

// `obj.<method>(args...)`: the attribute looked up at the moment of the call, then called;
// a method found on the type is called without making a bound method first.
template <typename... Args>
PyObject *call_method(PyObject *obj, PyObject *method, Args... args)
{
    PyObject *call_args[] = {obj, args...};
    return PyObject_VectorcallMethod(method, call_args, 1 + sizeof...(args), nullptr);
}

// `obj.<name>` loaded for a later call, as the interpreter loads a method: the attribute is
// looked up now, whatever the statement evaluates next runs before the call, and a function
// of obj's type is kept unbound, with obj beside it, so that no bound method is made.
class Method {
public:
    Method(PyObject *obj, PyObject *name)
    {
        PyObject *found = nullptr;
        self_ = load_method(obj, name, &found) ? obj : nullptr;
        callable_.reset(found);
    }
    explicit operator bool() const { return bool(callable_); }

    // The call, with positional arguments. obj must still be alive: the caller holds it.
    template <typename... Args>
    PyObject *operator()(Args... args) const
    {
        constexpr size_t n = sizeof...(Args);
        PyObject *with_self[] = {self_, args...};
        if (self_)
            return PyObject_Vectorcall(callable_.get(), with_self, n + 1, nullptr);
        return PyObject_Vectorcall(callable_.get(), with_self + 1, n | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nullptr);
    }

private:
    Ref callable_;
    PyObject *self_;  // borrowed: obj, when callable_ is its type's function
};

}  // namespace clipgate
