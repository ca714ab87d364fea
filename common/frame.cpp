#include "frame.h"

#include <dlfcn.h>
#include <libgen.h>
#include <string.h>

#include "strings.h"
#include "traceback.h"

namespace frame {

namespace {

// The slots `once` filled during the running preparation.
constexpr int kMaxOnce = 192;
PyObject **once_slots[kMaxOnce];
int nonce;

void discard_once()
{
    while (nonce > 0)
        Py_CLEAR(*once_slots[--nonce]);
}

int make_strings()
{
#define FRAME_MAKE(field, text) VELLORA_MAKE_STRING(strings, field, text)
    FRAME_STRINGS(FRAME_MAKE)
#undef FRAME_MAKE
    return 0;
}

int prepare_once(const ModuleSpec &spec, State &state)
{
    if (make_strings() < 0)
        return -1;
    Ref builtins_module(PyImport_ImportModule("builtins"));
    if (!builtins_module)
        return -1;
    if (once(&state.builtins, Py_NewRef(PyModule_GetDict(builtins_module.get()))) < 0 ||
        once(&state.source_path, source_path_for((const void *)&exec_module, spec.short_name)) < 0 ||
        once(&state.body_code, make_code(*spec.body_code, state.source_path)) < 0)
        return -1;
    return spec.prepare();
}

// All or nothing: a preparation that fails leaves no one-time object behind.
int prepare(const ModuleSpec &spec, State &state)
{
    nonce = 0;
    if (prepare_once(spec, state) < 0) {
        PyObject *exc = PyErr_GetRaisedException();
        discard_once();
        PyErr_SetRaisedException(exc);
        return -1;
    }
    nonce = 0;
    state.prepared = true;
    return 0;
}

// Holds `module` among the kept modules for good and records it, with its namespace, as the
// one whose body runs now. Nothing is recorded unless the module is kept. 0, or -1.
int keep_and_record(State &state, PyObject *module, PyObject *ns)
{
    if (state.nkept == state.kept_capacity) {
        Py_ssize_t capacity = state.kept_capacity ? 2 * state.kept_capacity : 4;
        // PyMem_Realloc, not PyMem_Resize: a failed growth must leave the array as it was.
        PyObject **grown = static_cast<PyObject **>(
            PyMem_Realloc(state.kept, static_cast<size_t>(capacity) * sizeof(PyObject *)));
        if (!grown) {
            PyErr_NoMemory();
            return -1;
        }
        state.kept = grown;
        state.kept_capacity = capacity;
    }
    state.kept[state.nkept++] = Py_NewRef(module);
    Py_XSETREF(state.module, Py_NewRef(module));
    Py_XSETREF(state.ns, Py_NewRef(ns));
    return 0;
}

// The import spec the host bound, or the one importlib derives for a module without one.
Ref import_spec(PyObject *module, PyObject *ns)
{
    PyObject *bound;
    if (PyDict_GetItemRef(ns, strings.dunder_spec, &bound) < 0)
        return Ref();
    if (bound && bound != Py_None)
        return Ref(bound);
    Py_XDECREF(bound);
    Ref bootstrap(PyImport_ImportModule("importlib._bootstrap"));
    if (!bootstrap)
        return Ref();
    Ref derive(PyObject_GetAttrString(bootstrap.get(), "_spec_from_module"));
    if (!derive)
        return Ref();
    return Ref(PyObject_CallOneArg(derive.get(), module));
}

// Line 1 of the module: `__spec__.<attr> = value`, with `__spec__` read as a module-level name.
int set_spec_attr(State &state, PyObject *attr, PyObject *value)
{
    Ref spec = read_global(state.ns, state.builtins, strings.dunder_spec);
    if (!spec) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", strings.dunder_spec);
        return -1;
    }
    return PyObject_SetAttr(spec.get(), attr, value);
}

int standard_steps(const ModuleSpec &spec, Body &body)
{
    State &state = body.state();
    PyObject *ns = body.ns();

    PyObject *name;
    if (PyDict_GetItemRef(ns, strings.dunder_name, &name) < 0)
        return body.fail();
    Ref name_ref(name);
    if (name && PyUnicode_Check(name)) {
        Py_ssize_t dot = PyUnicode_FindChar(name, '.', 0, PyUnicode_GET_LENGTH(name), -1);
        if (dot == -2)
            return body.fail();
        if (dot >= 0 && body.bind(strings.dunder_package, PyUnicode_Substring(name, 0, dot)) < 0)
            return body.fail();
    }

    int has_builtins = PyDict_Contains(ns, strings.dunder_builtins);
    if (has_builtins < 0)
        return body.fail();
    if (!has_builtins && body.bind(strings.dunder_builtins, Py_NewRef(state.builtins)) < 0)
        return body.fail();

    if (body.bind(strings.dunder_spec, import_spec(body.module(), ns)) < 0)
        return body.fail();
    if (body.bind(strings.dunder_doc, Py_NewRef(spec.doc())) < 0)
        return body.fail();
    if (body.bind(strings.dunder_file, Py_NewRef(state.source_path)) < 0)
        return body.fail();

    body.at_line(1);
    if (set_spec_attr(state, strings.origin, state.source_path) < 0)
        return body.fail();
    if (set_spec_attr(state, strings.has_location, Py_True) < 0)
        return body.fail();

    if (body.bind(strings.dunder_cached, Py_NewRef(Py_None)) < 0)
        return body.fail();
    return 0;
}

}  // namespace

Strings strings;

int Body::bind(PyObject *name, PyObject *value)
{
    if (!value)
        return -1;
    int rc = PyDict_SetItem(ns_, name, value);
    Py_DECREF(value);
    return rc;
}

int once(PyObject **slot, PyObject *value)
{
    if (!value)
        return -1;
    if (nonce == kMaxOnce) {
        Py_DECREF(value);
        PyErr_SetString(PyExc_SystemError, "too many one-time objects");
        return -1;
    }
    *slot = value;
    once_slots[nonce++] = slot;
    return 0;
}

int Body::fail()
{
    if (in_frame_) {
        PyObject *exc = PyErr_GetRaisedException();
        if (!frame_obj_) {
            frame_obj_.reset((PyObject *)PyFrame_New(PyThreadState_Get(),
                                                     (PyCodeObject *)state_.body_code, ns_, ns_));
            if (!frame_obj_)
                PyErr_Clear();
        }
        PyErr_SetRaisedException(exc);
        if (frame_obj_)
            add_entry((PyFrameObject *)frame_obj_.get(), *spec_.body_code, line_);
    }
    in_frame_ = false;

    // Before the frame's names exist (a first preparation that failed) the host's own
    // clean-up takes the module out of sys.modules.
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *name = nullptr;
    if (strings.dunder_name && PyDict_GetItemRef(ns_, strings.dunder_name, &name) > 0) {
        if (PyObject_DelItem(PyImport_GetModuleDict(), name) < 0)
            PyErr_Clear();
        Py_DECREF(name);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    return -1;
}

Ref read_global(PyObject *ns, PyObject *builtins, PyObject *name)
{
    PyObject *value;
    if (PyDict_GetItemRef(ns, name, &value) != 0)
        return Ref(value);
    PyDict_GetItemRef(builtins, name, &value);
    return Ref(value);
}

int exec_module(const ModuleSpec &spec, PyObject *module)
{
    State &state = *spec.state;
    // Everything the module holds lives in the main interpreter. Owning it by whichever
    // interpreter came first would let a subinterpreter take it and, once that one is
    // gone, hand its dead objects to the next interpreter allocated at the same address.
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_Format(PyExc_ImportError,
                     "module %s can only be loaded in the main interpreter",
                     spec.short_name);
        return 1;
    }
    PyObject *ns = PyModule_GetDict(module);
    if (!ns)
        return 1;
    Body body(spec, state, module, ns);
    if (keep_and_record(state, module, ns) < 0)
        return body.fail(), 1;
    if (!state.prepared && prepare(spec, state) < 0)
        return body.fail(), 1;
    if (standard_steps(spec, body) < 0 || spec.statements(body) < 0)
        return 1;
    return 0;
}

PyObject *source_path_for(const void *addr, const char *short_name)
{
    Dl_info info;
    if (!dladdr(addr, &info) || !info.dli_fname) {
        PyErr_SetString(PyExc_ImportError, "cannot find the path of the module's library");
        return nullptr;
    }
    size_t len = strlen(info.dli_fname);
    char *path = (char *)PyMem_Malloc(len + 1);
    if (!path)
        return PyErr_NoMemory();
    // dirname may modify its argument and return a pointer into it, so it works on a copy that is
    // freed only after decoding. A library at "lib/pkg/x.so" with short name "_sealmark" gives
    // "lib/pkg/_sealmark.py"; nothing checks that this file exists.
    memcpy(path, info.dli_fname, len + 1);
    PyObject *dir = PyUnicode_DecodeFSDefault(dirname(path));
    PyMem_Free(path);
    if (!dir)
        return nullptr;
    PyObject *result = PyUnicode_FromFormat("%U/%s.py", dir, short_name);
    Py_DECREF(dir);
    return result;
}

}  // namespace frame
