# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads:
# the win32 variant has no std::thread).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(TARVIK_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVIK_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVIK_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVIK_MINGW_HOST}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${TARVIK_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Programs that need no DLL beside them: the C and C++ run-times and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
# The libraries that scripts/windows builds for Windows live in their own prefix.
if(TARVIK_WINDOWS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TARVIK_WINDOWS_PREFIX})
endif()
