# The Windows package (scripts/package-windows) unpacked and started under Wine. It exists only
# when the whole program is built, with the libraries of scripts/build-windows-deps.
if(TARGET tessaran-host)
  set(TESSARAN_WINDOWS_PACKAGE ${PROJECT_BINARY_DIR}/package/TessaranHost-windows-x64.zip
    CACHE FILEPATH "The Windows package the Wine tests unpack")
  add_test(NAME windows.package
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/windows/run-package.sh ${TESSARAN_WINDOWS_PACKAGE})
  set_tests_properties(windows.package PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE)
endif()
