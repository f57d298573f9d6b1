# Every dependency is a Debian 12 package installed by scripts/install-deps.
find_package(Threads REQUIRED)
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS json system)
find_package(fmt CONFIG REQUIRED)
find_package(CLI11 CONFIG REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(OpenSSL REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(FYAML REQUIRED IMPORTED_TARGET libfyaml)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)
# The egress guard's multi-pattern engine (linked only: its header is <hs/hs.h>).
pkg_check_modules(HYPERSCAN REQUIRED libhs)

# Asio is used header-only with coroutines; no deprecated interfaces. Each
# thread keeps up to 8 freed blocks per kind (coroutine frames, operations)
# for reuse instead of 2: a request's chain of coroutines then allocates from
# the heap only once the thread has warmed up. The setting changes the layout
# of Asio's per-thread state, so every target gets it from here.
add_library(kestrane_deps_core INTERFACE)
add_library(kestrane::deps_core ALIAS kestrane_deps_core)
target_compile_definitions(kestrane_deps_core INTERFACE
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_DISABLE_BOOST_COROUTINE BOOST_JSON_NO_LIB
  BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=8)
target_link_libraries(kestrane_deps_core INTERFACE
  Boost::headers Boost::json fmt::fmt ICU::uc PkgConfig::FYAML Threads::Threads)

add_library(kestrane_deps_http INTERFACE)
add_library(kestrane::deps_http ALIAS kestrane_deps_http)
target_link_libraries(kestrane_deps_http INTERFACE
  Boost::system OpenSSL::SSL OpenSSL::Crypto PkgConfig::NGHTTP2)
