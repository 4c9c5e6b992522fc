# Shared settings and helpers of the project's CMake files.

if(WIN32)
  set(TESSARAN_PLATFORM windows)
else()
  set(TESSARAN_PLATFORM linux)
endif()

# The mingw-w64 cross build uses Debian's header-only libraries too, through a folder that holds
# only links to them: the rest of /usr/include (glibc's headers) must stay out of its search path.
if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(TESSARAN_CROSS_HEADERS ${CMAKE_BINARY_DIR}/cross-headers)
  file(MAKE_DIRECTORY ${TESSARAN_CROSS_HEADERS})
  foreach(lib fmt rapidjson boost)
    if(EXISTS /usr/include/${lib} AND NOT EXISTS ${TESSARAN_CROSS_HEADERS}/${lib})
      file(CREATE_LINK /usr/include/${lib} ${TESSARAN_CROSS_HEADERS}/${lib} SYMBOLIC)
    endif()
  endforeach()
  include_directories(SYSTEM ${TESSARAN_CROSS_HEADERS})
  # find_package(Boost) then finds these headers (Boost.Asio and Beast are header-only here).
  set(Boost_INCLUDE_DIR ${TESSARAN_CROSS_HEADERS} CACHE PATH "Boost headers for the cross build")
  set(Boost_NO_BOOST_CMAKE ON)
endif()

# Executables of the cross build are linked statically (-static also takes libwinpthread in,
# which -static-libgcc -static-libstdc++ would leave as a DLL), so that they need no DLL from the
# toolchain. Those that load the libraries' DLLs (OpenSSL, GStreamer) cannot: they are marked
# with tessaran_uses_library_dlls() and take libgcc and libstdc++ statically, libwinpthread-1.dll
# beside them, as the libraries do. Windows gives a thread 1 MiB of stack unless the program
# asks otherwise; the cross build asks for the same, so that the tests run with what a Windows
# build of the program gets.
if(MINGW)
  set(tessaran_dlls "$<BOOL:$<TARGET_PROPERTY:TESSARAN_LIBRARY_DLLS>>")
  add_link_options("$<IF:${tessaran_dlls},-static-libgcc,-static>"
    "$<${tessaran_dlls}:-static-libstdc++>" "-Wl,--stack,1048576")
endif()
function(tessaran_uses_library_dlls target)
  set_target_properties(${target} PROPERTIES TESSARAN_LIBRARY_DLLS ON)
endfunction()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
if(NOT TARGET fmt::fmt)
  find_package(fmt QUIET)
  if(NOT fmt_FOUND)
    # Header-only fmt (the Windows cross build points at Debian's headers).
    add_library(fmt_header_only INTERFACE)
    target_compile_definitions(fmt_header_only INTERFACE FMT_HEADER_ONLY=1)
    add_library(fmt::fmt ALIAS fmt_header_only)
  endif()
endif()

# tessaran_test(<name> SOURCES ... [LIBS ...] [PROPERTIES ...])
# A GoogleTest executable whose tests CTest discovers when it runs them (never at build time,
# so that a cross build can run them under an emulator).
function(tessaran_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
  target_compile_definitions(${name} PRIVATE
    TESSARAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" TESSARAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()
