// The definition, exec slot and init function of a module built on the frame, from its spec:
// the module's init function is `return frame::Module<kSpec>::init();`.
#pragma once
#include <Python.h>

#include "frame.h"

namespace frame {

template <const ModuleSpec &spec>
class Module {
public:
    // The definition is filled on every call rather than in its initializer: its slot holds
    // the exec function as a void *, a cast that C++ allows in no constant initializer, and a
    // dynamic initializer would run code at load. Every call hands out the same definition.
    static PyObject *init()
    {
        definition_.m_name = spec.short_name;
        slots_[0] = {Py_mod_exec, reinterpret_cast<void *>(&exec)};
        slots_[1] = {0, nullptr};
        definition_.m_slots = slots_;
        return PyModuleDef_Init(&definition_);
    }

private:
    static int exec(PyObject *module) { return exec_module(spec, module); }

    static inline PyModuleDef_Slot slots_[2];
    static inline PyModuleDef definition_ = {PyModuleDef_HEAD_INIT};
};

}  // namespace frame
