// Fuzz target: the Responses converters and the event scanner on the same
// bytes, with the invariants that tie them together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json/codec.hpp"
#include "responses/answer.hpp"
#include "responses/events.hpp"
#include "responses/request.hpp"

namespace {

// Aborting turns a broken invariant into a crash, which the fuzzer reports together with the
// input.
void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Every event is "event: T\ndata: JSON\n\n" with that type and the next sequence number.
void check_events(std::string_view sse, std::uint64_t& next_sequence) {
  while (!sse.empty()) {
    // substr shortens to what is left, so a truncated event fails the check instead of throwing.
    check(sse.substr(0, 7) == "event: ", "an event starts with its name");
    std::size_t eol = sse.find('\n');
    check(eol != std::string_view::npos, "the event line ends");
    // For "event: a\ndata: {}\n\n", eol is 8, the type is the one character at 7, and rest starts
    // at 9. In rest the blank line is found at 8, so the JSON is the 2 characters from 6.
    std::string_view type = sse.substr(7, eol - 7);
    std::string_view rest = sse.substr(eol + 1);
    check(rest.substr(0, 6) == "data: ", "a data line follows");
    std::size_t end = rest.find("\n\n");
    check(end != std::string_view::npos, "the event ends with a blank line");
    auto value = kestrane::read_json_value(rest.substr(6, end - 6));
    check(value.ok(), "event data is JSON");
    const kestrane::JsonValue* t = value->find("type");
    // The null tests come first because a missing member, or a type that is not a string, must
    // fail the check and not be dereferenced.
    check(t != nullptr && t->as_string() && *t->as_string() == type, "data names its type");
    const kestrane::JsonValue* seq = value->find("sequence_number");
    // The number must be held as unsigned; get_if tests that before get, which would throw on
    // another alternative.
    check(seq != nullptr && std::get_if<std::uint64_t>(&seq->variant()) &&
              std::get<std::uint64_t>(seq->variant()) == next_sequence,
          "sequence numbers count up from 0");
    // Updated through the reference, so the count carries over to the events of the caller's next
    // call.
    ++next_sequence;
    sse = rest.substr(end + 2);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto value = read_json_value(text); value.ok()) {
    auto converted = responses::to_chat_request(*value);
    // A refusal is an accepted outcome; only a successful conversion has to survive being written
    // and read again.
    if (converted.ok()) {
      const std::string written = write_json(converted->request);
      check(read_chat_request(written).ok(), "a converted request reads as a chat request");
    }
    // The references found below point to texts, so they are collected from a copy, leaving the
    // original to compare with afterwards.
    JsonValue copy = *value;
    for (const responses::TextRef& t : responses::guarded_texts(copy)) {
      check(t.text != nullptr && !t.field.empty(), "a guarded text has a place");
    }
    check(copy == *value, "collecting texts changes nothing");
  }

  const responses::ResponseIdentity id{"resp_fuzz", "m", 1};
  if (auto answer = responses::chat_answer_to_response(text, id); answer.ok()) {
    check(read_json_value(*answer).ok(), "a converted answer is JSON");
  }

  // The bytes as chat stream chunks, one per line.
  responses::StreamConverter converter(id);
  // One counter for start, every feed and the ending: numbering has to run on across calls, not
  // restart in each.
  std::uint64_t sequence = 0;
  check_events(converter.start(), sequence);
  std::string_view lines = text;
  while (!lines.empty()) {
    std::size_t lf = lines.find('\n');
    // Without a newline lf is npos and the line is all that remains. "a\n\nb" feeds "a", "" and
    // "b"; a final newline adds no empty line.
    std::string_view line = lines.substr(0, lf);
    check_events(converter.feed(line), sequence);
    lines = lf == std::string_view::npos ? std::string_view() : lines.substr(lf + 1);
  }
  // The input's size picks the ending, so both get exercised: 10 bytes finish normally, 11 end in
  // a failure.
  check_events((size % 2 == 0) ? converter.finish() : converter.fail("stopped"), sequence);
  check(converter.finished(), "a finished stream stays finished");
  // Holds after either ending: a further finish must emit no second closing event.
  check(converter.finish().empty(), "nothing follows the end");

  // The scanner in one piece and byte by byte agrees.
  responses::EventScanner whole;
  whole.feed(text);
  responses::EventScanner bytes;
  // The view covers the loop's own copy of the character and is valid only during the call, so the
  // scanner has to keep the byte itself.
  for (char c : text) bytes.feed(std::string_view(&c, 1));
  // Ending, usage and last sequence number are compared together, since a token split between
  // feeds could disturb one and not the others.
  check(whole.ended() == bytes.ended() && whole.usage() == bytes.usage() &&
            whole.last_sequence() == bytes.last_sequence(),
        "chunking does not change what is scanned");
  return 0;
}
