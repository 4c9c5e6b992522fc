# Cross build for 64-bit Windows with mingw-w64 (posix thread model), linked statically so that
# the executables need no DLL from the toolchain. Executables run under Wine's 64-bit loader.
#
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake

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

set(CMAKE_FIND_ROOT_PATH /usr/${TESSARAN_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static also takes libwinpthread in, which -static-libgcc -static-libstdc++ would leave as a DLL.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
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
