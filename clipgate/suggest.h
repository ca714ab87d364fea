// "Did you mean ...?" for a misspelt keyword argument, chosen as the interpreter chooses it.
#pragma once
#include <Python.h>

namespace clipgate {

// The parameter closest to `keyword`, borrowed from `params`, or NULL for none (no error set).
PyObject *suggest_keyword(PyObject *const *params, int nparams, PyObject *keyword);

}  // namespace clipgate
