// Placeholder until the keys-table cache lands: always the plain dict lookups.
#include "globals.h"

#include "../common/frame.h"

namespace clipgate {

int globals_prepare() { return 0; }

PyObject *lookup_module_global(PyThreadState *, PyObject *ns, PyObject *builtins, PyObject *name,
                               CacheRecord *)
{
    return frame::read_global(ns, builtins, name);
}

int loop_back_edge(PyThreadState *) { return Py_MakePendingCalls(); }

}  // namespace clipgate
