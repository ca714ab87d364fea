# Shared part of the cross toolchain files: zig's compiler drivers for VELLORA_TARGET, through
# the wrappers that tools/zig-toolchain made in VELLORA_ZIG (its printed directory).
set(CMAKE_SYSTEM_NAME Linux)
if(NOT VELLORA_ZIG)
    set(VELLORA_ZIG "$ENV{VELLORA_ZIG}")
endif()
if(NOT VELLORA_ZIG OR NOT EXISTS "${VELLORA_ZIG}/bin/${VELLORA_TARGET}-cc")
    message(FATAL_ERROR "VELLORA_ZIG must name the directory that tools/zig-toolchain prints")
endif()
# try_compile projects read this file again and need the directory too
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELLORA_ZIG)

set(CMAKE_C_COMPILER "${VELLORA_ZIG}/bin/${VELLORA_TARGET}-cc")
set(CMAKE_CXX_COMPILER "${VELLORA_ZIG}/bin/${VELLORA_TARGET}-c++")
set(CMAKE_AR "${VELLORA_ZIG}/bin/${VELLORA_TARGET}-ar" CACHE FILEPATH "archiver")
set(CMAKE_RANLIB "${VELLORA_ZIG}/bin/${VELLORA_TARGET}-ranlib" CACHE FILEPATH "ranlib")
# A compile check that links no executable needs no target libc yet.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
