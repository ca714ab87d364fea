// Reads of module-level names at call time, with one lookup cache record per name; the
// recursion count of a call; a loop's back edge.
//
// What reads interpreter internals (the keys tables, the keys-version counter, the thread's
// recursion budget) is compiled once for each interpreter release whose headers the build was
// given, each copy in a namespace of its own (clipgate/layout.cpp); at import the entry whose
// release and state sizes are the running interpreter's is taken. No entry matching, the
// public API serves every read and reads or writes no interpreter internals.
#pragma once
#include <Python.h>
#include <stddef.h>
#include <stdint.h>

namespace clipgate {

// Where a name stood when it was last probed: the module namespace's keys-table version and
// the name's entry index there (negative: absent). Holds no reference.
struct CacheRecord {
    uint32_t keys_version = 0xFFFFFFFFu;
    Py_ssize_t index = 0;
};

// One interpreter release's layout, as its headers have it.
struct Layout {
    uint32_t version;  // PY_VERSION_HEX of the headers: maintenance release, level and serial
    // Whether the running interpreter, of this release, reports the state sizes of these
    // headers in its debug offsets (a build with other configure options does not).
    bool (*matches)();
    PyObject *(*lookup)(PyThreadState *tstate, PyObject *ns, PyObject *builtins, PyObject *name,
                        CacheRecord *record);
    int (*enter_call)(PyThreadState *tstate);
    void (*leave_call)(PyThreadState *tstate);
    uintptr_t back_edge_events;  // the eval-breaker bits that ask a back edge for work
    size_t eval_breaker_offset;  // where PyThreadState holds them
    // "vellora-layout 3.13.15;" ("3.13.15d;" for a debug build's headers): the entry named in
    // the library's bytes, for the tests and for whoever asks which interpreters take the
    // fast reads. Held here, so that no linker drops it.
    const char *note;
};

// The entry chosen at the module's preparation, or null for the public path.
extern const Layout *layout;

// Chooses the layout, once per process. 0, or -1 with an exception set.
int globals_prepare();

// The value under `name` in a dict of any kind by the dict API, borrowed; NULL with or without
// an error.
PyObject *dict_read(PyObject *dict, PyObject *name);

// The public path's read: the namespace, then the builtins, by the dict API. Borrowed, or NULL.
PyObject *lookup_module_global_public(PyObject *ns, PyObject *builtins, PyObject *name);

// The value bound to `name` in `ns`, else in `builtins`; borrowed. NULL when neither holds it,
// with an exception set only when a lookup raised (a key's __eq__ on the general path).
inline PyObject *lookup_module_global(PyThreadState *tstate, PyObject *ns, PyObject *builtins,
                                      PyObject *name, CacheRecord *record)
{
    return layout ? layout->lookup(tstate, ns, builtins, name, record)
                  : lookup_module_global_public(ns, builtins, name);
}

// A module function's call counts against the recursion limits as a Python function's does:
// one level of the thread's Python recursion budget (where the layout is known) and the
// C stack guard. 0, or -1 with RecursionError set, in which case the call must not start.
// Every successful enter_call is paired with one leave_call.
inline int enter_call(PyThreadState *tstate)
{
    // Without a known layout only the public C stack guard counts the call.
    return layout ? layout->enter_call(tstate) : Py_EnterRecursiveCall("");
}
inline void leave_call(PyThreadState *tstate)
{
    if (layout)
        layout->leave_call(tstate);
    else
        Py_LeaveRecursiveCall();
}

// The eval-breaker bits that ask a loop's back edge for work; 0 where the running
// interpreter's layout is not known, and every back edge asks the interpreter.
extern uintptr_t back_edge_events;

// Pending calls and signals, handing the GIL to a thread that asked for it, an asynchronous
// exception. 0, or -1 with an exception set.
int handle_pending(PyThreadState *tstate);

// What the interpreter does at a loop's back edge.
inline int loop_back_edge(PyThreadState *tstate)
{
    if (back_edge_events &&
        !(_Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) & back_edge_events))
        return 0;
    return handle_pending(tstate);
}

}  // namespace clipgate
