# Windows tests of the config module: options, config.json and precedence.
tessaran_test(config_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
  LIBS tessaran_config)
