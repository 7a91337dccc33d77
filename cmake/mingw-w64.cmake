# What both Windows toolchain files share: Debian's mingw-w64 compilers of
# the POSIX threads model for LEVELKIT_MINGW (the target triplet), and
# libraries and headers from its root only.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${LEVELKIT_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${LEVELKIT_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${LEVELKIT_MINGW}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${LEVELKIT_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
