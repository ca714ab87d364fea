/*
 * Prepends traceback entries to the pending exception so that native code shows up like Python
 * source; the function variant makes a fresh frame and passes it to add_entry, and both do nothing
 * when no exception is pending.
 */
#include "traceback.h"

#include "ref.h"

namespace frame {

void add_entry(PyFrameObject *frame_obj, const CodeSpec &spec, int line)
{
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc)
        return;
    Ref tb(PyException_GetTraceback(exc));
    // Only the first entry is compared, so reusing one frame object yields one entry, while a
    // fresh frame adds another.
    if (tb && ((PyTracebackObject *)tb.get())->tb_frame == frame_obj) {
        PyErr_SetRaisedException(exc);
        return;
    }
    // The traceback type's own constructor takes the line as given, so no frame internals
    // need to be touched to name it.
    Ref entry(PyObject_CallFunction((PyObject *)&PyTraceBack_Type, "OOii",
                                    tb ? tb.get() : Py_None, (PyObject *)frame_obj,
                                    offset_of_line(spec, line), line));
    if (entry)
        PyException_SetTraceback(exc, entry.get());
    else
        PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

void add_function_entry(PyObject *code, const CodeSpec &spec, PyObject *globals, int line)
{
    PyObject *exc = PyErr_GetRaisedException();
    if (!exc)
        return;
    Ref frame_obj((PyObject *)PyFrame_New(PyThreadState_Get(), (PyCodeObject *)code, globals,
                                          nullptr));
    if (!frame_obj)
        PyErr_Clear();
    // add_entry fetches the pending exception itself, so it has to be back in place before the
    // call.
    PyErr_SetRaisedException(exc);
    if (frame_obj)
        add_entry((PyFrameObject *)frame_obj.get(), spec, line);
}

}  // namespace frame
