# Outbound client: ours against libcurl on loopback (its own main prints the ratios).
find_package(CURL REQUIRED)
kestrane_benchmark(kestrane_client_bench client_bench.cpp kestrane_http CURL::libcurl)
