# Windows tests of the health module: the portable rules and a collector of the machine.
tessaran_test(health_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/status_test.cpp ${CMAKE_CURRENT_LIST_DIR}/json_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/collector_test.cpp
  LIBS tessaran_health tessaran_protocol)
# The Win32 measurements and the registry readers' fallbacks (they edit the registry values
# they read, so they run alone).
tessaran_test(health_win32_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/health_windows_test.cpp
  LIBS tessaran_health
  PROPERTIES TIMEOUT 60 RESOURCE_LOCK wine_registry)
target_include_directories(health_win32_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/health)
