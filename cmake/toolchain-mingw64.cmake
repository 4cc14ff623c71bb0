# Cross build of the Windows programs (64-bit) with Debian's mingw-w64 compilers, the POSIX-thread
# variant (std::thread, std::mutex). Third-party libraries come from one prefix of static builds
# (scripts/windows/build-deps.sh), found through its pkg-config files and CMake packages only.
#
#   cmake -S . -B build-windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#         -DVELTO_WINDOWS_PREFIX=/path/to/prefix
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(mingw_triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triple}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triple}-windres)

# The prefix is a cache entry so that it survives re-configuration; the environment variable of the
# same name is the fallback for a first configure.
if(NOT VELTO_WINDOWS_PREFIX AND DEFINED ENV{VELTO_WINDOWS_PREFIX})
  set(VELTO_WINDOWS_PREFIX "$ENV{VELTO_WINDOWS_PREFIX}")
endif()
if(NOT VELTO_WINDOWS_PREFIX OR NOT IS_DIRECTORY "${VELTO_WINDOWS_PREFIX}")
  message(FATAL_ERROR "VELTO_WINDOWS_PREFIX must name the prefix of the Windows libraries "
                      "(scripts/windows/build-deps.sh builds it); got '${VELTO_WINDOWS_PREFIX}'")
endif()
set(VELTO_WINDOWS_PREFIX "${VELTO_WINDOWS_PREFIX}" CACHE PATH "Prefix of the static Windows libraries")
# try_compile projects run this file again and see only what is forwarded to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELTO_WINDOWS_PREFIX)

# Headers and libraries from the prefix (and the compiler's own sysroot), programs from the host.
set(CMAKE_FIND_ROOT_PATH "${VELTO_WINDOWS_PREFIX}" /usr/${mingw_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_PREFIX_PATH "${VELTO_WINDOWS_PREFIX}")

# pkg-config reads the prefix's .pc files only, and always with the private libraries of a static link.
set(ENV{PKG_CONFIG_LIBDIR} "${VELTO_WINDOWS_PREFIX}/lib/pkgconfig:${VELTO_WINDOWS_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# Every program is one self-contained .exe: no libgcc, libstdc++ or winpthread DLL next to it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs run under wine (scripts/windows/wine-run.sh), for CTest and for GoogleTest's test discovery.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/windows/wine-run.sh")
