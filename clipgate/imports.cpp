#include "imports.h"

#include "state.h"

#include <iterator>

namespace clipgate {

namespace {

PyObject *import_func;  // builtins.__import__ as first seen; used for every later import

// Pointers to members, because the table is a compile-time constant while the strings in `k` are
// made at run time.
struct ImportStatement {
    int line;
    PyObject *Constants::*module;
    PyObject *Constants::*name;  // nullptr: a plain import, bound under the module's name
    int level;
};

// The import statements of clipgate/clipgate.py, at their lines.
constexpr ImportStatement kImports[] = {
    {16, &Constants::secrets, nullptr, 0},
    {17, &Constants::time, nullptr, 0},
    {18, &Constants::urllib_parse, &Constants::parse_qsl, 0},
    {20, &Constants::aiohttp, &Constants::web, 0},
    {21, &Constants::homeassistant_components_http_const, &Constants::KEY_AUTHENTICATED, 0},
    {22, &Constants::homeassistant_core, &Constants::HomeAssistant, 0},
    {24, &Constants::const_, &Constants::DOMAIN, 1},
};

constexpr int kStatements = std::size(kImports);
PyObject *fromlists[kStatements];  // None for a plain import, else (name,)
PyObject *levels[kStatements];

PyObject *call_import(PyObject *name, PyObject *globals, PyObject *locals, PyObject *fromlist,
                      PyObject *level)
{
    if (!import_func) {
        import_func = PyDict_GetItemWithError(state.builtins, k.dunder_import);
        if (!import_func) {
            if (!PyErr_Occurred())
                PyErr_SetString(PyExc_ImportError, "__import__ not found");
            return nullptr;
        }
        Py_INCREF(import_func);
    }
    PyObject *args[] = {name, globals, locals, fromlist, level};
    return PyObject_Vectorcall(import_func, args, 5, nullptr);
}

// The package a from-import's module belongs to: its __package__, else __spec__.parent.
Ref package_of(PyObject *module)
{
    Ref package(PyObject_GetAttr(module, frame::strings.dunder_package));
    if (package && PyUnicode_Check(package.get()))
        return package;
    PyErr_Clear();
    Ref spec(PyObject_GetAttr(module, frame::strings.dunder_spec));
    if (spec)
        package.reset(PyObject_GetAttr(spec.get(), k.parent));
    if (package && PyUnicode_Check(package.get()))
        return package;
    PyErr_Clear();
    return Ref();
}

// `name` of a submodule that the package has not bound as an attribute yet.
Ref import_submodule(PyObject *module, PyObject *name, PyObject *ns)
{
    Ref package = package_of(module);
    // An empty package would give a full name that starts with a dot.
    if (!package || PyUnicode_GET_LENGTH(package.get()) == 0)
        return Ref();
    Ref fullname(PyUnicode_FromFormat("%U.%U", package.get(), name));
    if (!fullname) {
        PyErr_Clear();
        return Ref();
    }
    // The full name is absolute, so it needs level 0, taken here from the first row: that row must
    // keep level 0. With an empty from-list the result is the top-level package, so it only shows
    // success; the submodule itself is fetched from sys.modules below.
    Ref imported(call_import(fullname.get(), ns, ns, k.empty_tuple, levels[0]));
    if (!imported) {
        PyErr_Clear();
        return Ref();
    }
    Ref value(PyObject_GetItem(PyImport_GetModuleDict(), fullname.get()));
    if (!value)
        PyErr_Clear();
    return value;
}

int cannot_import(PyObject *from, PyObject *name, bool is_module)
{
    Ref module_name(PyObject_GetAttr(from, frame::strings.dunder_name));
    if (!module_name) {
        PyErr_Clear();
        module_name.reset(PyUnicode_FromString("<unknown module name>"));
    }
    Ref location(is_module ? PyModule_GetFilenameObject(from) : nullptr);
    if (!location) {
        PyErr_Clear();
        location.reset(PyUnicode_FromString("unknown location"));
    }
    if (!module_name || !location)
        return -1;
    Ref message(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name,
                                     module_name.get(), location.get()));
    if (message)
        PyErr_SetObject(PyExc_ImportError, message.get());
    return -1;
}

// `from <from> import <name>`: the attribute, else the submodule of that name.
Ref import_name(PyObject *from, PyObject *name, PyObject *ns)
{
    bool is_module = PyModule_Check(from);
    Ref value(PyObject_GetAttr(from, name));
    // Only AttributeError leads on to the submodule; another exception from the attribute lookup
    // goes to the caller.
    if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
        return value;
    PyErr_Clear();
    if (is_module) {
        value = import_submodule(from, name, ns);
        if (value)
            return value;
        // The import attempt ran code that may have bound the attribute, even if it then failed.
        value.reset(PyObject_GetAttr(from, name));
        if (value || !PyErr_ExceptionMatches(PyExc_AttributeError))
            return value;
        PyErr_Clear();
    }
    cannot_import(from, name, is_module);
    return Ref();
}

}  // namespace

int prepare_imports()
{
    for (int i = 0; i < kStatements; i++) {
        const ImportStatement &statement = kImports[i];
        PyObject *fromlist =
            statement.name ? PyTuple_Pack(1, k.*statement.name) : Py_NewRef(Py_None);
        if (frame::once(&fromlists[i], fromlist) < 0 ||
            frame::once(&levels[i], PyLong_FromLong(statement.level)) < 0)
            return -1;
    }
    return 0;
}

int run_imports(frame::Body &body)
{
    PyObject *ns = body.ns();
    for (int i = 0; i < kStatements; i++) {
        const ImportStatement &statement = kImports[i];
        body.at_line(statement.line);
        PyObject *module_name = k.*statement.module;
        Ref result(call_import(module_name, ns, Py_None, fromlists[i], levels[i]));
        if (!result)
            return body.fail();
        if (!statement.name) {
            if (body.bind(module_name, std::move(result)) < 0)
                return body.fail();
            continue;
        }
        Ref value = import_name(result.get(), k.*statement.name, ns);
        if (!value || body.bind(k.*statement.name, std::move(value)) < 0)
            return body.fail();
    }
    return 0;
}

}  // namespace clipgate
