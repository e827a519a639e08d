# Cross-compiling for 64-bit Windows with the mingw-w64 toolchain (the
# win32-threads compilers: the PNG writer's workers are the system's own
# threads, behind sys/thread.h, so no threading runtime is linked) and its
# resource compiler.
# Libraries are taken from the mingw-w64 root only, and only as static
# archives, so that tarvel.exe carries zlib and needs no DLL of its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TARVEL_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER   ${TARVEL_MINGW_PREFIX}-gcc-win32)
set(CMAKE_CXX_COMPILER ${TARVEL_MINGW_PREFIX}-g++-win32)
set(CMAKE_RC_COMPILER  ${TARVEL_MINGW_PREFIX}-windres)

# TARVEL_MINGW_ROOTS: more roots, for libraries not in the toolchain's own.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVEL_MINGW_PREFIX} ${TARVEL_MINGW_ROOTS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libz.a rather than the import library libz.dll.a (which would make the
# executable need zlib1.dll).
set(ZLIB_USE_STATIC_LIBS ON)
