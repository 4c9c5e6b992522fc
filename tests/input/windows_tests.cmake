# Windows tests of the input module: the portable records (with the capturing seam), and the
# Win32 seam for real. Tests of the Win32 seam share the desktop's cursor and clipboard, so
# they never run at the same time as each other.
tessaran_test(input_records_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/records_test.cpp
  LIBS tessaran_input_portable
  PROPERTIES TIMEOUT 60)
tessaran_test(input_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/input_windows_test.cpp
  LIBS tessaran_input
  PROPERTIES TIMEOUT 60 RESOURCE_LOCK wine_desktop)
target_include_directories(input_windows_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/input)
