// Fuzzes the event splitter every stream shares, and the chat events' usage
// reading behind it: arbitrary bytes split into arbitrary chunks.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/sse.hpp"
#include "fronts/chat/chat_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the chunk length, so splits at every position get tried.
  std::size_t step = static_cast<std::size_t>(data[0]) + 1;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  kestrane::SseSplitter splitter;
  std::size_t handed_on = 0;
  while (!rest.empty()) {
    std::string_view chunk = rest.substr(0, step);
    rest.remove_prefix(chunk.size());
    splitter.feed(
        chunk,
        [&](std::string_view event) {
          // Every event ends with its blank line.
          if (event.empty() || event.back() != '\n') __builtin_trap();
          handed_on += event.size();
          if (auto d = kestrane::sse_data(event)) {
            auto u = kestrane::read_chat_event_usage(*d);
            if (u.usage && u.usage->input() == 0 && u.usage->output() == 0) __builtin_trap();
          }
        },
        [&](std::string_view raw) { handed_on += raw.size(); });
  }
  // Nothing is lost or made up: what was handed on and what is held are the input.
  if (handed_on + splitter.take_held().size() != size - 1) __builtin_trap();
  return 0;
}
