# The WebRTC session's own tests under Wine, against the DLLs of scripts/build-windows-deps:
# Wine finds them through WINEPATH (the prefix's bin folder), and GStreamer finds its plugins
# beside its own DLL (lib/gstreamer-1.0), as in the package. The toolchain's runtime DLLs that
# the libraries import are copied beside the tests. Not here: agent_test.cpp (it runs
# servers in forked processes named with prctl and puts input on an Xvfb) and session_test.cpp
# (it reads the injected input back from an X server); the package's end-to-end test under Wine
# covers what they check on Windows.
if(NOT TARGET tessaran_webrtcagent)
  return()
endif()

# Every test of these programs, and CTest's listing of them, runs with the prefix on WINEPATH.
set(tessaran_saved_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(CMAKE_CROSSCOMPILING_EMULATOR env "WINEPATH=Z:${TESSARAN_WINDOWS_DEPS}/bin"
  ${tessaran_saved_emulator})

find_package(PkgConfig REQUIRED)
pkg_check_modules(TESSARAN_TEST_GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-rtp-1.0 gstreamer-video-1.0)
# The GStreamer peer session: answering an offer, candidates, closing, the ICE settings.
tessaran_test(webrtcagent_peer_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/peer_session_test.cpp
  LIBS tessaran_webrtcagent tessaran_core PkgConfig::TESSARAN_TEST_GST
  PROPERTIES TIMEOUT 120)
target_include_directories(webrtcagent_peer_windows_tests PRIVATE
  ${PROJECT_SOURCE_DIR}/src/webrtcagent)
tessaran_uses_library_dlls(webrtcagent_peer_windows_tests)

# The host's messages to the viewer, through a stand-in data channel.
tessaran_test(webrtcagent_viewer_notices_windows_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/viewer_notices_test.cpp
  LIBS tessaran_webrtcagent tessaran_protocol tessaran_core
  PROPERTIES TIMEOUT 120)
tessaran_uses_library_dlls(webrtcagent_viewer_notices_windows_tests)

set(CMAKE_CROSSCOMPILING_EMULATOR "${tessaran_saved_emulator}")

file(GLOB tessaran_runtime_dlls /usr/${TESSARAN_MINGW_TRIPLET}/lib/libwinpthread-1.dll
  /usr/lib/gcc/${TESSARAN_MINGW_TRIPLET}/*-posix/libgcc_s_seh-1.dll)
foreach(test webrtcagent_peer_windows_tests webrtcagent_viewer_notices_windows_tests)
  add_custom_command(TARGET ${test} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${tessaran_runtime_dlls} $<TARGET_FILE_DIR:${test}>)
endforeach()
