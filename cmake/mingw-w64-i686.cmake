# Cross-building for 32-bit Windows with Debian's mingw-w64, POSIX threads
# model (g++-mingw-w64-i686-posix): make windows32. Built, not run: Debian's
# Wine runs 32-bit programs only with wine32 from the i386 architecture.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(LEVELKIT_MINGW i686-w64-mingw32)
set(CMAKE_C_COMPILER ${LEVELKIT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LEVELKIT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LEVELKIT_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LEVELKIT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
