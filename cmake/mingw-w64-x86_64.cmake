# Cross-building for 64-bit Windows with Debian's mingw-w64, POSIX threads
# model (g++-mingw-w64-x86-64-posix): make windows.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(LEVELKIT_MINGW x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)

# Tests and test discovery run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run)
