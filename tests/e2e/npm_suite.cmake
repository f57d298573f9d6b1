# Registers a directory of Node.js tests that drive the built kestrane binary:
# its files, and the shared recording relay (e2e/relay.mjs), are copied into
# the build tree, a fixture installs its npm packages once from the committed
# lock file (`npm ci`, skipped while the lock is unchanged), and each script
# becomes one CTest test needing that fixture.
#
#   kestrane_npm_suite(<install-test-name> <dir>
#     FILES <file>...                 copied from tests/<dir>
#     TESTS <name> <script> <timeout-secs> ...
#     [NODE_OPTIONS <arg>...]         before the script
#     [EXTRA_ARGS <arg>...])          after the binary's path
find_program(KESTRANE_NODE node)
find_program(KESTRANE_NPM npm)

function(kestrane_npm_suite install_test dir)
  cmake_parse_arguments(ARG "" "" "FILES;TESTS;NODE_OPTIONS;EXTRA_ARGS" ${ARGN})
  if(NOT KESTRANE_NODE OR NOT KESTRANE_NPM)
    message(STATUS "node or npm not found: tests in ${dir} not added")
    return()
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${dir})
  foreach(file ${ARG_FILES})
    configure_file(${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${file} ${out}/${file} COPYONLY)
  endforeach()
  configure_file(${CMAKE_CURRENT_SOURCE_DIR}/e2e/relay.mjs ${out}/relay.mjs COPYONLY)
  set(fixture kestrane_${install_test}_node)
  add_test(NAME ${install_test}
    COMMAND ${CMAKE_COMMAND} -DNPM=${KESTRANE_NPM} -DDIR=${out}
            -P ${CMAKE_CURRENT_SOURCE_DIR}/e2e/npm_install.cmake)
  set_tests_properties(${install_test} PROPERTIES FIXTURES_SETUP ${fixture} TIMEOUT 330 LABELS e2e)
  set(tests ${ARG_TESTS})
  while(tests)
    list(POP_FRONT tests name script timeout)
    add_test(NAME ${name}
      COMMAND ${KESTRANE_NODE} ${ARG_NODE_OPTIONS} ${script} $<TARGET_FILE:kestrane> ${ARG_EXTRA_ARGS}
      WORKING_DIRECTORY ${out})
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED ${fixture} TIMEOUT ${timeout} LABELS e2e)
  endwhile()
endfunction()
