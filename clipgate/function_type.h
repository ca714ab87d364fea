// Function objects of the module: native bodies that look and call like Python functions.
#pragma once
#include <Python.h>

#include "../common/code.h"
#include "globals.h"

namespace clipgate {

struct Annotation {
    const char *name;
    const char *text;
};

struct FunctionSpec {
    const frame::CodeSpec *code;  // its parameters are the first `code->argcount` locals
    const char *doc;
    const Annotation *annotations;
    int nannotations;
    // The body, given the calling thread and exactly `code->argcount` arguments; a new
    // reference or NULL.
    Body body;
};

// Once per process: the function type and, for each function, its code object, name,
// docstring and annotation table. 0 or -1.
int prepare_function(const FunctionSpec &spec);
int prepare_function_type();

// A new function object for `spec`, bound to the module namespace `globals`.
PyObject *new_function(const FunctionSpec &spec, PyObject *globals, PyObject *module_name);

// Runs the body of `spec` as a call of the function: counted against the recursion limits,
// so a cycle of calls ends in RecursionError rather than in a stack overflow. A new
// reference, or NULL with an exception set.
inline PyObject *call_body(PyThreadState *tstate, const FunctionSpec &spec, PyObject *const *args)
{
    return run_call(tstate, spec.body, args);
}
inline PyObject *call_body(const FunctionSpec &spec, PyObject *const *args)
{
    return call_body(PyThreadState_Get(), spec, args);
}

// The function's name, made once by prepare_function; borrowed.
PyObject *function_name(const FunctionSpec &spec);

// The type of the module's function objects, and the start of their layout.
extern PyTypeObject *function_type;
struct FunctionHead {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;
};

// Whether `obj` is the module's own function object for `spec`.
inline bool is_function(PyObject *obj, const FunctionSpec &spec)
{
    return Py_IS_TYPE(obj, function_type) && reinterpret_cast<FunctionHead *>(obj)->spec == &spec;
}

// The failure convention of a module function: the traceback entry for its frame at `line`.
// Always NULL.
PyObject *fail_at(const FunctionSpec &spec, int line);

}  // namespace clipgate
