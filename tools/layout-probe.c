/* Prints, as one JSON object, what headers make of the three states that an interpreter's
 * debug-offsets block reports the sizes of: for each, where the block holds its size and the
 * size these headers give it. Compiled for the target and run there, next to the interpreter
 * whose own report it is compared with (tools/musl-layout). */
#define Py_BUILD_CORE 1
#include <Python.h>
#include <internal/pycore_runtime.h>

#include <stddef.h>
#include <stdio.h>

int main(void)
{
    printf("{\"version\": \"%s\", "
           "\"runtime_state\": [%zu, %zu], \"interpreter_state\": [%zu, %zu], \"thread_state\": [%zu, %zu]}\n",
           PY_VERSION,
           offsetof(_Py_DebugOffsets, runtime_state.size), sizeof(_PyRuntimeState),
           offsetof(_Py_DebugOffsets, interpreter_state.size), sizeof(PyInterpreterState),
           offsetof(_Py_DebugOffsets, thread_state.size), sizeof(PyThreadState));
    return 0;
}
