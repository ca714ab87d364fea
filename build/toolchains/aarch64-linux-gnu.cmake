# aarch64 Linux with glibc 2.36 or newer, compiled by zig.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELLORA_TARGET aarch64-linux-gnu)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
