# `cmake --install` into a temporary prefix, with the systemd unit verified.
add_test(NAME install_prefix
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_prefix PROPERTIES TIMEOUT 60 LABELS install)
# `cpack -G DEB`, lintian, then `apt-get install ./kestrane_*.deb` and removal (root only).
add_test(NAME install_deb
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/deb_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_deb PROPERTIES TIMEOUT 300 LABELS install SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
