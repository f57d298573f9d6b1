# End-to-end test: the openai client library (Node.js) against the built kestrane
# binary and a fake upstream. The npm package is installed once into the build
# tree from the committed lock file; later runs reuse it.
find_program(KESTRANE_NODE node)
find_program(KESTRANE_NPM npm)
if(NOT KESTRANE_NODE OR NOT KESTRANE_NPM)
  message(STATUS "node or npm not found: end-to-end test not added")
  return()
endif()

set(KESTRANE_E2E_DIR ${CMAKE_CURRENT_BINARY_DIR}/e2e)
foreach(file package.json package-lock.json e2e.test.mjs agents.test.mjs)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${KESTRANE_E2E_DIR}/${file} COPYONLY)
endforeach()

add_test(NAME e2e_npm_install
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRANE_NPM} -DDIR=${KESTRANE_E2E_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/npm_install.cmake)
set_tests_properties(e2e_npm_install PROPERTIES
  FIXTURES_SETUP kestrane_e2e_node TIMEOUT 330 LABELS e2e)

add_test(NAME e2e_openai_client
  COMMAND ${KESTRANE_NODE} e2e.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_E2E_DIR})
set_tests_properties(e2e_openai_client PROPERTIES
  FIXTURES_REQUIRED kestrane_e2e_node TIMEOUT 120 LABELS e2e)

add_test(NAME e2e_agent_clients
  COMMAND ${KESTRANE_NODE} agents.test.mjs $<TARGET_FILE:kestrane>
  WORKING_DIRECTORY ${KESTRANE_E2E_DIR})
set_tests_properties(e2e_agent_clients PROPERTIES
  FIXTURES_REQUIRED kestrane_e2e_node TIMEOUT 150 LABELS e2e)
