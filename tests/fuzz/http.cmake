kestrane_fuzz_target(listener listener_fuzz.cpp kestrane_http)

# In the clang fuzz build: clang 14 cannot emit UBSan's function-type check for
# split coroutine functions ("Cannot represent a difference across sections"),
# so that one check is left out of everything that holds coroutines.
if(TARGET fuzz_listener)
  foreach(target kestrane_core kestrane_http kestrane_server fuzz_listener)
    target_compile_options(${target} PRIVATE -fno-sanitize=function)
  endforeach()
endif()
