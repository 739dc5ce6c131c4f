# Cross-compiling for 64-bit Windows with Debian's mingw-w64 (posix threads
# flavour, so std::thread and std::mutex work). Libraries built for Windows
# by scripts/build-win-deps live in <build folder>/deps/prefix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(SZ_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${SZ_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${SZ_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${SZ_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${SZ_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${SZ_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT SZ_WIN_DEPS_PREFIX)
  set(SZ_WIN_DEPS_PREFIX "${CMAKE_BINARY_DIR}/deps/prefix")
endif()
set(SZ_WIN_DEPS_PREFIX "${SZ_WIN_DEPS_PREFIX}" CACHE PATH "Windows libraries built from Debian sources")
set(CMAKE_FIND_ROOT_PATH "${SZ_WIN_DEPS_PREFIX}" /usr/${SZ_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the program is one executable with no DLL beside it.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# One self-contained executable: the C++ runtime, libgcc and winpthread
# linked in, so only Windows' own DLLs are imported.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Run the cross-built programs (test discovery, try_run) under Wine.
find_program(SZ_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(SZ_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SZ_WINE})
endif()
