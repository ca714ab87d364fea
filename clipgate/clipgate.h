// What the parts of clipgate share: the frame's state, the module's constants and the
// helpers its functions use to read names and to fail like Python code.
#pragma once
#include <Python.h>

#include "../common/frame.h"
#include "../common/ref.h"
#include "globals.h"

namespace clipgate {

extern frame::State state;

// Interned strings and other constants, made once per process.
#define CLIPGATE_STRINGS(X)                                                                    \
    X(annotations, "annotations") X(import_, "__import__") X(secrets, "secrets")               \
    X(time, "time") X(urllib_parse, "urllib.parse") X(parse_qsl, "parse_qsl")                  \
    X(aiohttp, "aiohttp") X(web, "web") X(http_const, "homeassistant.components.http.const")   \
    X(KEY_AUTHENTICATED, "KEY_AUTHENTICATED") X(ha_core, "homeassistant.core")                 \
    X(HomeAssistant, "HomeAssistant") X(const_, "const") X(DOMAIN, "DOMAIN")                   \
    X(TOKEN_TTL, "TOKEN_TTL") X(QUERY_PARAM, "QUERY_PARAM") X(mediaToken, "mediaToken")        \
    X(parse_query, "parse_query") X(mint, "mint") X(check, "check") X(replace, "replace")      \
    X(question, "?") X(ampersand, "&") X(keep_blank_values, "keep_blank_values")               \
    X(data, "data") X(setdefault, "setdefault") X(media_tokens, "media_tokens")                \
    X(items, "items") X(exp, "exp") X(pop, "pop") X(token_urlsafe, "token_urlsafe")            \
    X(user, "user") X(token, "token") X(expires_in, "expires_in") X(query_string, "query_string") \
    X(get, "get") X(package_, "__package__") X(spec_, "__spec__") X(parent, "parent")          \
    X(name_, "__name__") X(keys, "keys")

struct Constants {
#define CLIPGATE_DECLARE(field, text) PyObject *field;
    CLIPGATE_STRINGS(CLIPGATE_DECLARE)
#undef CLIPGATE_DECLARE
    PyObject *ttl;               // 43200
    PyObject *twenty_four;       // token_urlsafe's byte count
    PyObject *keep_blank_kwnames;  // ("keep_blank_values",)
    PyObject *empty_tuple;
    PyObject *empty_str;
};
extern Constants k;

// Records of the names that both mint and check read.
extern CacheRecord domain_record, time_record;

int make_constants();

// A module-level name as a function reads it: borrowed, or NULL with NameError (or the
// lookup's own error) set.
inline PyObject *read_name(PyObject *name, CacheRecord &record)
{
    PyObject *value =
        lookup_module_global(PyThreadState_Get(), state.ns, state.builtins, name, &record);
    if (!value && !PyErr_Occurred())
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return value;
}

// Calls `callable` with positional arguments only.
inline PyObject *call(PyObject *callable) { return PyObject_CallNoArgs(callable); }
inline PyObject *call(PyObject *callable, PyObject *a) { return PyObject_CallOneArg(callable, a); }
inline PyObject *call(PyObject *callable, PyObject *a, PyObject *b)
{
    PyObject *args[] = {a, b};
    return PyObject_Vectorcall(callable, args, 2, nullptr);
}

// `obj.<method>(args...)`: the attribute looked up at the moment of the call, then called;
// a method found on the type is called without making a bound method first.
template <typename... Args>
PyObject *call_method(PyObject *obj, PyObject *method, Args... args)
{
    PyObject *call_args[] = {obj, args...};
    return PyObject_VectorcallMethod(method, call_args, 1 + sizeof...(args), nullptr);
}

}  // namespace clipgate
