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

// The eval-breaker bits that ask a loop's back edge for work; 0 where the running
// interpreter's layout is not verified, and every back edge asks the interpreter.
extern uintptr_t back_edge_events;

// Pending calls and signals, handing the GIL to a thread that asked for it, an asynchronous
// exception. 0, or -1 with an exception set.
int handle_pending(PyThreadState *tstate);

// A module function's call counts against the recursion limits as a Python function's does:
// one level of the thread's Python recursion budget (where the layout is verified) and the
// C stack guard. 0, or -1 with RecursionError set, in which case the call must not start.
// Every successful enter_call is paired with one leave_call.
int enter_call(PyThreadState *tstate);
void leave_call(PyThreadState *tstate);

// What the interpreter does at a loop's back edge.
inline int loop_back_edge(PyThreadState *tstate)
{
    if (back_edge_events &&
        !(_Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) & back_edge_events))
        return 0;
    return handle_pending(tstate);
}

}  // namespace clipgate
