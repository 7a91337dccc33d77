# Cross-building for 32-bit Windows with Debian's mingw-w64, POSIX threads
# model (g++-mingw-w64-i686-posix): make windows32. Built, not run: Debian's
# Wine runs 32-bit programs only with wine32 from the i386 architecture.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(LEVELKIT_MINGW i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
