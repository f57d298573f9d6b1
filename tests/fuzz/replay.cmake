# Replays every fuzz corpus (crashing inputs kept as regression cases) through its
# target in the normal build, one ctest per target: fuzz_replay.<name>.
set(KESTRANE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(kestrane_fuzz_replay_main STATIC ${KESTRANE_FUZZ_DIR}/replay_main.cpp)

function(kestrane_fuzz_target name source)
  add_executable(fuzz_replay_${name} ${KESTRANE_FUZZ_DIR}/${source})
  target_compile_options(fuzz_replay_${name} PRIVATE ${KESTRANE_WARNINGS})
  target_link_libraries(fuzz_replay_${name} PRIVATE kestrane_fuzz_replay_main ${ARGN})
  add_test(NAME fuzz_replay.${name} COMMAND fuzz_replay_${name} ${KESTRANE_FUZZ_DIR}/corpus/${name})
  set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 120)
endfunction()

foreach(area json config intent http server messages)
  include(${KESTRANE_FUZZ_DIR}/${area}.cmake OPTIONAL)
endforeach()
include(${KESTRANE_FUZZ_DIR}/responses.cmake)
