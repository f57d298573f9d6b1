# `cmake --install` into a temporary prefix, with the systemd unit verified.
add_test(NAME install_prefix
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/install_test.sh ${PROJECT_BINARY_DIR})
set_tests_properties(install_prefix PROPERTIES TIMEOUT 60 LABELS install)
