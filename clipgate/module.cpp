#include "../common/frame.h"
PyMODINIT_FUNC PyInit_clipgate(void) { return nullptr; }
