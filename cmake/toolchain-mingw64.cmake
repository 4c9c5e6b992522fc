# Cross build for 64-bit Windows with mingw-w64 (posix thread model). Executables run under
# Wine's 64-bit loader.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
#     [-DTESSARAN_WINDOWS_DEPS=$(bash scripts/build-windows-deps)]
#
# TESSARAN_WINDOWS_DEPS names the prefix of the cross-built libraries (OpenSSL, GLib,
# GStreamer, libnice); with it the whole program is built, without it every module but the
# WebRTC session and the program.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TESSARAN_MINGW_TRIPLET x86_64-w64-mingw32)
# The -posix compilers give std::thread and std::mutex; the unsuffixed names may point at the
# win32 thread model.
find_program(TESSARAN_MINGW_CC NAMES ${TESSARAN_MINGW_TRIPLET}-gcc-posix ${TESSARAN_MINGW_TRIPLET}-gcc)
find_program(TESSARAN_MINGW_CXX NAMES ${TESSARAN_MINGW_TRIPLET}-g++-posix ${TESSARAN_MINGW_TRIPLET}-g++)
set(CMAKE_C_COMPILER ${TESSARAN_MINGW_CC})
set(CMAKE_CXX_COMPILER ${TESSARAN_MINGW_CXX})
set(CMAKE_RC_COMPILER ${TESSARAN_MINGW_TRIPLET}-windres)

set(TESSARAN_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built libraries (scripts/build-windows-deps)")
set(CMAKE_FIND_ROOT_PATH /usr/${TESSARAN_MINGW_TRIPLET})
if(TESSARAN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TESSARAN_WINDOWS_DEPS})
  # pkg-config looks in the prefix only, never at the build machine's own libraries.
  set(ENV{PKG_CONFIG_LIBDIR} ${TESSARAN_WINDOWS_DEPS}/lib/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(OPENSSL_ROOT_DIR ${TESSARAN_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# How executables are linked (statically, or with the toolchain's runtime beside the library
# DLLs) is set per target in cmake/Tessaran.cmake.
# Windows 10 API level, as Boost.Asio and the Win32 code expect.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

find_program(TESSARAN_WINE NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT TESSARAN_WINE)
  find_program(TESSARAN_WINE NAMES wine64 wine)
endif()
if(TESSARAN_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TESSARAN_WINE})
endif()
