// The frame every module of this package is built on: a static definition with one exec
// slot, and a module body that wraps the module's own statements in the standard steps.
// All state is per process and belongs to the main interpreter; any other is refused at import.
#pragma once
#include <Python.h>

#include "code.h"
#include "ref.h"

namespace frame {

class Body;

struct State;

// What a module brings to the frame.
struct ModuleSpec {
    const char *short_name;     // "clipgate"
    State *state;               // its process-wide state
    const CodeSpec *body_code;  // the module body's code object
    // One-time preparation of the module's own constants and code objects (after the frame's
    // builtins, source path and body code exist), each made through `once`. 0 or -1 with an
    // exception set.
    int (*prepare)();
    // The docstring, borrowed (Py_None for none). Called after prepare.
    PyObject *(*doc)();
    // The module's own statements. 0, or -1 after Body::fail.
    int (*statements)(Body &body);
};

// Process-wide state of one module. Plain pointers, each owning its reference: the state
// outlives the interpreter, so nothing here may be released at process exit.
struct State {
    // The module whose body started last and its namespace, which the functions read. Held
    // here, not only through the kept modules, so that no program can free them.
    PyObject *module = nullptr;
    PyObject *ns = nullptr;
    // Every module whose body has started, held for good. An array of the frame's own, out
    // of reach of the collector's referrers and of any program.
    PyObject **kept = nullptr;
    Py_ssize_t nkept = 0, kept_capacity = 0;
    bool prepared = false;
    PyObject *builtins = nullptr;          // dict of the builtins module
    PyObject *source_path = nullptr;       // directory of the library + "/" + name + ".py"
    PyObject *body_code = nullptr;
};

// Stores `value` (a new reference, or NULL after a failed call) as a one-time object in
// `*slot`. Every slot filled this way during a preparation that then fails is emptied again,
// so that nothing half-made survives and the next execution prepares afresh. 0, or -1 when
// `value` is NULL.
int once(PyObject **slot, PyObject *value);
template <typename T>
int once(T **slot, PyObject *value)
{
    return once(reinterpret_cast<PyObject **>(slot), value);
}

// One running module body: the module, its namespace and the module frame.
class Body {
public:
    Body(const ModuleSpec &spec, State &state, PyObject *module, PyObject *ns)
        : spec_(spec), state_(state), module_(module), ns_(ns) {}

    PyObject *module() const { return module_; }
    PyObject *ns() const { return ns_; }
    State &state() const { return state_; }

    // Stores into the namespace dict directly; takes over `value` (which may be NULL after
    // a failed call, in which case this fails). 0 or -1.
    int bind(PyObject *name, PyObject *value);
    int bind(PyObject *name, Ref value) { return bind(name, value.release()); }

    // Enters the module frame at `line`, or moves to `line` inside it.
    void at_line(int line) { in_frame_ = true; line_ = line; }
    void leave_frame() { in_frame_ = false; }

    // The failure path: the traceback entry (while inside the module frame), the module's
    // name leaves sys.modules, the pending exception stays as it was. Always -1.
    int fail();

private:
    const ModuleSpec &spec_;
    State &state_;
    PyObject *module_;
    PyObject *ns_;
    bool in_frame_ = false;
    int line_ = 0;
    Ref frame_obj_;
};

// Reads a module-level name as module code does: the namespace, then the builtins dict.
// Empty when neither holds it, with an exception set only if a lookup raised.
Ref read_global(PyObject *ns, PyObject *builtins, PyObject *name);

// The exec slot's work: runs the standard steps and the module's statements on `module`.
// 0 on success, 1 with the body's exception pending.
int exec_module(const ModuleSpec &spec, PyObject *module);

// The module source path ("<library directory>/<name>.py") for the library holding `addr`.
PyObject *source_path_for(const void *addr, const char *short_name);

}  // namespace frame
