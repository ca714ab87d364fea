# aarch64 Linux with musl, compiled by zig.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VELLORA_TARGET aarch64-linux-musl)
include("${CMAKE_CURRENT_LIST_DIR}/zig.cmake")
