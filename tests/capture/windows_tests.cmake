# Windows tests of the capture module: the command lines, and the FFmpeg child against a fake
# ffmpeg.exe (tests/capture/fake_ffmpeg.cpp) placed first on PATH.
add_executable(capture_fake_ffmpeg ${CMAKE_CURRENT_LIST_DIR}/fake_ffmpeg.cpp)
tessaran_test(capture_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/args_windows_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/capture_windows_test.cpp
  LIBS tessaran_capture
  PROPERTIES TIMEOUT 120)
target_include_directories(capture_windows_tests PRIVATE ${PROJECT_SOURCE_DIR}/src/capture)
target_compile_definitions(capture_windows_tests PRIVATE
  TESSARAN_FAKE_FFMPEG="$<TARGET_FILE:capture_fake_ffmpeg>")
add_dependencies(capture_windows_tests capture_fake_ffmpeg)
