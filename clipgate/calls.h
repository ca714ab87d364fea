// Calls into host objects with positional arguments only, as the module's statements make them.
#pragma once
#include <Python.h>

namespace clipgate {

inline PyObject *call(PyObject *callable) { return PyObject_CallNoArgs(callable); }
inline PyObject *call(PyObject *callable, PyObject *a) { return PyObject_CallOneArg(callable, a); }
inline PyObject *call(PyObject *callable, PyObject *a, PyObject *b)
{
    PyObject *args[] = {a, b};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

// `obj.<method>(args...)`: the attribute looked up at the moment of the call, then called;
// a method found on the type is called without making a bound method first.
template <typename... Args>
PyObject *call_method(PyObject *obj, PyObject *method, Args... args)
{
    PyObject *call_args[] = {obj, args...};
    return PyObject_VectorcallMethod(method, call_args, 1 + sizeof...(args), nullptr);
}

}  // namespace clipgate
