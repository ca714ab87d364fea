#include "code.h"

#include "ref.h"
#include <opcode.h>

namespace frame {

namespace {

// One location-table entry for a single code unit with a line and no columns
// (format of Objects/locations.md: kind 13, then the line delta as a signed varint).
int put_line_entry(unsigned char *out, int delta)
{
    int n = 0;
    out[n++] = 0x80 | (13 << 3) | 0;
    unsigned int v = delta < 0 ? ((unsigned int)(-delta) << 1) | 1 : (unsigned int)delta << 1;
    while (v >= 64) {
        out[n++] = 0x40 | (v & 63);
        v >>= 6;
    }
    out[n++] = (unsigned char)v;
    return n;
}

}  // namespace

PyObject *make_code(const CodeSpec &spec, PyObject *filename)
{
    // RESUME on the first line, a NOP for each later line, then `return None` on the last.
    const int lines = spec.last_line - spec.first_line + 1;
    const int units = lines + 2;
    if (lines < 1 || units > 512) {
        PyErr_SetString(PyExc_SystemError, "code object spans an impossible line range");
        return nullptr;
    }
    unsigned char code[2 * 512];
    unsigned char table[6 * 512];
    int t = 0;
    for (int i = 0; i < lines; i++) {
        code[2 * i] = i == 0 ? RESUME : NOP;
        code[2 * i + 1] = 0;
        t += put_line_entry(table + t, i == 0 ? 0 : 1);
    }
    code[2 * lines] = LOAD_CONST;
    code[2 * lines + 1] = 0;
    code[2 * lines + 2] = RETURN_VALUE;
    code[2 * lines + 3] = 0;
    t += put_line_entry(table + t, 0);
    t += put_line_entry(table + t, 0);

    Ref co_code(PyBytes_FromStringAndSize((const char *)code, 2 * units));
    Ref linetable(PyBytes_FromStringAndSize((const char *)table, t));
    Ref exctable(PyBytes_FromStringAndSize(nullptr, 0));
    Ref consts(PyTuple_Pack(1, Py_None));
    Ref names(PyTuple_New(0));
    Ref varnames(PyTuple_New(spec.nlocals));
    Ref name(PyUnicode_InternFromString(spec.name));
    if (!co_code || !linetable || !exctable || !consts || !names || !varnames || !name)
        return nullptr;
    for (int i = 0; i < spec.nlocals; i++) {
        PyObject *local = PyUnicode_InternFromString(spec.locals[i]);
        if (!local)
            return nullptr;
        PyTuple_SET_ITEM(varnames.get(), i, local);
    }
    return (PyObject *)PyUnstable_Code_NewWithPosOnlyArgs(
        spec.argcount, 0, 0, spec.nlocals, 1, spec.flags, co_code.get(), consts.get(),
        names.get(), varnames.get(), names.get(), names.get(), filename, name.get(),
        name.get(), spec.first_line, linetable.get(), exctable.get());
}

}  // namespace frame
