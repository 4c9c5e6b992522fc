# Windows tests of the core module (the logger's file and the console control handler).
tessaran_test(core_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/core_windows_test.cpp
  LIBS tessaran_core
  PROPERTIES TIMEOUT 60)
