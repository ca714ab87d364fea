// check(hass, request): a live "mediaToken" admits the request; otherwise the host's own
// authentication decides. Reads the token store, never writes it. Lines 47 to 56 of
// clipgate/clipgate.py.
#include "calls.h"
#include "functions.h"
#include "state.h"

#include <iterator>

namespace clipgate {

namespace {

constexpr const char *kLocals[] = {"hass", "request", "token", "store", "entry"};
constexpr frame::CodeSpec kCode = {"check", 47, 56, 2, kLocals, std::size(kLocals),
                                   CO_OPTIMIZED | CO_NEWLOCALS | CO_FUTURE_ANNOTATIONS};
constexpr Annotation kAnnotations[] = {{"hass", "HomeAssistant"}, {"request", "web.Request"},
                                       {"return", "bool"}};

CacheRecord parse_query_record, query_param_record, key_authenticated_record;

PyObject *fail(int line) { return fail_at(check_function, line); }

// `obj.get(key, <default>)`; an exact dict's own get is taken directly.
PyObject *get_item(PyObject *obj, PyObject *key, PyObject *fallback)
{
    if (PyDict_CheckExact(obj)) {
        PyObject *value;
        int found = PyDict_GetItemRef(obj, key, &value);
        if (found < 0)
            return nullptr;
        return found ? value : Py_NewRef(fallback);
    }
    return fallback == Py_None ? call_method(obj, k.get, key) : call_method(obj, k.get, key, fallback);
}

// `obj.get(key, {})`, the default made afresh and never stored.
PyObject *get_level(PyObject *obj, PyObject *key)
{
    Ref fresh(PyDict_New());
    return fresh ? get_item(obj, key, fresh.get()) : nullptr;
}

// line 49: token = dict(parse_query(request.query_string)).get(QUERY_PARAM)
PyObject *presented_token(PyThreadState *tstate, PyObject *request)
{
    Ref parse_query = read_name(k.parse_query, parse_query_record);
    if (!parse_query)
        return nullptr;
    Ref query(PyObject_GetAttr(request, k.query_string));
    if (!query)
        return nullptr;
    // The module's own parse_query takes one positional argument: its body is called
    // directly, as binding that argument cannot fail.
    PyObject *query_arg = query.get();
    Ref pairs(is_function(parse_query.get(), parse_query_function)
                  ? call_body(tstate, parse_query_function, &query_arg)
                  : call(parse_query.get(), query_arg));
    if (!pairs)
        return nullptr;
    // As the built-in dict(...) takes its argument: a dict, a mapping, or pairs.
    Ref params(PyDict_New());
    if (!params)
        return nullptr;
    if (PyDict_CheckExact(pairs.get())) {
        if (PyDict_Merge(params.get(), pairs.get(), 1) < 0)
            return nullptr;
    } else {
        // An exact list or tuple has no `keys` (their types are immutable): pairs, as
        // parse_qsl returns them, need no attribute probe.
        int has_keys = PyList_CheckExact(pairs.get()) || PyTuple_CheckExact(pairs.get())
                           ? 0
                           : PyObject_HasAttrWithError(pairs.get(), k.keys);
        if (has_keys < 0)
            return nullptr;
        if ((has_keys ? PyDict_Merge(params.get(), pairs.get(), 1)
                      : PyDict_MergeFromSeq2(params.get(), pairs.get(), 1)) < 0)
            return nullptr;
    }
    Ref name = read_name(k.QUERY_PARAM, query_param_record);
    if (!name)
        return nullptr;
    PyObject *token;
    if (PyDict_GetItemRef(params.get(), name.get(), &token) < 0)
        return nullptr;
    return token ? token : Py_None;  // immortal: no reference to take
}

// line 51: store = hass.data.get(DOMAIN, {}).get("media_tokens", {})
Ref find_store(PyObject *hass)
{
    Ref data(PyObject_GetAttr(hass, k.data));
    if (!data)
        return Ref();
    Ref level;
    if (PyDict_CheckExact(data.get())) {
        // an exact dict's get is its own and cannot fail to be found
        level = domain_level([&](PyObject *domain, PyObject *fresh) {
            return get_item(data.get(), domain, fresh);
        });
    } else {
        Method get(data.get(), k.get);
        if (!get)
            return Ref();
        level = domain_level([&](PyObject *domain, PyObject *fresh) { return get(domain, fresh); });
    }
    if (!level)
        return Ref();
    return Ref(get_level(level.get(), k.media_tokens));
}

// line 53: entry and entry["exp"] > time.time(), by its truth value: 1, 0 or -1.
int entry_is_live(PyObject *entry)
{
    int present = truth(entry);
    if (present <= 0)
        return present;
    Ref exp(PyObject_GetItem(entry, k.exp));
    if (!exp)
        return -1;
    Ref time_module = read_name(k.time, time_record);
    if (!time_module)
        return -1;
    Ref now(call_method(time_module.get(), k.time));
    if (!now)
        return -1;
    if (PyFloat_CheckExact(exp.get()) && PyFloat_CheckExact(now.get()))
        return PyFloat_AS_DOUBLE(exp.get()) > PyFloat_AS_DOUBLE(now.get());
    Ref later(PyObject_RichCompare(exp.get(), now.get(), Py_GT));
    return later ? PyObject_IsTrue(later.get()) : -1;
}

// lines 51-53: whether the store holds a live entry for `token`. 1, 0 or -1 with its line.
int token_is_live(PyObject *hass, PyObject *token, int *line)
{
    *line = 51;
    Ref store = find_store(hass);
    if (!store)
        return -1;
    *line = 52;
    Ref entry(get_item(store.get(), token, Py_None));
    if (!entry)
        return -1;
    *line = 53;
    return entry_is_live(entry.get());
}

PyObject *body(PyThreadState *tstate, PyObject *const *args)
{
    PyObject *hass = args[0], *request = args[1];

    Ref token(presented_token(tstate, request));
    if (!token)
        return fail(49);

    int has_token = truth(token.get());
    if (has_token < 0)
        return fail(50);
    if (has_token) {
        int line;
        int live = token_is_live(hass, token.get(), &line);
        if (live < 0)
            return fail(line);
        if (live)
            Py_RETURN_TRUE;
    }

    // line 56: return bool(request.get(KEY_AUTHENTICATED))
    Method get(request, k.get);
    if (!get)
        return fail(56);
    Ref key = read_name(k.KEY_AUTHENTICATED, key_authenticated_record);
    if (!key)
        return fail(56);
    Ref flag(get(key.get()));
    if (!flag)
        return fail(56);
    int authenticated = truth(flag.get());
    if (authenticated < 0)
        return fail(56);
    return authenticated ? Py_True : Py_False;  // immortal
}

}  // namespace

const FunctionSpec check_function = {&kCode, "视图侧校验：mediaToken 查询参数，或标准鉴权已放行。",
                                     kAnnotations, std::size(kAnnotations), body};

}  // namespace clipgate
