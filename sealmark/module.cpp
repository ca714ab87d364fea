// _sealmark: the set of accepted panel script digests, fixed when the module is built.
#include "../common/module.h"
#include "digest.h"

#include <iterator>

namespace {

constexpr char kDevDoc[] =
    "开发版：不校验面板完整性。发布版由 build/build 生成真实摘要\n"
    "（混淆后 vellora-panel 的 SHA-256）并编译成 .so，随包分发的只是\n"
    "版本兜底 stub。";

constexpr frame::CodeSpec kBodyCode = {"<module _sealmark>", 1, 1, 0, nullptr, 0, 0};

frame::State state;
PyObject *doc;          // None in a release build
PyObject *digests;      // frozenset of the one digest (release build)
PyObject *SEALMARKS;    // the name

int prepare()
{
    using frame::once;
    if (once(&SEALMARKS, PyUnicode_InternFromString("SEALMARKS")) < 0)
        return -1;
    if constexpr (sealmark::kRelease) {
        Ref digest(PyUnicode_FromStringAndSize(sealmark::kDigest, std::size(sealmark::kDigest) - 1));
        Ref items(digest ? PyTuple_Pack(1, digest.get()) : nullptr);
        return once(&doc, Py_NewRef(Py_None)) < 0 ||
                       once(&digests, items ? PyFrozenSet_New(items.get()) : nullptr) < 0
                   ? -1
                   : 0;
    } else {
        return once(&doc, PyUnicode_FromStringAndSize(kDevDoc, std::size(kDevDoc) - 1));
    }
}

PyObject *module_doc() { return doc; }

int statements(frame::Body &body)
{
    body.leave_frame();
    PyObject *value = sealmark::kRelease ? PySet_New(digests) : Py_NewRef(Py_None);
    return body.bind(SEALMARKS, value) < 0 ? body.fail() : 0;
}

constexpr frame::ModuleSpec kSpec = {"_sealmark", &state, &kBodyCode, prepare, module_doc,
                                     statements};

}  // namespace

PyMODINIT_FUNC PyInit__sealmark(void) { return frame::Module<kSpec>::init(); }
