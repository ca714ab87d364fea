// Code objects that describe a module body or a module function. They are never run; they
// carry the names, argument layout and file name that tracebacks and introspection show, and
// one instruction per source line so that an offset names a line.
#pragma once
#include <Python.h>

namespace frame {

struct CodeSpec {
    const char *name;          // name and qualified name
    int first_line;
    int last_line;             // the last line a traceback entry may name
    int argcount;
    const char *const *locals; // local variable names, parameters first
    int nlocals;
    int flags;
};

// A new code object with `filename` as its file name, or NULL with an exception set.
PyObject *make_code(const CodeSpec &spec, PyObject *filename);

// The instruction offset (in bytes) that stands for `line` in a code object of `spec`.
inline int offset_of_line(const CodeSpec &spec, int line)
{
    return 2 * (line - spec.first_line);
}

}  // namespace frame
