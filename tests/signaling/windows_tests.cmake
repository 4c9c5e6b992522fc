# Windows tests of the local server: the listening port is never shared.
find_package(Boost 1.74 REQUIRED)
tessaran_test(signaling_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/listener_windows_test.cpp
  LIBS tessaran_signaling tessaran_core Boost::headers ws2_32 mswsock
  PROPERTIES TIMEOUT 60)
