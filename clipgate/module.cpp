// clipgate: short-lived media tokens for the integration's panel, and the check that every
// media request passes. The module body's own statements; clipgate/clipgate.py is the module
// as interpreted code, whose lines its tracebacks name.
#include "../common/module.h"
#include "functions.h"
#include "imports.h"
#include "state.h"

#include <iterator>

namespace clipgate {

namespace {

constexpr char kDoc[] =
    "面板媒体访问令牌（沿用 lenswick 已验证模式）。\n"
    "\n"
    "新版 HA 的 http 鉴权中间件已移除 Cookie 会话鉴权，仅接受\n"
    "Bearer 头 / authSig 签名 URL。自定义面板 JS 拿不到 Bearer 令牌，\n"
    "authSig 又逐 URL 签名（音频 seek 的 Range 请求、动态封面 URL 不可行）。\n"
    "\n"
    "因此：面板经已鉴权的 WS 连接（vellora/media_token，require_admin）\n"
    "签发一个仅作用于本集成 HTTP 视图、限时过期的查询参数令牌 mediaToken；\n"
    "视图侧（requires_auth=False + 自行校验）接受：\n"
    "1. mediaToken 查询参数（面板路径）；\n"
    "2. 中间件已放行的标准鉴权（Bearer curl 调试路径）。\n";

// Lines 1 to 24 of clipgate/clipgate.py: the docstring and the imports.
constexpr frame::CodeSpec kBodyCode = {"<module clipgate>", 1, 24, 0, nullptr, 0,
                                       CO_FUTURE_ANNOTATIONS};

// In binding order.
const FunctionSpec *const kFunctions[] = {&parse_query_function, &mint_function,
                                          &check_function};

PyObject *doc;
PyObject *future;  // __future__, obtained once

int prepare()
{
    if (make_constants() < 0 || prepare_imports() < 0 || globals_prepare() < 0 ||
        prepare_function_type() < 0)
        return -1;
    for (const FunctionSpec *function : kFunctions)
        if (prepare_function(*function) < 0)
            return -1;
    return frame::once(&doc, PyUnicode_FromStringAndSize(kDoc, std::size(kDoc) - 1));
}

PyObject *module_doc() { return doc; }

int statements(frame::Body &body)
{
    if (!future) {
        future = PyImport_ImportModule("__future__");
        if (!future)
            return body.fail();
    }
    if (body.bind(k.annotations, PyObject_GetAttr(future, k.annotations)) < 0)
        return body.fail();

    if (run_imports(body) < 0)
        return -1;
    body.leave_frame();

    if (body.bind(k.TOKEN_TTL, Py_NewRef(k.ttl)) < 0 ||
        body.bind(k.QUERY_PARAM, Py_NewRef(k.mediaToken)) < 0)
        return body.fail();

    PyObject *module_name;
    if (PyDict_GetItemRef(body.ns(), frame::strings.dunder_name, &module_name) < 0)
        return body.fail();
    Ref name_ref(module_name);
    for (const FunctionSpec *function : kFunctions) {
        if (body.bind(function_name(*function),
                      new_function(*function, body.ns(), module_name)) < 0)
            return body.fail();
    }
    return 0;
}

constexpr frame::ModuleSpec kSpec = {"clipgate", &state, &kBodyCode, prepare, module_doc,
                                     statements};

}  // namespace

}  // namespace clipgate

PyMODINIT_FUNC PyInit_clipgate(void) { return frame::Module<clipgate::kSpec>::init(); }
