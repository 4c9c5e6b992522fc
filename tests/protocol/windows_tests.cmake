# Windows tests of the protocol module: the messages, the host code and host_id.txt.
tessaran_test(protocol_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/messages_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hostile_json_test.cpp ${CMAKE_CURRENT_LIST_DIR}/code_test.cpp
  LIBS tessaran_protocol)
