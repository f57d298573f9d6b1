// Fuzz target: the Messages request reader and its conversion to chat
// completions, the plain answer converter, the stream converter and the
// usage scanner on the same bytes, with the invariants that tie them together.
#include <boost/json/parse.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "messages/messages.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

bool is_json(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse(text, ec);
  return !ec;
}

// Every event is "event: <name>" then "data: <JSON>" then a blank line.
void check_events(std::string_view events) {
  while (!events.empty()) {
    check(events.substr(0, 7) == "event: ", "an event starts with its name");
    std::size_t data = events.find("\ndata: ");
    check(data != std::string_view::npos, "an event has data");
    std::size_t end = events.find("\n\n", data + 7);
    check(end != std::string_view::npos, "an event ends with a blank line");
    check(is_json(events.substr(data + 7, end - data - 7)), "event data is JSON");
    events.remove_prefix(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto request = messages::read_request(text);
  const auto counted = messages::read_request(text, messages::RequestKind::CountTokens);
  if (request.ok()) {
    check(counted.ok(), "a create request is also a count request");
    check(is_json(text), "a request is valid JSON");
    const std::string chat = write_json(messages::to_chat_request(*request, "m"));
    const auto again = read_chat_request(chat);
    check(again.ok(), "the converted request reads as a chat request");
  } else {
    check(!request.error().empty(), "a refusal has a message");
  }

  if (auto answer = messages::answer_from_chat(text, "m")) {
    check(is_json(answer->body), "a converted answer is JSON");
    check(messages::usage_of_answer(answer->body) == answer->usage, "its usage reads back");
  }

  // The bytes as a chat event stream, whole and split in two.
  messages::StreamConverter whole("m");
  std::string events = whole.feed(text);
  events += whole.finish();
  check_events(events);
  messages::StreamConverter halves("m");
  std::string split = halves.feed(text.substr(0, size / 2));
  split += halves.feed(text.substr(size / 2));
  split += halves.finish();
  check(split == events, "splitting the stream changes nothing");

  messages::UsageScanner scanner;
  scanner.feed(text);
  messages::UsageScanner scanner_split;
  scanner_split.feed(text.substr(0, size / 3));
  scanner_split.feed(text.substr(size / 3));
  check(scanner.usage() == scanner_split.usage(), "splitting the scan changes nothing");
  return 0;
}
