// mint(hass, user_id): purges expired tokens, stores a new one for the user, returns it.
// Lines 35 to 44 of clipgate/clipgate.py.
#include "calls.h"
#include "functions.h"
#include "state.h"

#include <iterator>

namespace clipgate {

namespace {

constexpr const char *kLocals[] = {"hass", "user_id", "store", "now", "stale", "token"};
constexpr frame::CodeSpec kCode = {"mint", 35, 44, 2, kLocals, std::size(kLocals),
                                   CO_OPTIMIZED | CO_NEWLOCALS | CO_FUTURE_ANNOTATIONS};
constexpr Annotation kAnnotations[] = {{"hass", "HomeAssistant"}, {"user_id", "str"},
                                       {"return", "dict"}};

PyObject *fail(int line) { return fail_at(mint_function, line); }

// `obj.setdefault(key, {})`
PyObject *setdefault_level(PyObject *obj, PyObject *key)
{
    Method setdefault(obj, k.setdefault);
    if (!setdefault)
        return nullptr;
    Ref fresh(PyDict_New());
    return fresh ? setdefault(key, fresh.get()) : nullptr;
}

// The interpreter's ValueError for an item with more than two values.
__attribute__((cold)) int too_many_values([[maybe_unused]] PyObject *item)
{
#if PY_VERSION_HEX >= 0x030E0000
    if (PyList_CheckExact(item) || PyTuple_CheckExact(item) || PyDict_CheckExact(item)) {
        Py_ssize_t size = PyDict_CheckExact(item) ? PyDict_GET_SIZE(item) : Py_SIZE(item);
        if (size > 2) {
            PyErr_Format(PyExc_ValueError, "too many values to unpack (expected 2, got %zd)",
                         size);
            return -1;
        }
    }
#endif
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    return -1;
}

// `a, b = item` for an item that is not an exact pair: by iteration, with the interpreter's
// messages.
int unpack_iterable(PyObject *item, Ref &first, Ref &second)
{
    if (!Py_TYPE(item)->tp_iter && !PySequence_Check(item)) {
        PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                     Py_TYPE(item)->tp_name);
        return -1;
    }
    Ref it(PyObject_GetIter(item));
    if (!it)
        return -1;
    Ref *slots[] = {&first, &second};
    for (int i = 0; i < 2; i++) {
        slots[i]->reset(PyIter_Next(it.get()));
        if (!*slots[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            return -1;
        }
    }
    Ref extra(PyIter_Next(it.get()));
    if (!extra)
        return PyErr_Occurred() ? -1 : 0;
    return too_many_values(item);
}

// `a, b = item`.
int unpack_pair(PyObject *item, Ref &first, Ref &second)
{
    if (PyTuple_CheckExact(item) && PyTuple_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyTuple_GET_ITEM(item, 0));
        second = Ref::borrow(PyTuple_GET_ITEM(item, 1));
        return 0;
    }
    if (PyList_CheckExact(item) && PyList_GET_SIZE(item) == 2) {
        first = Ref::borrow(PyList_GET_ITEM(item, 0));
        second = Ref::borrow(PyList_GET_ITEM(item, 1));
        return 0;
    }
    return unpack_iterable(item, first, second);
}

// `exp < now`, by its truth value: 1, 0 or -1. `exp` is borrowed.
int less_than(PyObject *exp, PyObject *now)
{
    // Exact floats compare the same way whoever asks; no other code can run.
    if (PyFloat_CheckExact(exp) && PyFloat_CheckExact(now))
        return PyFloat_AS_DOUBLE(exp) < PyFloat_AS_DOUBLE(now);
    Ref hold = Ref::borrow(exp);
    Ref result(PyObject_RichCompare(exp, now, Py_LT));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// `entry["exp"] < now`, by its truth value: 1, 0 or -1. Runs once per stored token, so the
// usual case stays in the caller's loop: an exact dict, whose subscription is its plain lookup
// (no __missing__), holding a float, compared with no reference taken, since nothing can run
// between the lookup and the comparison.
[[gnu::always_inline]] inline int is_expired(PyObject *entry, PyObject *now, bool float_now,
                                             double now_value)
{
    if (PyDict_CheckExact(entry)) {
        PyObject *exp = PyDict_GetItemWithError(entry, k.exp);
        if (!exp) {
            if (!PyErr_Occurred())
                PyErr_SetObject(PyExc_KeyError, k.exp);
            return -1;
        }
        if (float_now && PyFloat_CheckExact(exp))
            return PyFloat_AS_DOUBLE(exp) < now_value;
        return less_than(exp, now);
    }
    Ref exp(PyObject_GetItem(entry, k.exp));
    return exp ? less_than(exp.get(), now) : -1;
}

// Appends every token of an exact-dict store whose entry has expired. The store's own
// items() iterator would see the same entries; its checks for a store that changes while
// an entry's "exp" runs code are kept.
int collect_from_dict(PyThreadState *tstate, PyObject *store, PyObject *now, PyObject *stale)
{
    const Py_ssize_t used = PyDict_GET_SIZE(store);
    Py_ssize_t remaining = used, pos = 0;
    PyObject *key, *value;
    const bool float_now = PyFloat_CheckExact(now);
    const double now_value = float_now ? PyFloat_AS_DOUBLE(now) : 0.0;
    const StrOnlyRead read_exp = float_now ? str_only_reader() : nullptr;
    for (;;) {
        if (PyDict_GET_SIZE(store) != used) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
        if (!PyDict_Next(store, &pos, &key, &value))
            return 0;
        if (remaining-- == 0) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
            return -1;
        }
        // An entry as mint stores it: its "exp" read and compared without running any code,
        // so the store keeps the token and the entry alive and neither needs holding.
        PyObject *exp = read_exp && PyDict_CheckExact(value) ? read_exp(value, k.exp) : nullptr;
        if (exp && exp != kNotProbed && PyFloat_CheckExact(exp)) {
            if (PyFloat_AS_DOUBLE(exp) < now_value && PyList_Append(stale, key) < 0)
                return -1;
        } else {
            Ref token = Ref::borrow(key), entry = Ref::borrow(value);
            int expired = is_expired(entry.get(), now, float_now, now_value);
            if (expired < 0 || (expired && PyList_Append(stale, token.get()) < 0))
                return -1;
        }
        if (loop_back_edge(tstate) < 0)
            return -1;
    }
}

int collect_generic(PyThreadState *tstate, PyObject *store, PyObject *now, PyObject *stale)
{
    Ref items(call_method(store, k.items));
    if (!items)
        return -1;
    Ref it(PyObject_GetIter(items.get()));
    if (!it)
        return -1;
    const bool float_now = PyFloat_CheckExact(now);
    const double now_value = float_now ? PyFloat_AS_DOUBLE(now) : 0.0;
    for (;;) {
        Ref item(PyIter_Next(it.get()));
        if (!item)
            return PyErr_Occurred() ? -1 : 0;
        Ref token, entry;
        if (unpack_pair(item.get(), token, entry) < 0)
            return -1;
        int expired = is_expired(entry.get(), now, float_now, now_value);
        if (expired < 0 || (expired && PyList_Append(stale, token.get()) < 0))
            return -1;
        if (loop_back_edge(tstate) < 0)
            return -1;
    }
}

CacheRecord secrets_record, ttl_record;

// line 37: store = hass.data.setdefault(DOMAIN, {}).setdefault("media_tokens", {})
Ref find_store(PyObject *hass)
{
    Ref data(PyObject_GetAttr(hass, k.data));
    if (!data)
        return Ref();
    Method setdefault(data.get(), k.setdefault);
    if (!setdefault)
        return Ref();
    Ref level = domain_level([&](PyObject *domain, PyObject *fresh) { return setdefault(domain, fresh); });
    if (!level)
        return Ref();
    return Ref(setdefault_level(level.get(), k.media_tokens));
}

// lines 40 and 41: for stale in [t for t, e in store.items() if e["exp"] < now]:
//                      store.pop(stale)
// 0, or -1 with the failing line in `line`.
int purge_expired(PyThreadState *tstate, PyObject *store, PyObject *now, int *line)
{
    *line = 40;
    Ref stale(PyList_New(0));
    if (!stale)
        return -1;
    int rc = PyDict_CheckExact(store) ? collect_from_dict(tstate, store, now, stale.get())
                                      : collect_generic(tstate, store, now, stale.get());
    if (rc < 0)
        return -1;
    // The removed entry is dropped before the back edge, as the statement's value is, so
    // whatever its release sets off (a signal, an asynchronous exception) is taken at that
    // back edge, the last one included.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(stale.get()); i++) {
        Ref token = Ref::borrow(PyList_GET_ITEM(stale.get(), i));
        Ref removed(call_method(store, k.pop, token.get()));
        if (!removed) {
            *line = 41;
            return -1;
        }
        removed.reset();
        if (loop_back_edge(tstate) < 0)
            return -1;
    }
    return 0;
}

// lines 42 and 43: token = secrets.token_urlsafe(24)
//                  store[token] = {"user": user_id, "exp": now + TOKEN_TTL}
// The token, or empty with the failing line in `line`.
Ref store_new_token(PyObject *store, PyObject *user_id, PyObject *now, int *line)
{
    *line = 42;
    Ref secrets = read_name(k.secrets, secrets_record);
    if (!secrets)
        return Ref();
    Ref token(call_method(secrets.get(), k.token_urlsafe, k.token_bytes));
    if (!token)
        return Ref();

    *line = 43;
    Ref ttl = read_name(k.TOKEN_TTL, ttl_record);
    if (!ttl)
        return Ref();
    Ref exp(PyNumber_Add(now, ttl.get()));
    if (!exp)
        return Ref();
    Ref entry(PyDict_New());
    if (!entry || PyDict_SetItem(entry.get(), k.user, user_id) < 0 ||
        PyDict_SetItem(entry.get(), k.exp, exp.get()) < 0 ||
        PyObject_SetItem(store, token.get(), entry.get()) < 0)
        return Ref();
    return token;
}

// line 44: return {"token": token, "expires_in": TOKEN_TTL}
PyObject *result_for(PyObject *token)
{
    Ref result(PyDict_New());
    if (!result || PyDict_SetItem(result.get(), k.token, token) < 0)
        return nullptr;
    Ref ttl = read_name(k.TOKEN_TTL, ttl_record);
    if (!ttl || PyDict_SetItem(result.get(), k.expires_in, ttl.get()) < 0)
        return nullptr;
    return result.release();
}

PyObject *body(PyThreadState *tstate, PyObject *const *args)
{
    PyObject *hass = args[0], *user_id = args[1];

    Ref store = find_store(hass);
    if (!store)
        return fail(37);

    // line 38: now = time.time()
    Ref time_module = read_name(k.time, time_record);
    if (!time_module)
        return fail(38);
    Ref now(call_method(time_module.get(), k.time));
    if (!now)
        return fail(38);

    int line;
    if (purge_expired(tstate, store.get(), now.get(), &line) < 0)
        return fail(line);
    Ref token = store_new_token(store.get(), user_id, now.get(), &line);
    if (!token)
        return fail(line);
    PyObject *result = result_for(token.get());
    return result ? result : fail(44);
}

}  // namespace

const FunctionSpec mint_function = {&kCode, "签发新令牌（WS 命令调用），返回 {token, expires_in}。",
                                    kAnnotations, std::size(kAnnotations), body};

}  // namespace clipgate
