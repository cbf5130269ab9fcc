# Cross-building for 64-bit Windows with Debian's MinGW-w64 (the POSIX
# threads flavour, for std::thread and friends), tests run under Wine.
# The libraries come from scripts/win-deps.sh's prefix (ZARN_WIN_DEPS,
# build-windows/deps/prefix by default) and MinGW's own folder, never from
# the host's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

if(NOT ZARN_WIN_DEPS)
  if(DEFINED ENV{ZARN_WIN_DEPS})
    set(ZARN_WIN_DEPS "$ENV{ZARN_WIN_DEPS}")
  else()
    get_filename_component(ZARN_WIN_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build-windows/deps/prefix" ABSOLUTE)
  endif()
endif()
# try_compile projects read this file again; hand the prefix on to them.
set(ENV{ZARN_WIN_DEPS} "${ZARN_WIN_DEPS}")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZARN_WIN_DEPS)

set(CMAKE_FIND_ROOT_PATH "${ZARN_WIN_DEPS}" /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config reads the prefix's .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} "${ZARN_WIN_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# One self-contained .exe per program: no MinGW runtime DLLs to ship or to
# find under Wine.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

find_program(ZARN_WINE NAMES wine wine64)
if(ZARN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${ZARN_WINE}")
endif()
