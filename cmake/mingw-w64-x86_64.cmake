# Cross-builds the agent for Windows x86-64 with Debian's MinGW-w64 (POSIX
# threads flavour). The libraries built for Windows (OpenSSL, libsodium,
# GoogleTest, and a link to the Boost headers) live under TOVRIK_DEPS_PREFIX,
# which scripts/build-windows.sh fills; nothing is taken from the build
# machine's own library directories.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(TOVRIK_DEPS_PREFIX "" CACHE PATH "Windows builds of the agent's libraries")
if(NOT TOVRIK_DEPS_PREFIX)
  message(FATAL_ERROR "set TOVRIK_DEPS_PREFIX (scripts/build-windows.sh does)")
endif()
# Pass the prefix on to try_compile projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVRIK_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${TOVRIK_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the Windows libraries.
set(ENV{PKG_CONFIG_LIBDIR} "${TOVRIK_DEPS_PREFIX}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(OPENSSL_ROOT_DIR "${TOVRIK_DEPS_PREFIX}")

# Tests built for Windows run under Wine; the wrapper gives each run a
# prepared prefix (see scripts/wine-run.sh).
set(TOVRIK_WINE_RUN "" CACHE FILEPATH "runs a Windows program under Wine")
if(TOVRIK_WINE_RUN)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVRIK_WINE_RUN}")
endif()
