# x86_64 Linux with musl, compiled by zig.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(VELLORA_TARGET x86_64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
