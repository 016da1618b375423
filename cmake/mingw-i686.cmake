# Cross build of the 32-bit Windows DLL with Debian's i686 mingw-w64 (posix
# threads flavour). Test programs run under Wine through ctest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(MS_MINGW_PREFIX i686-w64-mingw32)
set(CMAKE_C_COMPILER ${MS_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MS_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${MS_MINGW_PREFIX}-windres)
set(CMAKE_OBJDUMP ${MS_MINGW_PREFIX}-objdump CACHE FILEPATH "objdump for PE files")

set(CMAKE_FIND_ROOT_PATH /usr/${MS_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

find_program(MS_WINE wine)
if(MS_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${MS_WINE})
endif()
