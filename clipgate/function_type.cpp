#include "function_type.h"

#include <stddef.h>

#include "../common/frame.h"
#include "../common/traceback.h"
#include "state.h"
#include "suggest.h"

namespace clipgate {

namespace {

constexpr int kMaxFunctions = 4;
constexpr int kMaxParams = 2;

// What prepare_function made for one spec.
struct Prepared {
    const FunctionSpec *spec;
    PyObject *code;
    PyObject *name;
    PyObject *doc;
    PyObject *annotations;  // the table each new function copies
    PyObject *params[kMaxParams];
};
Prepared prepared[kMaxFunctions];
int nprepared;

const Prepared *find(const FunctionSpec &spec)
{
    for (int i = 0; i < nprepared; i++)
        if (prepared[i].spec == &spec)
            return &prepared[i];
    return nullptr;
}

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec *spec;  // prep->spec, kept here for the call and for is_function
    const Prepared *prep;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *annotations;
    PyObject *globals;
    PyObject *dict;
    PyObject *weakrefs;
};
static_assert(offsetof(Function, vectorcall) == offsetof(FunctionHead, vectorcall) &&
              offsetof(Function, spec) == offsetof(FunctionHead, spec));

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists missing arguments.
PyObject *name_list(PyObject *const *names, int n)
{
    if (n == 1)
        return PyUnicode_FromFormat("'%U'", names[0]);
    if (n == 2)
        return PyUnicode_FromFormat("'%U' and '%U'", names[0], names[1]);
    Ref text(PyUnicode_FromString(""));
    for (int i = 0; i < n && text; i++) {
        const char *sep = i == 0 ? "" : i == n - 1 ? ", and " : ", ";
        text.reset(PyUnicode_FromFormat("%U%s'%U'", text.get(), sep, names[i]));
    }
    return text.release();
}

// The interpreter's TypeErrors for a bad call, out of the binding's way. Each gives -1.
__attribute__((cold)) int keywords_must_be_strings(const Function *f)
{
    PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
    return -1;
}

__attribute__((cold)) int unexpected_keyword(const Function *f, PyObject *key)
{
    const Prepared *prep = f->prep;
    PyObject *suggestion = suggest_keyword(prep->params, prep->spec->code->argcount, key);
    if (suggestion)
        PyErr_Format(PyExc_TypeError,
                     "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                     f->qualname, key, suggestion);
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
                     f->qualname, key);
    return -1;
}

__attribute__((cold)) int multiple_values(const Function *f, PyObject *key)
{
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
    return -1;
}

__attribute__((cold)) int too_many_positional(const Function *f, Py_ssize_t nargs)
{
    const int nparams = f->prep->spec->code->argcount;
    PyErr_Format(PyExc_TypeError, "%U() takes %d positional argument%s but %zd %s given",
                 f->qualname, nparams, nparams == 1 ? "" : "s", nargs,
                 nargs == 1 ? "was" : "were");
    return -1;
}

__attribute__((cold)) int missing_arguments(const Function *f, PyObject *const *bound)
{
    const Prepared *prep = f->prep;
    PyObject *missing[kMaxParams];
    int nmissing = 0;
    for (int j = 0; j < prep->spec->code->argcount; j++)
        if (!bound[j])
            missing[nmissing++] = prep->params[j];
    Ref names(name_list(missing, nmissing));
    if (names)
        PyErr_Format(PyExc_TypeError, "%U() missing %d required positional argument%s: %U",
                     f->qualname, nmissing, nmissing == 1 ? "" : "s", names.get());
    return -1;
}

// The parameter that keyword `key` names: its index, -1 for none, -2 when a comparison raised.
// The interned names match by identity; another str of the same text, by equality.
int parameter_for(const Prepared *prep, PyObject *key)
{
    const int nparams = prep->spec->code->argcount;
    for (int j = 0; j < nparams; j++)
        if (prep->params[j] == key)
            return j;
    for (int j = 0; j < nparams; j++) {
        int eq = PyObject_RichCompareBool(key, prep->params[j], Py_EQ);
        if (eq)
            return eq < 0 ? -2 : j;
    }
    return -1;
}

// Binds positional and keyword arguments the way the interpreter binds them for a function
// whose parameters are all positional-or-keyword without defaults, with its messages, in
// its order: keyword errors, then surplus positionals, then missing arguments.
int bind_arguments(Function *f, PyObject *const *args, size_t nargsf, PyObject *kwnames,
                   PyObject **out)
{
    const int nparams = f->prep->spec->code->argcount;
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    for (Py_ssize_t i = 0; i < nargs && i < nparams; i++)
        out[i] = args[i];

    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < nkw; i++) {
        PyObject *key = PyTuple_GET_ITEM(kwnames, i);
        if (!PyUnicode_Check(key))
            return keywords_must_be_strings(f);
        int slot = parameter_for(f->prep, key);
        if (slot == -2)
            return -1;
        if (slot < 0)
            return unexpected_keyword(f, key);
        if (out[slot])
            return multiple_values(f, key);
        out[slot] = args[nargs + i];
    }

    if (nargs > nparams)
        return too_many_positional(f, nargs);
    for (int j = 0; j < nparams; j++)
        if (!out[j])
            return missing_arguments(f, out);
    return 0;
}

// A call that passes keywords, or another number of arguments than the parameters.
__attribute__((noinline)) PyObject *bind_and_call(Function *f, PyObject *const *args,
                                                  size_t nargsf, PyObject *kwnames)
{
    PyObject *bound[kMaxParams] = {};
    if (bind_arguments(f, args, nargsf, kwnames, bound) < 0)
        return nullptr;
    return call_body(*f->spec, bound);
}

PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf,
                              PyObject *kwnames)
{
    Function *f = (Function *)self;
    const FunctionSpec &spec = *f->spec;
    // Every parameter given by position, as the module's callers give them: nothing to bind.
    if (!kwnames && PyVectorcall_NARGS(nargsf) == spec.code->argcount) [[likely]]
        return call_body(spec, args);
    return bind_and_call(f, args, nargsf, kwnames);
}

int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    Function *f = (Function *)self;
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->module);
    Py_VISIT(f->doc);
    Py_VISIT(f->annotations);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    return 0;
}

// As the interpreter clears its functions: the name and qualified name become the empty
// string (they may be str subclasses in a cycle, and every message and repr reads them), the
// rest goes, and each getter gives None for what went.
int function_clear(PyObject *self)
{
    Function *f = (Function *)self;
    Py_SETREF(f->name, Py_NewRef(k.empty_str));
    Py_SETREF(f->qualname, Py_NewRef(k.empty_str));
    Py_CLEAR(f->module);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->globals);
    Py_CLEAR(f->dict);
    return 0;
}

void function_dealloc(PyObject *self)
{
    Function *f = (Function *)self;
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (f->weakrefs)
        PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<function %U at %p>", ((Function *)self)->qualname, self);
}

// Looked up on a class, the function stays itself; on an instance it becomes a bound method.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *)
{
    if (!obj || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

// Pickled and copied by reference, as the interpreter does with functions.
PyObject *function_reduce(PyObject *self, PyObject *)
{
    return Py_NewRef(((Function *)self)->qualname);
}

int set_str(PyObject **slot, PyObject *value, const char *what)
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_SETREF(*slot, Py_NewRef(value));
    return 0;
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(((Function *)self)->name); }
int set_name(PyObject *self, PyObject *value, void *)
{
    return set_str(&((Function *)self)->name, value, "__name__");
}
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(((Function *)self)->qualname); }
int set_qualname(PyObject *self, PyObject *value, void *)
{
    return set_str(&((Function *)self)->qualname, value, "__qualname__");
}

PyObject *get_annotations(PyObject *self, void *)
{
    Function *f = (Function *)self;
    if (!f->annotations) {
        f->annotations = PyDict_New();
        if (!f->annotations)
            return nullptr;
    }
    return Py_NewRef(f->annotations);
}
int set_annotations(PyObject *self, PyObject *value, void *)
{
    Function *f = (Function *)self;
    if (value == Py_None)
        value = nullptr;
    if (value && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    Py_XSETREF(f->annotations, Py_XNewRef(value));
    return 0;
}

// The object in `slot`, or None once the function was cleared.
PyObject *or_none(PyObject *slot) { return Py_NewRef(slot ? slot : Py_None); }

// __module__ and __doc__ take any object; deleting one leaves None, as with functions.
PyObject *get_module(PyObject *self, void *) { return or_none(((Function *)self)->module); }
int set_module(PyObject *self, PyObject *value, void *)
{
    Py_SETREF(((Function *)self)->module, Py_NewRef(value ? value : Py_None));
    return 0;
}
PyObject *get_doc(PyObject *self, void *) { return or_none(((Function *)self)->doc); }
int set_doc(PyObject *self, PyObject *value, void *)
{
    Py_SETREF(((Function *)self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

PyObject *get_none(PyObject *, void *) { Py_RETURN_NONE; }
PyObject *get_empty_tuple(PyObject *, void *) { return Py_NewRef(k.empty_tuple); }
PyObject *get_globals(PyObject *self, void *) { return or_none(((Function *)self)->globals); }
PyObject *get_code(PyObject *self, void *) { return Py_NewRef(((Function *)self)->prep->code); }
PyObject *get_builtins(PyObject *, void *) { return Py_NewRef(state.builtins); }

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__defaults__", get_none, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_none, nullptr, nullptr, nullptr},
    {"__closure__", get_none, nullptr, nullptr, nullptr},
    {"__type_params__", get_empty_tuple, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__code__", get_code, nullptr, nullptr, nullptr},
    {"__builtins__", get_builtins, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030E0000
    {"__annotate__", get_none, nullptr, nullptr, nullptr},
#endif
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Function, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(Function, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(Function, weakrefs), Py_READONLY, nullptr},
    {nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, (void *)function_dealloc},
    {Py_tp_traverse, (void *)function_traverse},
    {Py_tp_clear, (void *)function_clear},
    {Py_tp_repr, (void *)function_repr},
    {Py_tp_call, (void *)PyVectorcall_Call},
    {Py_tp_descr_get, (void *)function_descr_get},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

PyType_Spec function_type_spec = {
    "clipgate.function",
    sizeof(Function),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
        Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

}  // namespace

PyTypeObject *function_type;

int prepare_function_type()
{
    return frame::once(&function_type, PyType_FromSpec(&function_type_spec));
}

int prepare_function(const FunctionSpec &spec)
{
    using frame::once;
    // A preparation that failed emptied its entry's objects but left the entry to its spec.
    Prepared *entry = const_cast<Prepared *>(find(spec));
    if (!entry) {
        if (nprepared == kMaxFunctions || spec.code->argcount > kMaxParams) {
            PyErr_SetString(PyExc_SystemError, "too many module functions");
            return -1;
        }
        entry = &prepared[nprepared++];
        entry->spec = &spec;
    }
    Prepared &p = *entry;
    if (once(&p.code, frame::make_code(*spec.code, state.source_path)) < 0 ||
        once(&p.name, PyUnicode_InternFromString(spec.code->name)) < 0 ||
        once(&p.doc, PyUnicode_FromString(spec.doc)) < 0 ||
        once(&p.annotations, PyDict_New()) < 0)
        return -1;
    for (int i = 0; i < spec.nannotations; i++) {
        Ref value(PyUnicode_FromString(spec.annotations[i].text));
        if (!value || PyDict_SetItemString(p.annotations, spec.annotations[i].name, value.get()) < 0)
            return -1;
    }
    for (int i = 0; i < spec.code->argcount; i++)
        if (once(&p.params[i], PyUnicode_InternFromString(spec.code->locals[i])) < 0)
            return -1;
    return 0;
}

PyObject *new_function(const FunctionSpec &spec, PyObject *globals, PyObject *module_name)
{
    const Prepared *prep = find(spec);
    Ref annotations(PyDict_Copy(prep->annotations));
    if (!annotations)
        return nullptr;
    Function *f = PyObject_GC_New(Function, function_type);
    if (!f)
        return nullptr;
    f->vectorcall = function_vectorcall;
    f->prep = prep;
    f->spec = &spec;
    f->name = Py_NewRef(prep->name);
    f->qualname = Py_NewRef(prep->name);
    f->module = Py_XNewRef(module_name ? module_name : Py_None);
    f->doc = Py_NewRef(prep->doc);
    f->annotations = annotations.release();
    f->globals = Py_NewRef(globals);
    f->dict = nullptr;
    f->weakrefs = nullptr;
    PyObject_GC_Track((PyObject *)f);
    return (PyObject *)f;
}

PyObject *function_name(const FunctionSpec &spec) { return find(spec)->name; }

PyObject *fail_at(const FunctionSpec &spec, int line)
{
    frame::add_function_entry(find(spec)->code, *spec.code, state.ns, line);
    return nullptr;
}

}  // namespace clipgate
