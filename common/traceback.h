// Traceback entries for code that runs natively but reports itself like Python code.
#pragma once
#include <Python.h>

#include <frameobject.h>

#include "code.h"

namespace frame {

// Puts an entry for `frame_obj` at `line` in front of the pending exception's traceback,
// unless the traceback already begins with an entry for that frame. The exception itself is
// left as it is; if the entry cannot be made, the exception propagates without it.
void add_entry(PyFrameObject *frame_obj, const CodeSpec &spec, int line);

// The same for a fresh frame of `code` over `globals`, as a failing module function has.
void add_function_entry(PyObject *code, const CodeSpec &spec, PyObject *globals, int line);

}  // namespace frame
