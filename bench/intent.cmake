# Keyword classification + routing + compression throughput against a per-keyword search.
kestrane_benchmark(kestrane_intent_bench intent_bench.cpp kestrane_core)
