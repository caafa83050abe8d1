# Cross-builds the Windows program with Debian's mingw-w64 (POSIX threads, so
# std::thread and std::mutex work as on Linux).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PENNARK_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${PENNARK_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PENNARK_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${PENNARK_MINGW}-windres)
set(CMAKE_AR ${PENNARK_MINGW}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${PENNARK_MINGW}-ranlib CACHE FILEPATH "")

# Libraries and headers come from the mingw sysroot and from the folder the
# cross-built dependencies are installed in, never from the Linux system.
set(PENNARK_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries")
set(CMAKE_FIND_ROOT_PATH /usr/${PENNARK_MINGW} ${PENNARK_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The test runner and the post-build steps run the .exe files under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
