# The Windows package (scripts/package-windows) unpacked and started under Wine. It exists only
# when the whole program is built, with the libraries of scripts/build-windows-deps.
if(TARGET tessaran-host)
  set(TESSARAN_WINDOWS_PACKAGE ${PROJECT_BINARY_DIR}/package/TessaranHost-windows-x64.zip
    CACHE FILEPATH "The Windows package the Wine tests unpack")
  add_test(NAME windows.package
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-package.sh ${TESSARAN_WINDOWS_PACKAGE})
  set_tests_properties(windows.package PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
  # The start at logon: the user's Run value written and removed, and the host it starts.
  add_test(NAME windows.autostart
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-autostart.sh ${TESSARAN_WINDOWS_PACKAGE})
  set_tests_properties(windows.autostart PROPERTIES TIMEOUT 600)

  # The package end to end: headless Chromium on Linux is the viewer of the packaged program
  # under Wine, which captures a known picture on Wine's desktop with the package's own
  # ffmpeg.exe; a low-level hook and a clipboard reader, both Windows programs in the same Wine
  # desktop, show what the host did.
  add_executable(windows_input_hook ${CMAKE_CURRENT_LIST_DIR}/input_hook.cpp)
  add_executable(windows_clipboard_text ${CMAKE_CURRENT_LIST_DIR}/clipboard_text.cpp)
  add_executable(windows_screen_pattern ${CMAKE_CURRENT_LIST_DIR}/screen_pattern.cpp)
  add_test(NAME windows.e2e
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/run-e2e.sh ${TESSARAN_WINDOWS_PACKAGE}
      $<TARGET_FILE:windows_input_hook> $<TARGET_FILE:windows_clipboard_text>
      $<TARGET_FILE:windows_screen_pattern>)
  # Its namespace, Wine prefix and desktop are its own, so it may run beside the other tests; it
  # keeps two processors busy (the host under Wine and Chromium).
  set_tests_properties(windows.e2e PROPERTIES TIMEOUT 600 PROCESSORS 2 SKIP_RETURN_CODE 77)
endif()
