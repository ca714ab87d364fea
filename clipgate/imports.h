// The module body's import statements, made through the builtins' __import__.
#pragma once
#include "../common/frame.h"

namespace clipgate {

// Once per process: the from-lists and levels of the statements. 0 or -1.
int prepare_imports();

// Runs the seven imports in order, each at its own line. 0, or -1 after the failure path.
int run_imports(frame::Body &body);

}  // namespace clipgate
