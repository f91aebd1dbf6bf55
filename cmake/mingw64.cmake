# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX threads), against the libraries
# scripts/windeps builds: cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw64.cmake -DQM_WIN_PREFIX=PREFIX.
# Test programs run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(QM_WIN_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QM_WIN_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QM_WIN_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${QM_WIN_HOST}-windres)
set(CMAKE_AR ${QM_WIN_HOST}-gcc-ar-posix)
set(CMAKE_RANLIB ${QM_WIN_HOST}-gcc-ranlib-posix)

set(CMAKE_FIND_ROOT_PATH /usr/${QM_WIN_HOST})
if(QM_WIN_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${QM_WIN_PREFIX})
  list(APPEND CMAKE_PREFIX_PATH ${QM_WIN_PREFIX})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static runtime: the programs run under Wine (and on Windows) without the toolchain's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

find_program(QM_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(QM_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${QM_WINE})
endif()
