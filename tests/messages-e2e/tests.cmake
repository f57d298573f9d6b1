# End-to-end tests of the Messages API front: the Anthropic SDK and Claude Code
# (Node.js) against the built kestrane binary and fake upstreams. The npm
# packages are installed once into the build tree from the committed lock file.
find_program(KESTRANE_NODE node)
find_program(KESTRANE_NPM npm)
if(NOT KESTRANE_NODE OR NOT KESTRANE_NPM)
  message(STATUS "node or npm not found: Messages end-to-end tests not added")
  return()
endif()

set(KESTRANE_MESSAGES_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR}/messages-e2e)
foreach(file package.json package-lock.json support.mjs sdk.test.mjs claude.test.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${KESTRANE_MESSAGES_E2E_DIR}/${file} COPYONLY)
endforeach()

add_test(NAME messages_e2e_npm_install
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRANE_NPM} -DDIR=${KESTRANE_MESSAGES_E2E_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/../e2e/npm_install.cmake)
set_tests_properties(messages_e2e_npm_install PROPERTIES
  FIXTURES_SETUP kestrane_messages_e2e_node TIMEOUT 330 LABELS e2e)

add_test(NAME messages_e2e_anthropic_sdk
  COMMAND ${KESTRANE_NODE} sdk.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_MESSAGES_E2E_DIR})
set_tests_properties(messages_e2e_anthropic_sdk PROPERTIES
  FIXTURES_REQUIRED kestrane_messages_e2e_node TIMEOUT 120 LABELS e2e)

add_test(NAME messages_e2e_claude_code
  COMMAND ${KESTRANE_NODE} claude.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_MESSAGES_E2E_DIR})
set_tests_properties(messages_e2e_claude_code PROPERTIES
  FIXTURES_REQUIRED kestrane_messages_e2e_node TIMEOUT 300 LABELS e2e)
