// _vbench: native helpers of the benchmark, compiled by the harness at run time.
//
// - floor_check / floor_parse_query: the host operations that clipgate's check and
//   parse_query must make, and nothing else: no argument binding beyond METH_FASTCALL, no
//   module-level name reads (the names are bound once by setup()), no traceback provisions,
//   no bound-method objects. Exact dicts are read directly, as a correct native version may.
// - count_allocs: how many times the memory allocators are entered while a callable runs.
// - cg_*: callgrind client requests, so that one process can measure many code segments.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <valgrind/callgrind.h>

namespace {

PyObject *s_query_string, *s_replace, *s_question, *s_ampersand, *s_data, *s_get,
    *s_media_tokens, *s_exp, *s_time, *kw_keep_blank;
PyObject *parse_qsl, *time_module, *domain, *key_authenticated, *query_param;

// obj.get(key, fallback) as a new reference: an exact dict directly, anything else by a
// method call that makes no bound method.
PyObject *get_or(PyObject *obj, PyObject *key, PyObject *fallback)
{
    if (PyDict_CheckExact(obj)) {
        PyObject *value;
        int found = PyDict_GetItemRef(obj, key, &value);
        if (found < 0)
            return nullptr;
        return found ? value : Py_NewRef(fallback);
    }
    PyObject *args[] = {obj, key, fallback};
    return PyObject_VectorcallMethod(s_get, args, 3, nullptr);
}

PyObject *parse(PyObject *query)
{
    PyObject *rargs[] = {query, s_question, s_ampersand};
    PyObject *replaced = PyObject_VectorcallMethod(s_replace, rargs, 3, nullptr);
    if (!replaced)
        return nullptr;
    PyObject *pargs[] = {replaced, Py_True};
    PyObject *pairs = PyObject_Vectorcall(parse_qsl, pargs, 1, kw_keep_blank);
    Py_DECREF(replaced);
    return pairs;
}

PyObject *floor_parse_query(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 1) {
        PyErr_SetString(PyExc_TypeError, "floor_parse_query(query_string)");
        return nullptr;
    }
    return parse(args[0]);
}

// 1 when the store holds a live entry for token, 0 when not, -1 on error.
int live(PyObject *hass, PyObject *token)
{
    PyObject *data = PyObject_GetAttr(hass, s_data);
    if (!data)
        return -1;
    PyObject *fresh = PyDict_New();
    PyObject *level = fresh ? get_or(data, domain, fresh) : nullptr;
    Py_XDECREF(fresh);
    Py_DECREF(data);
    if (!level)
        return -1;
    fresh = PyDict_New();
    PyObject *store = fresh ? get_or(level, s_media_tokens, fresh) : nullptr;
    Py_XDECREF(fresh);
    Py_DECREF(level);
    if (!store)
        return -1;
    PyObject *entry = get_or(store, token, Py_None);
    Py_DECREF(store);
    if (!entry)
        return -1;
    int result = PyObject_IsTrue(entry);
    if (result > 0) {
        result = -1;
        PyObject *exp = PyObject_GetItem(entry, s_exp);
        PyObject *now = exp ? PyObject_VectorcallMethod(s_time, &time_module, 1, nullptr) : nullptr;
        if (now) {
            if (PyFloat_CheckExact(exp) && PyFloat_CheckExact(now))
                result = PyFloat_AS_DOUBLE(exp) > PyFloat_AS_DOUBLE(now);
            else
                result = PyObject_RichCompareBool(exp, now, Py_GT);
        }
        Py_XDECREF(now);
        Py_XDECREF(exp);
    }
    Py_DECREF(entry);
    return result;
}

PyObject *floor_check(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "floor_check(hass, request)");
        return nullptr;
    }
    PyObject *hass = args[0], *request = args[1];
    PyObject *query = PyObject_GetAttr(request, s_query_string);
    if (!query)
        return nullptr;
    PyObject *pairs = parse(query);
    Py_DECREF(query);
    if (!pairs)
        return nullptr;
    PyObject *params = PyDict_New();
    if (!params || PyDict_MergeFromSeq2(params, pairs, 1) < 0) {
        Py_XDECREF(params);
        Py_DECREF(pairs);
        return nullptr;
    }
    Py_DECREF(pairs);
    PyObject *token;
    int found = PyDict_GetItemRef(params, query_param, &token);
    Py_DECREF(params);
    if (found < 0)
        return nullptr;
    if (token) {
        int has = PyObject_IsTrue(token);
        int ok = has > 0 ? live(hass, token) : has;
        Py_DECREF(token);
        if (ok < 0)
            return nullptr;
        if (ok)
            Py_RETURN_TRUE;
    }
    PyObject *gargs[] = {request, key_authenticated};
    PyObject *flag = PyObject_VectorcallMethod(s_get, gargs, 2, nullptr);
    if (!flag)
        return nullptr;
    int authenticated = PyObject_IsTrue(flag);
    Py_DECREF(flag);
    if (authenticated < 0)
        return nullptr;
    return Py_NewRef(authenticated ? Py_True : Py_False);
}

// setup(parse_qsl, time_module, DOMAIN, KEY_AUTHENTICATED, QUERY_PARAM)
PyObject *setup(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 5) {
        PyErr_SetString(PyExc_TypeError, "setup() takes 5 arguments");
        return nullptr;
    }
    PyObject **slots[] = {&parse_qsl, &time_module, &domain, &key_authenticated, &query_param};
    for (int i = 0; i < 5; i++)
        Py_XSETREF(*slots[i], Py_NewRef(args[i]));
    Py_RETURN_NONE;
}

// Allocator hooks that only count, then forward to the allocators they replaced.
struct Hook {
    PyMemAllocatorEx orig;
    unsigned long long count;
};
Hook hooks[3];
constexpr PyMemAllocatorDomain kDomains[3] = {PYMEM_DOMAIN_RAW, PYMEM_DOMAIN_MEM,
                                              PYMEM_DOMAIN_OBJ};

void *hook_malloc(void *ctx, size_t size)
{
    Hook *h = (Hook *)ctx;
    h->count++;
    return h->orig.malloc(h->orig.ctx, size);
}
void *hook_calloc(void *ctx, size_t n, size_t size)
{
    Hook *h = (Hook *)ctx;
    h->count++;
    return h->orig.calloc(h->orig.ctx, n, size);
}
void *hook_realloc(void *ctx, void *ptr, size_t size)
{
    Hook *h = (Hook *)ctx;
    h->count++;
    return h->orig.realloc(h->orig.ctx, ptr, size);
}
void hook_free(void *ctx, void *ptr)
{
    Hook *h = (Hook *)ctx;
    h->orig.free(h->orig.ctx, ptr);
}

// count_allocs(callable, args, n) -> (raw, mem, obj): allocator entries (malloc, calloc,
// realloc) over n calls of callable(*args). Free lists that serve an object count nothing.
PyObject *count_allocs(PyObject *, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 3 || !PyTuple_Check(args[1])) {
        PyErr_SetString(PyExc_TypeError, "count_allocs(callable, args: tuple, n)");
        return nullptr;
    }
    Py_ssize_t n = PyLong_AsSsize_t(args[2]);
    if (n < 0 && PyErr_Occurred())
        return nullptr;
    PyObject *callable = args[0];
    PyObject *const *cargs = &PyTuple_GET_ITEM(args[1], 0);
    Py_ssize_t ncargs = PyTuple_GET_SIZE(args[1]);
    for (int i = 0; i < 3; i++) {
        PyMem_GetAllocator(kDomains[i], &hooks[i].orig);
        hooks[i].count = 0;
        PyMemAllocatorEx hooked = {&hooks[i], hook_malloc, hook_calloc, hook_realloc, hook_free};
        PyMem_SetAllocator(kDomains[i], &hooked);
    }
    bool failed = false;
    for (Py_ssize_t i = 0; i < n && !failed; i++) {
        PyObject *result = PyObject_Vectorcall(callable, cargs, ncargs, nullptr);
        failed = !result;
        Py_XDECREF(result);
    }
    for (int i = 0; i < 3; i++)
        PyMem_SetAllocator(kDomains[i], &hooks[i].orig);
    if (failed)
        return nullptr;
    return Py_BuildValue("(KKK)", hooks[0].count, hooks[1].count, hooks[2].count);
}

PyObject *cg_start(PyObject *, PyObject *)
{
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}
PyObject *cg_zero(PyObject *, PyObject *)
{
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}
PyObject *cg_dump(PyObject *, PyObject *name)
{
    const char *text = PyUnicode_AsUTF8(name);
    if (!text)
        return nullptr;
    CALLGRIND_DUMP_STATS_AT(text);
    Py_RETURN_NONE;
}
PyObject *on_valgrind(PyObject *, PyObject *) { return PyBool_FromLong(RUNNING_ON_VALGRIND); }

PyMethodDef methods[] = {
    {"setup", (PyCFunction)(void (*)())setup, METH_FASTCALL, nullptr},
    {"floor_check", (PyCFunction)(void (*)())floor_check, METH_FASTCALL, nullptr},
    {"floor_parse_query", (PyCFunction)(void (*)())floor_parse_query, METH_FASTCALL, nullptr},
    {"count_allocs", (PyCFunction)(void (*)())count_allocs, METH_FASTCALL, nullptr},
    {"cg_start", cg_start, METH_NOARGS, nullptr},
    {"cg_zero", cg_zero, METH_NOARGS, nullptr},
    {"cg_dump", cg_dump, METH_O, nullptr},
    {"on_valgrind", on_valgrind, METH_NOARGS, nullptr},
    {nullptr},
};

PyModuleDef def = {PyModuleDef_HEAD_INIT, "_vbench", nullptr, -1, methods};

}  // namespace

PyMODINIT_FUNC PyInit__vbench()
{
    PyObject **strings[] = {&s_query_string, &s_replace, &s_question, &s_ampersand, &s_data,
                            &s_get, &s_media_tokens, &s_exp, &s_time};
    const char *texts[] = {"query_string", "replace", "?", "&", "data",
                           "get", "media_tokens", "exp", "time"};
    for (int i = 0; i < 9; i++)
        if (!(*strings[i] = PyUnicode_InternFromString(texts[i])))
            return nullptr;
    // interned, as a compiled keyword name is: parse_qsl matches it by identity
    PyObject *keep_blank = PyUnicode_InternFromString("keep_blank_values");
    if (!keep_blank || !(kw_keep_blank = PyTuple_Pack(1, keep_blank)))
        return nullptr;
    return PyModule_Create(&def);
}
