# End-to-end tests with real coding-agent programs (qwen-code, opencode, the
# Continue CLI) driving the built kestrane binary, with config/default.yaml as
# shipped, against fake remote and local model servers. The npm packages are
# installed once into the build tree from the committed lock file by a test
# fixture; later runs reuse them. The lock file holds the platform packages the
# registry serves here (Linux); the optional ones of other systems are left out
# of it, since `npm ci` refuses a lock that names packages it cannot resolve.
find_program(KESTRANE_NODE node)
find_program(KESTRANE_NPM npm)
if(NOT KESTRANE_NODE OR NOT KESTRANE_NPM)
  message(STATUS "node or npm not found: agent command-line tests not added")
  return()
endif()

set(KESTRANE_AGENT_CLI_DIR ${CMAKE_CURRENT_BINARY_DIR}/agent-cli)
set(KESTRANE_AGENT_CLI_TESTS qwen opencode continue)
set(KESTRANE_AGENT_CLI_FILES package.json package-lock.json fakes.mjs harness.mjs)
foreach(agent ${KESTRANE_AGENT_CLI_TESTS})
  list(APPEND KESTRANE_AGENT_CLI_FILES ${agent}.test.mjs)
endforeach()
foreach(file ${KESTRANE_AGENT_CLI_FILES})
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${file} ${KESTRANE_AGENT_CLI_DIR}/${file} COPYONLY)
endforeach()

add_test(NAME e2e_agent_cli_npm_install
  COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRANE_NPM} -DDIR=${KESTRANE_AGENT_CLI_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/../e2e/npm_install.cmake)
set_tests_properties(e2e_agent_cli_npm_install PROPERTIES
  FIXTURES_SETUP kestrane_agent_cli_node TIMEOUT 330 LABELS e2e)

# Each agent run is bounded by its own time-out inside the test (120 s).
foreach(agent ${KESTRANE_AGENT_CLI_TESTS})
  add_test(NAME e2e_agent_cli_${agent}
    COMMAND ${KESTRANE_NODE} --test-reporter=spec ${agent}.test.mjs $<TARGET_FILE:kestrane> ${PROJECT_SOURCE_DIR}
    WORKING_DIRECTORY ${KESTRANE_AGENT_CLI_DIR})
  set_tests_properties(e2e_agent_cli_${agent} PROPERTIES
    FIXTURES_REQUIRED kestrane_agent_cli_node TIMEOUT 330 LABELS e2e)
endforeach()
