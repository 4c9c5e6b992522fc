# Windows tests of the health module: the portable rules and a collector of the machine.
tessaran_test(health_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/collector_test.cpp
  LIBS tessaran_health tessaran_protocol)
