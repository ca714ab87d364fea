// Reads of module-level names at call time, with one lookup cache record per name; the
// recursion count of a call; a loop's back edge.
//
// What reads interpreter internals (the keys tables, the keys-version counter, the thread's
// recursion budget) is compiled once for each interpreter release whose headers the build was
// given, each copy in a namespace of its own (clipgate/layout.cpp); at import the entry whose
// release and state sizes are the running interpreter's is taken. No entry matching, the
// public API serves every read and reads or writes no interpreter internals.
#pragma once
#include <Python.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace clipgate {

// Where a name stood when it was last probed: the module namespace's keys-table version, and
// where the name's value sits in a table of that version, in bytes from the table's start (0:
// the name was not in the namespace). A table keeps its version only while its keys stay as
// they are, and a copy of it keeps its size and layout, so the place holds for whichever table
// carries the version. Holds no reference.
struct CacheRecord {
    uint32_t keys_version = 0xFFFFFFFFu;
    size_t value_offset = 0;
};

// A module function's body: given the calling thread and its arguments, a new reference or
// NULL with an exception set.
using Body = PyObject *(*)(PyThreadState *tstate, PyObject *const *args);

// The value under `key` (an exact str) in the exact dict `dict`, borrowed or NULL, read where
// the lookup can run no code; kNotProbed (below) otherwise, and the caller looks it up itself.
using StrOnlyRead = PyObject *(*)(PyObject *dict, PyObject *key);

// One interpreter release's layout, as its headers have it.
struct Layout {
    uint32_t version;  // PY_VERSION_HEX of the headers: maintenance release, level and serial
    // Whether the running interpreter, of this release, reports the state sizes of these
    // headers in its debug offsets (a build with other configure options does not).
    bool (*matches)();
    // Where a keys table holds its version, in bytes from its start.
    size_t keys_version_offset;
    // A read that the record did not answer: the namespace probed and the record filled
    // again, then the builtins.
    PyObject *(*refill)(PyObject *ns, PyObject *builtins, PyObject *name, CacheRecord *record);
    // The interpreter's own load of a method for a call (an unbound function found on the
    // type, with 1, so that no bound method is made), as its headers declare it.
    int (*load_method)(PyObject *obj, PyObject *name, PyObject **method);
    // The value under the exact str `key` of an exact dict whose keys table holds str keys
    // only, borrowed or NULL, found without running any code; kNotProbed for any other table.
    StrOnlyRead str_only_item;
    PyObject *(*run_call)(PyThreadState *tstate, Body body, PyObject *const *args);
    uintptr_t back_edge_events;  // the eval-breaker bits that ask a back edge for work
    size_t eval_breaker_offset;  // where PyThreadState holds them
    // "vellora-layout 3.13.15;" ("3.13.15d;" for a debug build's headers): the entry named in
    // the library's bytes, for the tests and for whoever asks which interpreters take the
    // fast reads. Held here, so that no linker drops it.
    const char *note;
};

// The entry chosen at the module's preparation, or null for the public path.
extern const Layout *layout;

// Chooses the layout, once per process. 0, or -1 with an exception set.
int globals_prepare();

// The value under `name` in a dict of any kind by the dict API, borrowed; NULL with or without
// an error.
PyObject *dict_read(PyObject *dict, PyObject *name);

// The public path's read: the namespace, then the builtins, by the dict API. Borrowed, or NULL.
PyObject *lookup_module_global_public(PyObject *ns, PyObject *builtins, PyObject *name);

// Where the chosen layout's keys tables hold their version; 0 on the public path.
extern size_t keys_version_offset;

// The value the record knows for its name in `ns`, borrowed, or NULL when the record cannot
// answer (then lookup_module_global does). Reads two words and runs no code. Equal versions
// mean the table is the one the record was filled from, or a copy of it: a layout's refill
// never records a version that is not unique.
inline PyObject *cached_global(PyObject *ns, const CacheRecord &record)
{
    if (!keys_version_offset)
        return nullptr;
    const char *keys = reinterpret_cast<const char *>(reinterpret_cast<PyDictObject *>(ns)->ma_keys);
    uint32_t version;
    memcpy(&version, keys + keys_version_offset, sizeof version);
    if (version != record.keys_version || !record.value_offset)
        return nullptr;
    PyObject *value;
    memcpy(&value, keys + record.value_offset, sizeof value);
    return value;
}

// The value bound to `name` in `ns`, else in `builtins`, the record filled again; borrowed.
// NULL when neither holds it, with an exception set only when a lookup raised (a key's __eq__
// on the general path).
PyObject *lookup_module_global(PyObject *ns, PyObject *builtins, PyObject *name,
                               CacheRecord *record);

// `obj.<name>` loaded to be called, in *method (a new reference, or NULL with the error set).
// 1 when *method is a function of obj's type to be called with obj as its first argument,
// as the interpreter loads a method; 0 when it is the attribute itself. Without a known
// layout, always the attribute.
inline int load_method(PyObject *obj, PyObject *name, PyObject **method)
{
    if (layout)
        return layout->load_method(obj, name, method);
    *method = PyObject_GetAttr(obj, name);
    return 0;
}

// What a StrOnlyRead gives where it did not look: a keys table that may hold other keys than
// str (whose comparison could run code), or a split table. Never an address.
inline PyObject *const kNotProbed = reinterpret_cast<PyObject *>(1);

// The chosen layout's StrOnlyRead, taken once before a loop; null where the layout is not known.
inline StrOnlyRead str_only_reader() { return layout ? layout->str_only_item : nullptr; }

// Runs `body` as a module function's call: counted against the recursion limits as a Python
// function's call is, one level of the thread's Python recursion budget (where the layout is
// known) and the C stack guard, so that a cycle of calls ends in RecursionError rather than in
// a stack overflow. When a limit is reached the body does not start: NULL with RecursionError.
PyObject *run_call_public(PyThreadState *tstate, Body body, PyObject *const *args);
inline PyObject *run_call(PyThreadState *tstate, Body body, PyObject *const *args)
{
    return layout ? layout->run_call(tstate, body, args) : run_call_public(tstate, body, args);
}

// The eval-breaker bits that ask a loop's back edge for work; 0 where the running
// interpreter's layout is not known, and every back edge asks the interpreter.
extern uintptr_t back_edge_events;

// Pending calls and signals, handing the GIL to a thread that asked for it, an asynchronous
// exception. 0, or -1 with an exception set.
int handle_pending(PyThreadState *tstate);

// What the interpreter does at a loop's back edge.
inline int loop_back_edge(PyThreadState *tstate)
{
    if (back_edge_events &&
        !(_Py_atomic_load_uintptr_relaxed(&tstate->eval_breaker) & back_edge_events))
        return 0;
    return handle_pending(tstate);
}

}  // namespace clipgate
