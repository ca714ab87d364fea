// Interned strings, made once per process as one-time objects. A module lists its strings in
// an X-macro and gets a struct with a field for each; every field is named by one rule: its
// text, with dots written as underscores, a dunder name as `dunder_` and the bare name, and a
// C++ keyword with a trailing underscore; a text that is no name is named for what it is.
#pragma once
#include <Python.h>

#include "frame.h"

#define VELLORA_STRING_FIELD(field, text) PyObject *field;
#define VELLORA_MAKE_STRING(into, field, text)                                                \
    if (frame::once(&(into).field, PyUnicode_InternFromString(text)) < 0)                     \
        return -1;

// The names the frame binds and reads; the modules use them too.
#define FRAME_STRINGS(X)                                                                      \
    X(dunder_name, "__name__") X(dunder_package, "__package__")                              \
    X(dunder_builtins, "__builtins__") X(dunder_spec, "__spec__") X(dunder_doc, "__doc__")   \
    X(dunder_file, "__file__") X(dunder_cached, "__cached__") X(origin, "origin")           \
    X(has_location, "has_location")

namespace frame {

struct Strings {
    FRAME_STRINGS(VELLORA_STRING_FIELD)
};
extern Strings strings;

}  // namespace frame
