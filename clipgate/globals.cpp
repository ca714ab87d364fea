// Module-level name reads over the namespace's keys table, and the loop back-edge check.
//
// The only source built with Py_BUILD_CORE: the keys table, the interpreter's keys-version
// counter and the thread's eval breaker have no public API, so their layout comes from the
// internal headers of the interpreter this build is for. Nothing here calls an unexported
// function; the probe and the version numbering repeat what dictobject.c does.
//
// Which interpreter may be read that way is decided once, at import. Verified: exactly the
// release these headers come from (Py_Version == PY_VERSION_HEX: maintenance release, level
// and serial included), whose debug-offsets block also reports the runtime, interpreter and
// thread state sizes of these headers (a same-numbered interpreter whose states differ in size,
// from other configure options, is not taken for it). Other releases of a series may share
// the layout, but none is listed as verified. Anything else (another release, a free-threaded
// build, other sizes) reads through the public dict API on every call and neither reads nor
// writes interpreter internals. For 3.14 the exact match is also what places the counter by
// the running maintenance release: it is where this release's headers put it.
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

namespace clipgate {

namespace {

constexpr uint32_t kUnfilled = 0xFFFFFFFFu;  // a fresh record's version
constexpr int kPerturbShift = 5;             // as dictobject.c probes

bool layout_verified;

}  // namespace

uintptr_t back_edge_events;

namespace {

#ifndef Py_GIL_DISABLED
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
#endif

// The value under `name` in a dict of any kind, borrowed; NULL with or without an error.
PyObject *dict_read(PyObject *dict, PyObject *name)
{
    PyObject *value;
    if (PyDict_GetItemRef(dict, name, &value) <= 0)
        return nullptr;
    Py_DECREF(value);  // the dict still holds it, and no code ran since the lookup
    return value;
}

__attribute__((noinline)) PyObject *plain_read(PyObject *ns, PyObject *builtins, PyObject *name)
{
    PyObject *value = dict_read(ns, name);
    if (value || PyErr_Occurred())
        return value;
    return dict_read(builtins, name);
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

// The value bound to `name` in a str-only keys table, through the record; borrowed or NULL.
// Allocates nothing, runs no other code, raises nothing.
PyObject *namespace_read(PyThreadState *tstate, PyDictKeysObject *keys, PyObject *name,
                         CacheRecord *record)
{
    uint32_t version = keys_version(tstate->interp, keys);
    if (version == 0 || version == kUnfilled) {
        // No unique version to key the record by: the counter ran out, or handed out the
        // value that every unfilled record holds.
        return entry_value(keys, probe(keys, name));
    }
    if (version != record->keys_version) {
        record->keys_version = version;
        record->index = probe(keys, name);
    }
    if (record->index < 0)
        return nullptr;
    PyObject *value = entry_value(keys, record->index);
    if (value)
        return value;
    // The name was removed from its entry while the version stayed: look again.
    record->index = probe(keys, name);
    return entry_value(keys, record->index);
}

// Everything but a read through a valid record: kept out of line, so that read stays short.
__attribute__((noinline)) PyObject *refill_read(PyThreadState *tstate, PyDictKeysObject *keys,
                                                PyObject *builtins, PyObject *name,
                                                CacheRecord *record)
{
    PyObject *value = namespace_read(tstate, keys, name, record);
    return value ? value : dict_read(builtins, name);
}

}  // namespace

int globals_prepare()
{
#ifdef Py_GIL_DISABLED
    layout_verified = false;  // keys tables there are read under per-object locks
#else
    layout_verified = Py_Version == PY_VERSION_HEX && runtime_matches_build();
    back_edge_events = layout_verified ? _PY_EVAL_EVENTS_MASK : 0;
#endif
    return 0;
}

PyObject *lookup_module_global(PyThreadState *tstate, PyObject *ns, PyObject *builtins,
                               PyObject *name, CacheRecord *record)
{
    if (!layout_verified)
        return plain_read(ns, builtins, name);
    // A split table has kind DICT_KEYS_SPLIT; a general one may hold keys whose equality
    // runs code. Both go through the host's own lookup, which the record plays no part in.
    PyDictKeysObject *keys = reinterpret_cast<PyDictObject *>(ns)->ma_keys;
    if (keys->dk_kind != DICT_KEYS_UNICODE)
        return plain_read(ns, builtins, name);
    // The record is never filled with 0 or kUnfilled, so equal versions other than
    // kUnfilled mean the table is the one the record was filled from.
    uint32_t version = keys->dk_version;
    Py_ssize_t ix = record->index;
    if (version == record->keys_version && version != kUnfilled && ix >= 0) {
        PyObject *value = DK_UNICODE_ENTRIES(keys)[ix].me_value;
        if (value)
            return value;
    }
    return refill_read(tstate, keys, builtins, name, record);
}

namespace {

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

}  // namespace

int enter_call(PyThreadState *tstate)
{
    if (!layout_verified) {
        // Without the thread state's layout only the public C stack guard counts the call.
        return Py_EnterRecursiveCall("");
    }
    // As the interpreter enters a Python frame: the C stack first, then the Python budget.
    if (_Py_EnterRecursiveCallTstate(tstate, ""))
        return -1;
    if (tstate->py_recursion_remaining-- <= 0 && python_depth_exceeded(tstate) < 0) {
        tstate->py_recursion_remaining++;
        _Py_LeaveRecursiveCallTstate(tstate);
        return -1;
    }
    return 0;
}

void leave_call(PyThreadState *tstate)
{
    if (!layout_verified) {
        Py_LeaveRecursiveCall();
        return;
    }
    tstate->py_recursion_remaining++;
    _Py_LeaveRecursiveCallTstate(tstate);
}

int handle_pending(PyThreadState *tstate)
{
    // Signals, pending calls, a scheduled collection, a GIL drop request, an asynchronous
    // exception: whatever the breaker asks for, as at an interpreted loop's back edge.
    return _Py_HandlePending(tstate) != 0 ? -1 : 0;
}

}  // namespace clipgate
