// parse_query(query_string): every "?" separates fields like "&", and blank values stay.
// Lines 30 to 32 of clipgate/clipgate.py.
#include "calls.h"
#include "functions.h"
#include "state.h"

#include <iterator>

namespace clipgate {

namespace {

constexpr const char *kLocals[] = {"query_string"};
constexpr frame::CodeSpec kCode = {"parse_query", 30, 32, 1, kLocals, std::size(kLocals),
                                   CO_OPTIMIZED | CO_NEWLOCALS | CO_FUTURE_ANNOTATIONS};
constexpr Annotation kAnnotations[] = {{"query_string", "str"},
                                       {"return", "list[tuple[str, str]]"}};
CacheRecord parse_qsl_record;

PyObject *body(PyThreadState *, PyObject *const *args)
{
    constexpr int line = 32;
    Ref parse_qsl = read_name(k.parse_qsl, parse_qsl_record);
    if (!parse_qsl)
        return fail_at(parse_query_function, line);
    Ref replaced(call_method(args[0], k.replace, k.question_mark, k.ampersand));
    if (!replaced)
        return fail_at(parse_query_function, line);
    PyObject *call_args[] = {replaced.get(), Py_True};
    PyObject *pairs = PyObject_Vectorcall(parse_qsl.get(), call_args, 1, k.keep_blank_kwnames);
    if (!pairs)
        return fail_at(parse_query_function, line);
    return pairs;
}

}  // namespace

const FunctionSpec parse_query_function = {&kCode, "解析查询串，容忍把 '?' 误当参数分隔符的畸形拼接。",
                                           kAnnotations, std::size(kAnnotations), body};

}  // namespace clipgate
