# What both Windows cross-builds share; the toolchain files set
# ZIDUVE_MINGW_PREFIX and CMAKE_SYSTEM_PROCESSOR, then include this.
set(CMAKE_SYSTEM_NAME Windows)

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
