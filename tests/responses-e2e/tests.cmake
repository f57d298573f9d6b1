# End-to-end tests of the Responses front with real clients: the Codex CLI and
# the openai SDK (Node.js) against the built kestrane binary, a fake remote
# Responses API and a fake local model. The npm packages are installed once
# into the build tree from the committed lock file; later runs reuse them.
find_program(KESTRANE_NODE node)
find_program(KESTRANE_NPM npm)
if(NOT KESTRANE_NODE OR NOT KESTRANE_NPM)
  message(STATUS "node or npm not found: Responses end-to-end tests not added")
  return()
endif()

set(KESTRANE_RESPONSES_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR}/responses-e2e)
foreach(file package.json package-lock.json harness.mjs responses.test.mjs codex.test.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${KESTRANE_RESPONSES_E2E_DIR}/${file} COPYONLY)
endforeach()

add_test(NAME responses_e2e_npm_install
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRANE_NPM} -DDIR=${KESTRANE_RESPONSES_E2E_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/../e2e/npm_install.cmake)
set_tests_properties(responses_e2e_npm_install PROPERTIES
  FIXTURES_SETUP kestrane_responses_e2e_node TIMEOUT 330 LABELS e2e)

add_test(NAME responses_e2e_openai_sdk
  COMMAND ${KESTRANE_NODE} responses.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_RESPONSES_E2E_DIR})
set_tests_properties(responses_e2e_openai_sdk PROPERTIES
  FIXTURES_REQUIRED kestrane_responses_e2e_node TIMEOUT 120 LABELS e2e)

add_test(NAME responses_e2e_codex
  COMMAND ${KESTRANE_NODE} codex.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_RESPONSES_E2E_DIR})
set_tests_properties(responses_e2e_codex PROPERTIES
  FIXTURES_REQUIRED kestrane_responses_e2e_node TIMEOUT 180 LABELS e2e)
