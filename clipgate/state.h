// What clipgate's parts share: the frame's state, the module's constants, the records of the
// names that more than one function reads, and the name read itself.
#pragma once
#include <Python.h>

#include "../common/frame.h"
#include "../common/ref.h"
#include "../common/strings.h"
#include "globals.h"

namespace clipgate {

extern frame::State state;

// The module's strings (the frame's dunder names are frame::strings), by the rule of
// common/strings.h.
#define CLIPGATE_STRINGS(X)                                                                    \
    X(annotations, "annotations") X(dunder_import, "__import__") X(secrets, "secrets")         \
    X(time, "time") X(urllib_parse, "urllib.parse") X(parse_qsl, "parse_qsl")                  \
    X(aiohttp, "aiohttp") X(web, "web")                                                        \
    X(homeassistant_components_http_const, "homeassistant.components.http.const")             \
    X(KEY_AUTHENTICATED, "KEY_AUTHENTICATED") X(homeassistant_core, "homeassistant.core")      \
    X(HomeAssistant, "HomeAssistant") X(const_, "const") X(DOMAIN, "DOMAIN")                   \
    X(TOKEN_TTL, "TOKEN_TTL") X(QUERY_PARAM, "QUERY_PARAM") X(mediaToken, "mediaToken")        \
    X(parse_query, "parse_query") X(mint, "mint") X(check, "check") X(replace, "replace")      \
    X(question_mark, "?") X(ampersand, "&") X(keep_blank_values, "keep_blank_values")          \
    X(data, "data") X(setdefault, "setdefault") X(media_tokens, "media_tokens")                \
    X(items, "items") X(exp, "exp") X(pop, "pop") X(token_urlsafe, "token_urlsafe")            \
    X(user, "user") X(token, "token") X(expires_in, "expires_in")                              \
    X(query_string, "query_string") X(get, "get") X(parent, "parent") X(keys, "keys")

struct Constants {
    CLIPGATE_STRINGS(VELLORA_STRING_FIELD)
    PyObject *ttl;                 // 43200, TOKEN_TTL's value
    PyObject *token_bytes;         // 24, the random bytes of a token
    PyObject *keep_blank_kwnames;  // ("keep_blank_values",)
    PyObject *empty_tuple;
    PyObject *empty_str;
};
extern Constants k;

// Records of the names that both mint and check read.
extern CacheRecord domain_record, time_record;

// Once per process, as one-time objects. 0 or -1.
int make_constants();

// NameError "name '%U' is not defined" for `name`; always empty.
Ref name_error(PyObject *name);

// A module-level name as a function reads it: the module namespace, then the builtins. Owned,
// so that whatever the caller then runs cannot free it under the caller; empty with NameError
// (or the lookup's own error) set.
inline Ref read_name(PyObject *name, CacheRecord &record)
{
    PyObject *value = cached_global(state.ns, record);
    if (!value) [[unlikely]] {
        value = lookup_module_global(state.ns, state.builtins, name, &record);
        if (!value)
            return PyErr_Occurred() ? Ref() : name_error(name);
    }
    return Ref(Py_NewRef(value));
}

// The token store's first level as lines 37 and 51 reach it: `lookup(DOMAIN, {})`, with
// DOMAIN read at that moment and the default a new dict. `lookup` gives a new reference.
template <typename Lookup>
Ref domain_level(Lookup lookup)
{
    Ref domain = read_name(k.DOMAIN, domain_record);
    if (!domain)
        return Ref();
    Ref fresh(PyDict_New());
    if (!fresh)
        return Ref();
    return Ref(lookup(domain.get(), fresh.get()));
}

}  // namespace clipgate
