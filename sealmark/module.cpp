// _sealmark: the set of accepted panel script digests, fixed when the module is built.
#include "../common/frame.h"
#include "digest.h"

namespace {

constexpr char kDevDoc[] =
    "开发版：不校验面板完整性。发布版由 build/build 生成真实摘要\n"
    "（混淆后 vellora-panel 的 SHA-256）并编译成 .so，随包分发的只是\n"
    "版本兜底 stub。";

constexpr frame::CodeSpec kBodyCode = {"<module _sealmark>", 1, 1, 0, nullptr, 0, 0};

frame::State state;
PyObject *doc;          // None in a release build
PyObject *digests;      // frozenset of the one digest (release build)
PyObject *name_sealmarks;

int prepare()
{
    using frame::once;
    if (once(&name_sealmarks, PyUnicode_InternFromString("SEALMARKS")) < 0)
        return -1;
    if constexpr (sealmark::kRelease) {
        Ref digest(PyUnicode_FromStringAndSize(sealmark::kDigest, sizeof(sealmark::kDigest) - 1));
        Ref items(digest ? PyTuple_Pack(1, digest.get()) : nullptr);
        return once(&doc, Py_NewRef(Py_None)) < 0 ||
                       once(&digests, items ? PyFrozenSet_New(items.get()) : nullptr) < 0
                   ? -1
                   : 0;
    } else {
        return once(&doc, PyUnicode_FromStringAndSize(kDevDoc, sizeof(kDevDoc) - 1));
    }
}

PyObject *module_doc() { return doc; }

int statements(frame::Body &body)
{
    body.leave_frame();
    if constexpr (sealmark::kRelease) {
        if (body.bind(name_sealmarks, PySet_New(digests)) < 0)
            return body.fail();
    } else {
        if (body.bind(name_sealmarks, Py_NewRef(Py_None)) < 0)
            return body.fail();
    }
    return 0;
}

constexpr frame::ModuleSpec kSpec = {"_sealmark", &kBodyCode, prepare, module_doc, statements};

int sealmark_exec(PyObject *module)
{
    return frame::exec_module(kSpec, state, module);
}

PyModuleDef_Slot slots[2];
PyModuleDef definition = {PyModuleDef_HEAD_INIT};

}  // namespace

PyMODINIT_FUNC PyInit__sealmark(void)
{
    definition.m_name = "_sealmark";
    slots[0] = {Py_mod_exec, (void *)sealmark_exec};
    slots[1] = {0, nullptr};
    definition.m_slots = slots;
    return PyModuleDef_Init(&definition);
}
