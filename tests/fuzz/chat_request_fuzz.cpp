// Fuzz target: the chat request and reply readers, the generic reader, the usage scan and
// the egress guard on the same bytes, with the invariants that tie them together.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "guard/guard.hpp"
#include "json/codec.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// Spans inside the text, in order, never overlapping.
void check_hits(const std::vector<kestrane::guard::Hit>& hits, std::size_t size) {
  std::size_t last_end = 0;
  for (const auto& h : hits) {
    check(h.span.begin < h.span.end && h.span.end <= size, "a finding lies inside its text");
    check(h.span.begin >= last_end, "findings are ordered and apart");
    last_end = h.span.end;
  }
}

const kestrane::guard::EgressGuard& egress_guard() {
  static const auto g = *kestrane::guard::EgressGuard::create(kestrane::EgressGuardConfig{});
  return *g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto value = read_json_value(text);
  const auto usage = scan_usage(text);
  const auto request = read_chat_request(text);
  // Valid JSON; numbers too large for a double are refused by the value reader
  // only, and members that the request does not know may hold them.
  const bool valid_json = value.ok() || value.error().message() == "number out of range";

  if (value.ok()) {
    check(usage.has_value(), "a valid value is scanned");
    const std::string written = write_json(*value);
    const auto again = read_json_value(written);
    check(again.ok(), "a written value reads back");
    check(*again == *value, "a written value reads back equal");
    check(write_json(*again) == written, "writing a value is stable");
  } else {
    const JsonError& e = value.error();
    check(e.is_syntax(), "a generic value fails only on syntax");
    check(e.line() >= 1 && !e.message().empty(), "a syntax error has a message and a line");
    if (!valid_json) check(!usage.has_value(), "invalid JSON is not scanned");
  }

  check_hits(egress_guard().scan(text), text.size());

  if (request.ok()) {
    // Redaction keeps a request that writes and reads back.
    kestrane::ChatCompletionRequest redacted = *request;
    const auto verdict = egress_guard().inspect(redacted);
    check(verdict.clean() == (redacted == *request), "only findings change the request");
    const auto reread = read_chat_request(write_json(redacted));
    check(reread.ok() && *reread == redacted, "a redacted request reads back equal");
  }

  if (request.ok()) {
    check(valid_json, "a request is valid JSON");
    const std::string written = write_json(*request);
    const auto again = read_chat_request(written);
    check(again.ok(), "a written request reads back");
    check(*again == *request, "a written request reads back equal");
    check(write_json(*again) == written, "writing a request is stable");
  } else {
    const JsonError& e = request.error();
    check(e.line() >= 1 && !e.message().empty() && !e.path().empty(), "an error has message, line and path");
    if (!e.is_syntax()) check(valid_json, "a data error is met only in valid JSON");
    if (valid_json && e.is_syntax()) check(e.message() == "number out of range", "syntax errors agree");
  }

  // Keeping unknown members changes no verdict, and what is kept is written as valid JSON.
  const auto kept = read_chat_request(text, ReadOptions{.keep_unknown_members = true});
  check(kept.ok() == request.ok(), "keeping unknown members changes no verdict");
  if (kept.ok()) {
    const std::string written = write_json(*kept);
    const auto again = read_chat_request(written, ReadOptions{.keep_unknown_members = true});
    check(again.ok(), "a request with kept members reads back");
    check(*again == *kept, "a request with kept members reads back equal");
    check(write_json(*again) == written, "writing kept members is stable");
  }

  // The reply reader shares the machinery: it must fail cleanly or read.
  const auto response = read_chat_response(text);
  if (response.ok()) {
    check(valid_json, "a response is valid JSON");
  } else {
    check(response.error().line() >= 1 && !response.error().message().empty(), "a reply error is positioned");
  }
  return 0;
}
