// The name reads and the call count for one interpreter release: compiled once for each
// release whose headers the build was given (VELLORA_LAYOUT names the release, and the copy's
// namespace), each against those headers alone, with Py_BUILD_CORE. The keys table, the
// interpreter's keys-version counter and the thread's recursion budget have no public API, so
// their layout comes from the internal headers. Nothing here calls an unexported function; the
// probe and the version numbering repeat what dictobject.c does, and a method is loaded by the
// interpreter's own exported _PyObject_GetMethod, whose signature these headers declare.
//
// An entry serves only the release of its headers (Py_Version equal to PY_VERSION_HEX:
// maintenance release, level and serial), and only once that interpreter's debug-offsets block
// also reports the runtime, interpreter and thread state sizes of these headers (a
// same-numbered interpreter whose states differ in size, from other configure options, is not
// taken for it). A free-threaded build has no entry: its keys tables are read under locks.
#include "globals.h"

#include <string.h>

#if PY_VERSION_HEX >= 0x030E0000
#include <internal/pycore_interp_structs.h>
#else
#include <internal/pycore_interp.h>
#endif
#include <internal/pycore_ceval.h>
#include <internal/pycore_dict.h>
#include <internal/pycore_runtime.h>

#ifndef VELLORA_LAYOUT
#error "VELLORA_LAYOUT names the release these headers are of"
#endif

namespace clipgate::layouts {

namespace VELLORA_LAYOUT {

namespace {

#ifdef Py_DEBUG
constexpr char kNote[] = "vellora-layout " PY_VERSION "d;";
#else
constexpr char kNote[] = "vellora-layout " PY_VERSION ";";
#endif

constexpr uint32_t kUnfilled = 0xFFFFFFFFu;  // a fresh record's version
constexpr int kPerturbShift = 5;             // as dictobject.c probes

bool runtime_matches_build()
{
    // Read only once the release is known to be this one: the block leads _PyRuntime.
    const _Py_DebugOffsets &offsets = _PyRuntime.debug_offsets;
    return memcmp(offsets.cookie, _Py_Debug_Cookie, sizeof(offsets.cookie)) == 0 &&
           offsets.version == PY_VERSION_HEX && offsets.free_threaded == 0 &&
           offsets.runtime_state.size == sizeof(_PyRuntimeState) &&
           offsets.interpreter_state.size == sizeof(PyInterpreterState) &&
           offsets.thread_state.size == sizeof(PyThreadState);
}

inline Py_ssize_t index_at(const PyDictKeysObject *keys, size_t slot)
{
    switch (keys->dk_log2_index_bytes - keys->dk_log2_size) {
    case 0:
        return reinterpret_cast<const int8_t *>(keys->dk_indices)[slot];
    case 1:
        return reinterpret_cast<const int16_t *>(keys->dk_indices)[slot];
    case 2:
        return reinterpret_cast<const int32_t *>(keys->dk_indices)[slot];
    default:
        return reinterpret_cast<const int64_t *>(keys->dk_indices)[slot];
    }
}

inline Py_hash_t cached_hash(PyObject *str) { return reinterpret_cast<PyASCIIObject *>(str)->hash; }

inline bool same_text(PyObject *a, PyObject *b)
{
    Py_ssize_t length = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != length)
        return false;
    int kind = PyUnicode_KIND(a);
    return PyUnicode_KIND(b) == kind &&
           memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(length) * kind) == 0;
}

// Entry index of the exact str `name` in a str-only keys table, or DKIX_EMPTY. Every key of
// such a table is an exact str with its hash stored, so this allocates nothing and runs no
// other code.
Py_ssize_t probe(PyDictKeysObject *keys, PyObject *name)
{
    Py_hash_t hash = cached_hash(name);
    if (hash == -1)
        hash = PyObject_Hash(name);  // an exact str: computed and stored, cannot fail
    const PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
    const size_t mask = (static_cast<size_t>(1) << keys->dk_log2_size) - 1;
    size_t perturb = static_cast<size_t>(hash);
    size_t slot = static_cast<size_t>(hash) & mask;
    for (;;) {
        Py_ssize_t ix = index_at(keys, slot);
        if (ix >= 0) {
            PyObject *key = entries[ix].me_key;
            if (key == name || (key && cached_hash(key) == hash && same_text(key, name)))
                return ix;
        } else if (ix == DKIX_EMPTY) {
            return DKIX_EMPTY;
        }
        perturb >>= kPerturbShift;
        slot = mask & (slot * 5 + perturb + 1);
    }
}

inline PyObject *entry_value(PyDictKeysObject *keys, Py_ssize_t ix)
{
    return ix >= 0 ? DK_UNICODE_ENTRIES(keys)[ix].me_value : nullptr;
}

// The keys table's version, numbered from the interpreter's counter when it has none yet,
// exactly as the interpreter numbers its own: 0 once the counter is used up.
uint32_t keys_version(PyInterpreterState *interp, PyDictKeysObject *keys)
{
    uint32_t version = keys->dk_version;
    if (version != 0)
        return version;
    version = interp->dict_state.next_keys_version;
    if (version == 0)
        return 0;
    interp->dict_state.next_keys_version = version + 1;
    keys->dk_version = version;
    return version;
}

inline size_t value_offset(PyDictKeysObject *keys, Py_ssize_t ix)
{
    return static_cast<size_t>(reinterpret_cast<const char *>(&DK_UNICODE_ENTRIES(keys)[ix].me_value) -
                               reinterpret_cast<const char *>(keys));
}

// The value bound to `name` in a str-only keys table, the record filled for it; borrowed or
// NULL. Allocates nothing, runs no other code, raises nothing.
PyObject *namespace_read(PyInterpreterState *interp, PyDictKeysObject *keys, PyObject *name,
                         CacheRecord *record)
{
    Py_ssize_t ix = probe(keys, name);
    uint32_t version = keys_version(interp, keys);
    // No unique version to key the record by (the counter ran out, or handed out the value
    // that every unfilled record holds): the record is left alone.
    if (version != 0 && version != kUnfilled) {
        record->keys_version = version;
        record->value_offset = ix >= 0 ? value_offset(keys, ix) : 0;
    }
    return entry_value(keys, ix);
}

// A read that the record did not answer: kept out of the reader, so that it stays short.
PyObject *refill(PyObject *ns, PyObject *builtins, PyObject *name, CacheRecord *record)
{
    // A split table has kind DICT_KEYS_SPLIT; a general one may hold keys whose equality
    // runs code. Both go through the host's own lookup, which the record plays no part in.
    PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(ns)->ma_keys;
    if (keys->dk_kind != DICT_KEYS_UNICODE)
        return lookup_module_global_public(ns, builtins, name);
    PyObject *value = namespace_read(PyInterpreterState_Get(), keys, name, record);
    return value ? value : dict_read(builtins, name);
}

PyObject *str_only_item(PyObject *dict, PyObject *key)
{
    // A split table's values live apart from it; it takes the caller's general lookup.
    PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(dict)->ma_keys;
    if (keys->dk_kind != DICT_KEYS_UNICODE)
        return kNotProbed;
    // A table of a few entries is first searched for the very key object, which the dicts
    // that one statement fills share (a removed entry's key is NULL): no hashing, no probe.
    constexpr Py_ssize_t kScanned = 4;
    if (keys->dk_nentries <= kScanned) {
        const PyDictUnicodeEntry *entries = DK_UNICODE_ENTRIES(keys);
        for (Py_ssize_t i = 0; i < keys->dk_nentries; i++)
            if (entries[i].me_key == key)
                return entries[i].me_value;
    }
    return entry_value(keys, probe(keys, key));
}

// The interpreter's check once a thread's Python recursion budget is spent: RecursionError,
// with 50 levels of headroom while that error is being raised. Where the interpreter would
// give up on a deeper overflow during that headroom, this raises too.
__attribute__((noinline)) int python_depth_exceeded(PyThreadState *tstate)
{
    if (tstate->recursion_headroom) {
        if (tstate->py_recursion_remaining >= -50)
            return 0;
    } else if (tstate->py_recursion_remaining > 0) {
        return 0;
    }
    tstate->recursion_headroom++;
    PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded");
    tstate->recursion_headroom--;
    return -1;
}

// The call of a module function's body, counted as the interpreter counts a Python frame's:
// the C stack first, then the Python budget; the body does not start when either is spent.
PyObject *run_call(PyThreadState *tstate, Body body, PyObject *const *args)
{
    if (_Py_EnterRecursiveCallTstate(tstate, ""))
        return nullptr;
    PyObject *result = nullptr;
    if (tstate->py_recursion_remaining-- > 0 || python_depth_exceeded(tstate) == 0)
        result = body(tstate, args);
    tstate->py_recursion_remaining++;
    _Py_LeaveRecursiveCallTstate(tstate);
    return result;
}

}  // namespace

// This release's entry of the table.
extern const Layout entry;
const Layout entry = {
    PY_VERSION_HEX,
    runtime_matches_build,
    offsetof(PyDictKeysObject, dk_version),
    refill,
    _PyObject_GetMethod,
    str_only_item,
    run_call,
    _PY_EVAL_EVENTS_MASK,
    offsetof(PyThreadState, eval_breaker),
    kNote,
};

}  // namespace VELLORA_LAYOUT

}  // namespace clipgate::layouts
