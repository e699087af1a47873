# Cross-build for 32-bit Windows with Debian's mingw-w64 (i686).
#   cmake -S . -B build-win32 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZIDUVE_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${ZIDUVE_MINGW_PREFIX}-gcc)
set(CMAKE_CXX_COMPILER ${ZIDUVE_MINGW_PREFIX}-g++)
set(CMAKE_RC_COMPILER ${ZIDUVE_MINGW_PREFIX}-windres)
set(CMAKE_DLLTOOL ${ZIDUVE_MINGW_PREFIX}-dlltool)

# Libraries and headers come from the mingw sysroot only; build tools from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${ZIDUVE_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# zlib goes into the module itself, not as zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)

# The compiler's runtime (libgcc, libstdc++, winpthread when the posix
# thread model pulls it in) and zlib are linked into the module, so that
# nothing but system DLLs and iniparser.dll has to be shipped beside it.
# Import libraries of system DLLs stay import libraries under -static.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# 64-bit time_t (time, localtime and difftime become msvcrt's _time64 and
# friends): the 32-bit one ends in January 2038, and the read budgets and
# log timestamps count on the clock.
set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
