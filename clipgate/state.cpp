#include "state.h"

namespace clipgate {

frame::State state;
Constants k;
CacheRecord domain_record, time_record;

int make_constants()
{
    using frame::once;
#define CLIPGATE_MAKE(field, text) VELLORA_MAKE_STRING(k, field, text)
    CLIPGATE_STRINGS(CLIPGATE_MAKE)
#undef CLIPGATE_MAKE
    if (once(&k.ttl, PyLong_FromLong(43200)) < 0 || once(&k.token_bytes, PyLong_FromLong(24)) < 0 ||
        once(&k.keep_blank_kwnames, PyTuple_Pack(1, k.keep_blank_values)) < 0 ||
        once(&k.empty_tuple, PyTuple_New(0)) < 0 ||
        once(&k.empty_str, PyUnicode_FromStringAndSize("", 0)) < 0)
        return -1;
    return 0;
}

Ref name_error(PyObject *name)
{
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return Ref();
}

}  // namespace clipgate
