// Reads of module-level names at call time, with one lookup cache record per name.
#pragma once
#include <Python.h>
#include <stdint.h>

namespace clipgate {

// Where a name stood when it was last probed: the module namespace's keys-table version and
// the name's entry index there (negative: absent). Holds no reference.
struct CacheRecord {
    uint32_t keys_version = 0xFFFFFFFFu;
    Py_ssize_t index = 0;
};

// Decides once per process, at the module's preparation, whether the running interpreter's
// dict layout is the one this build was compiled against. 0, or -1 with an exception set.
int globals_prepare();

// The value bound to `name` in `ns`, else in `builtins`; borrowed. NULL when neither holds it,
// with an exception set only when a lookup raised (a key's __eq__ on the general path).
PyObject *lookup_module_global(PyThreadState *tstate, PyObject *ns, PyObject *builtins,
                               PyObject *name, CacheRecord *record);

// What the interpreter does at a loop's back edge: pending calls and signals, handing the GIL
// to a thread that asked for it, an asynchronous exception. 0, or -1 with an exception set.
int loop_back_edge(PyThreadState *tstate);

}  // namespace clipgate
