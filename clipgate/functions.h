// The module's three functions.
#pragma once
#include "function_type.h"

namespace clipgate {

extern const FunctionSpec parse_query_function;
extern const FunctionSpec mint_function;
extern const FunctionSpec check_function;

}  // namespace clipgate
