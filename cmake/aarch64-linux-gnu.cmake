# The scanner's board: Linux on aarch64 with the libraries of its Ubuntu 20.04
# (glibc 2.31, GCC 10's libstdc++), taken from Debian 11's arm64 packages into
# a sysroot by scripts/install-deps. Clang and lld build against it: Debian's
# own cross compiler would bring its newer glibc and libstdc++ along.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(QUARLIS_AARCH64_SYSROOT /opt/quarlis/sysroot-bullseye-arm64 CACHE PATH "The scanner's libraries (scripts/install-deps)")
# try_compile() projects read this file again without the cache.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUARLIS_AARCH64_SYSROOT)
set(CMAKE_SYSROOT ${QUARLIS_AARCH64_SYSROOT})
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER_TARGET aarch64-linux-gnu)
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT -fuse-ld=lld)
endforeach()
set(CMAKE_FIND_ROOT_PATH ${QUARLIS_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
