// The choice of the layout entry, and the public path that serves every other interpreter.
// Built with Py_BUILD_CORE only for the declaration of _Py_HandlePending, which the
// interpreter exports; nothing here reads interpreter internals.
#include "globals.h"

#include <internal/pycore_ceval.h>

#include "layouts.h"

namespace clipgate {

const Layout *layout;
uintptr_t back_edge_events;

PyObject *dict_read(PyObject *dict, PyObject *name)
{
    PyObject *value;
    if (PyDict_GetItemRef(dict, name, &value) <= 0)
        return nullptr;
    Py_DECREF(value);  // the dict still holds it, and no code ran since the lookup
    return value;
}

__attribute__((noinline)) PyObject *lookup_module_global_public(PyObject *ns, PyObject *builtins,
                                                               PyObject *name)
{
    PyObject *value = dict_read(ns, name);
    if (value || PyErr_Occurred())
        return value;
    return dict_read(builtins, name);
}

size_t keys_version_offset;

// Out of line: the reads that the record does not answer.
__attribute__((noinline)) PyObject *lookup_module_global(PyObject *ns, PyObject *builtins,
                                                         PyObject *name, CacheRecord *record)
{
    return layout ? layout->refill(ns, builtins, name, record)
                  : lookup_module_global_public(ns, builtins, name);
}

PyObject *run_call_public(PyThreadState *tstate, Body body, PyObject *const *args)
{
    // Without a known layout only the public C stack guard counts the call.
    if (Py_EnterRecursiveCall(""))
        return nullptr;
    PyObject *result = body(tstate, args);
    Py_LeaveRecursiveCall();
    return result;
}

int globals_prepare()
{
    layout = nullptr;
    back_edge_events = 0;
    keys_version_offset = 0;
    for (const Layout *const *entry = kLayouts; *entry; entry++) {
        // The release first: only then may the entry read the debug offsets its way.
        if ((*entry)->version == Py_Version && (*entry)->matches()) {
            layout = *entry;
            break;
        }
    }
    if (layout)
        keys_version_offset = layout->keys_version_offset;
    // The back edge reads the eval breaker where this build's own headers place it.
    if (layout && layout->eval_breaker_offset == offsetof(PyThreadState, eval_breaker))
        back_edge_events = layout->back_edge_events;
    return 0;
}

int handle_pending(PyThreadState *tstate)
{
    // Signals, pending calls, a scheduled collection, a GIL drop request, an asynchronous
    // exception: whatever the breaker asks for, as at an interpreted loop's back edge.
    return _Py_HandlePending(tstate) != 0 ? -1 : 0;
}

}  // namespace clipgate
