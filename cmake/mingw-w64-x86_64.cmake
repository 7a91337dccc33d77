# Cross-building for 64-bit Windows with Debian's mingw-w64, POSIX threads
# model (g++-mingw-w64-x86-64-posix): make windows.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(LEVELKIT_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${LEVELKIT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LEVELKIT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LEVELKIT_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LEVELKIT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests and test discovery run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
