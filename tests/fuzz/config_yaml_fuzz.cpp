// Fuzz target: YAML documents read as the configuration record.
// Run with ASAN_OPTIONS=detect_leaks=0: libfyaml 0.7.12 leaks a scalar buffer on
// some syntax errors, and the reader deliberately keeps a parser that failed
// (tearing it down can crash inside libfyaml).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = kestrane::Config::from_yaml(text);
  if (config.ok()) {
    (void)config->validate();
  } else {
    (void)config.error().display();
  }
  return 0;
}
