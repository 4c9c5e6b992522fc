# Windows tests of the local server: the listening port is never shared.
find_package(Boost 1.74 REQUIRED)
# The server links OpenSSL: Wine finds its DLLs in the prefix's bin folder.
set(tessaran_saved_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPATH=Z:${TESSARAN_WINDOWS_DEPS}/bin"
  ${tessaran_saved_emulator})
tessaran_test(signaling_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_windows_test.cpp
  LIBS tessaran_signaling tessaran_core Boost::headers ws2_32 mswsock
  PROPERTIES TIMEOUT 60)
set(CMAKE_CROSSCOMPILING_EMULATOR "${tessaran_saved_emulator}")
