// Chat-completions event streams turned into Messages events, and the usage
// read out of a Messages event stream as it is relayed.
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include "json/codec.hpp"
#include "json/span_walk.hpp"
#include "messages/json_access.hpp"
#include "messages/messages.hpp"

namespace kestrane::messages {

namespace bj = boost::json;

namespace {

using json_access::count;
using json_access::object_at;
using json_access::string_at;

// Calls `on_line` for every complete line of `bytes` after what `pending`
// held; an unfinished last line stays in `pending`. A CR before LF is dropped.
template <class F>
void split_lines(std::string& pending, std::string_view bytes, F&& on_line) {
  std::size_t start = 0;
  // The held part is joined with the bytes up to the first LF. With "da" pending, "ta: x\r\nev"
  // gives the line "data: x" and leaves "ev" pending.
  if (!pending.empty()) {
    std::size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      // Still no end of line: the piece is added to what is held and nothing is reported.
      pending.append(bytes);
      return;
    }
    pending.append(bytes.substr(0, lf));
    std::string line = std::move(pending);
    // A moved-from string has no promised content, so it is emptied before later bytes are stored
    // in it.
    pending.clear();
    // Tested on the joined line, so a CR that ended one call and an LF that began the next still
    // count as a pair.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    on_line(std::string_view(line));
    start = lf + 1;
  }
  while (start < bytes.size()) {
    std::size_t lf = bytes.find('\n', start);
    if (lf == std::string_view::npos) {
      pending.assign(bytes.substr(start));
      return;
    }
    // Whole lines are passed as views into `bytes` without a copy, so on_line must not keep them
    // after it returns.
    std::string_view line = bytes.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    start = lf + 1;
  }
}

// The payload of a "data:" line, or nullopt for any other line.
std::optional<std::string_view> data_of(std::string_view line) {
  if (line.substr(0, 5) != "data:") return std::nullopt;
  line.remove_prefix(5);
  // A single space belongs to the framing; further ones are part of the payload.
  if (!line.empty() && line.front() == ' ') line.remove_prefix(1);
  return line;
}

}  // namespace

StreamConverter::StreamConverter(std::string model, std::optional<std::uint64_t> input_tokens)
    : model_(std::move(model)), input_estimate_(input_tokens) {}

// Gives the opening events once; a later call, or one after the end, gives an empty string. Both
// on_data() and finish() rely on this.
std::string StreamConverter::start() {
  std::string out;
  if (started_ || done_) return out;
  started_ = true;
  // on_data() sets the id from the first usable chunk before it calls this. The fallback serves a
  // stream that has none.
  if (id_.empty()) id_ = "msg_local";
  MessagesUsage initial;
  // The event goes out before the model's own usage has been read, so the caller's estimate stands
  // in, or 0 without one.
  initial.input_tokens = input_estimate_.value_or(0);
  std::string json = R"({"type":"message_start","message":{"id":)";
  append_json_string(json, id_);
  json += R"(,"type":"message","role":"assistant","model":)";
  append_json_string(json, model_);
  json += R"(,"content":[],"stop_reason":null,"stop_sequence":null,"usage":)";
  json += write_usage(initial);
  json += "}}";
  out += sse_event("message_start", json);
  out += sse_event("ping", R"({"type":"ping"})");
  return out;
}

std::string StreamConverter::feed(std::string_view bytes) {
  std::string out;
  if (done_) return out;
  split_lines(pending_, bytes, [&](std::string_view line) {
    // An error chunk can end the stream in the middle of these bytes; the lines after it must add
    // nothing.
    if (done_) return;
    if (auto data = data_of(line)) on_data(*data, out);
  });
  return out;
}

void StreamConverter::on_data(std::string_view data, std::string& out) {
  if (data == "[DONE]") {
    // Noted only: the closing events are left to finish(), which the caller has to call.
    saw_done_ = true;
    return;
  }
  boost::system::error_code ec;
  bj::value v = bj::parse(data, ec);
  // A payload that is not a JSON object is skipped and the stream goes on.
  if (ec || !v.is_object()) return;
  const bj::object& chunk = v.get_object();
  if (const bj::object* error = object_at(&chunk, "error")) {
    std::string_view message = string_at(error, "message");
    // fail() marks the stream done, so finish() adds nothing later. If the error is in the first
    // chunk, no message_start precedes it.
    out += fail(message.empty() ? "The model's stream failed" : message);
    return;
  }
  if (!started_) {
    std::string_view id = string_at(&chunk, "id");
    if (!id.empty()) id_ = "msg_" + std::string(id);
    out += start();
  }
  // Read before the choices are looked at, because the chunk that carries usage may have an empty
  // list of them, which returns below. A later usage object replaces the earlier one.
  if (const bj::object* usage = object_at(&chunk, "usage")) {
    saw_usage_ = true;
    usage_ = usage_from_chat(count(usage, "prompt_tokens"), count(usage, "completion_tokens"),
                             count(object_at(usage, "prompt_tokens_details"), "cached_tokens"));
  }
  const bj::value* choices = chunk.if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return;
  // Only the first choice is converted, as a Messages stream carries a single message.
  const bj::value& first = choices->get_array()[0];
  if (!first.is_object()) return;
  const bj::object* delta = object_at(&first.get_object(), "delta");

  std::string_view text = string_at(delta, "content");
  if (!text.empty()) {
    // Text after a tool call closes the tool's block and starts a new one; text that follows text
    // stays in the same block.
    if (open_ != Open::Text) open_text(out);
    std::string json = fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"text_delta","text":)",
                                   block_index_);
    append_json_string(json, text);
    json += "}}";
    out += sse_event("content_block_delta", json);
  }
  if (const bj::value* calls = delta != nullptr ? delta->if_contains("tool_calls") : nullptr;
      calls != nullptr && calls->is_array()) {
    for (const bj::value& call : calls->get_array()) {
      if (!call.is_object()) continue;
      const bj::object& c = call.get_object();
      // A call without an integer index counts as call 0.
      std::int64_t index = 0;
      if (const bj::value* i = c.if_contains("index"); i != nullptr && i->is_int64()) index = i->get_int64();
      if (const bj::value* i = c.if_contains("index"); i != nullptr && i->is_uint64()) {
        index = static_cast<std::int64_t>(i->get_uint64());
      }
      const bj::object* function = object_at(&c, "function");
      // A new index means the next call. With call 0 open, a fragment for index 1 closes its block
      // and opens another; a late fragment for index 0 is then skipped.
      if (open_ != Open::Tool || tool_index_ != index) {
        // A call whose block was closed already cannot take more arguments.
        if (tool_index_ && index < *tool_index_) continue;
        std::string id(string_at(&c, "id"));
        // Tool results refer to a call by its id, so one sent without an id gets a name made from
        // its index, such as "toolu_2".
        if (id.empty()) id = fmt::format("toolu_{}", index);
        open_tool(out, std::move(id), std::string(string_at(function, "name")));
        tool_index_ = index;
      }
      std::string_view arguments = string_at(function, "arguments");
      // The fragment that opens a call may carry just its name, which open_tool() has already
      // sent.
      if (arguments.empty()) continue;
      std::string json = fmt::format(
          R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":)",
          block_index_);
      append_json_string(json, arguments);
      json += "}}";
      out += sse_event("content_block_delta", json);
    }
  }
  if (const bj::value* finish = first.get_object().if_contains("finish_reason");
      finish != nullptr && finish->is_string()) {
    // Kept for finish() rather than sent now, because the usage that goes into the same event may
    // come in a later chunk.
    finish_reason_ = std::string(finish->get_string());
    // Servers that name the stop text they met ("stop_reason" beside "finish_reason").
    if (const bj::value* matched = first.get_object().if_contains("stop_reason");
        matched != nullptr && matched->is_string() && !matched->get_string().empty()) {
      stop_sequence_ = std::string(matched->get_string());
    }
  }
}

void StreamConverter::close_block(std::string& out) {
  // With no block open this does nothing, so the open functions and finish() can call it without a
  // check.
  if (open_ == Open::None) return;
  out += sse_event("content_block_stop",
                   fmt::format(R"({{"type":"content_block_stop","index":{}}})", block_index_));
  open_ = Open::None;
}

void StreamConverter::open_text(std::string& out) {
  close_block(out);
  // Raised after the old block is closed and before the new one is announced, so the start, the
  // deltas and the stop of a block share one index.
  ++block_index_;
  open_ = Open::Text;
  out += sse_event("content_block_start",
                   fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"text","text":""}}}})",
                               block_index_));
}

void StreamConverter::open_tool(std::string& out, std::string id, std::string name) {
  close_block(out);
  ++block_index_;
  open_ = Open::Tool;
  // A format string, where doubled braces mean single ones. The piece with "input" further down is
  // appended as it stands, so its braces are literal: an empty object, then the ends of the block
  // and of the event.
  std::string json = fmt::format(
      R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":)",
      block_index_);
  append_json_string(json, id);
  json += R"(,"name":)";
  append_json_string(json, name);
  json += R"(,"input":{}}})";
  out += sse_event("content_block_start", json);
}

std::string StreamConverter::finish() {
  std::string out;
  if (done_) return out;
  // A stream that brought no usable chunk still gets a message_start, so the closing events have a
  // message to close.
  out += start();
  close_block(out);
  std::string stop_reason = stop_reason_from_finish(finish_reason_.value_or("stop"));
  // Some servers report "stop" after tool calls, so a call that was opened decides the reason.
  // "length" is left alone, as the call's arguments may have been cut off.
  if (tool_index_ && finish_reason_ != "length") stop_reason = "tool_use";
  // A stop text counts only where the reason would be "end_turn"; after a tool call or a cut-off
  // the event has a null stop_sequence.
  const bool by_sequence = stop_reason == "end_turn" && stop_sequence_.has_value();
  if (by_sequence) stop_reason = "stop_sequence";
  MessagesUsage final_usage = usage_;
  // Without usage from the model, the event repeats the estimate that message_start gave.
  if (!saw_usage_) final_usage.input_tokens = input_estimate_.value_or(0);
  std::string json = R"({"type":"message_delta","delta":{"stop_reason":)";
  append_json_string(json, stop_reason);
  json += R"(,"stop_sequence":)";
  if (by_sequence) {
    append_json_string(json, *stop_sequence_);
  } else {
    json += "null";
  }
  json += R"(},"usage":)";
  json += write_usage(final_usage);
  json += "}";
  out += sse_event("message_delta", json);
  out += sse_event("message_stop", R"({"type":"message_stop"})");
  done_ = true;
  return out;
}

// The error event is the last one: no content_block_stop or message_stop follows, even with a
// block open. A second call gives an empty string.
std::string StreamConverter::fail(std::string_view message, std::string_view type) {
  if (done_) return {};
  done_ = true;
  return sse_event("error", error_body(type, message));
}

void UsageScanner::feed(std::string_view bytes) {
  // An event may be split over several calls, so the pieces are joined into lines before they are
  // looked at.
  split_lines(pending_, bytes, [&](std::string_view line) { on_line(line); });
}

void UsageScanner::on_line(std::string_view line) {
  auto data = data_of(line);
  if (!data) return;
  // Only the events that carry usage are parsed; the type is in the first
  // member as the API writes it, else anywhere near the start.
  bool start = false;
  bool delta = false;
  // Finding the type this way spares the many content deltas a full parse. "message_stop" and
  // "error" only set a flag and need no parse either.
  if (std::optional<std::string_view> type = json::leading_type(*data)) {
    start = *type == "message_start";
    delta = *type == "message_delta";
    if (*type == "message_stop") saw_stop_ = true;
    if (*type == "error") saw_error_ = true;
  } else {
    std::string_view head = data->substr(0, 40);
    start = head.find("\"message_start\"") != std::string_view::npos;
    delta = head.find("\"message_delta\"") != std::string_view::npos;
    if (head.find("\"message_stop\"") != std::string_view::npos) saw_stop_ = true;
    if (head.find("\"type\":\"error\"") != std::string_view::npos ||
        head.find("\"type\": \"error\"") != std::string_view::npos) {
      saw_error_ = true;
    }
  }
  if (!start && !delta) return;
  boost::system::error_code ec;
  bj::value v = bj::parse(*data, ec);
  if (ec || !v.is_object()) return;
  const bj::object* event = &v.get_object();
  const bj::object* usage =
      start ? object_at(object_at(event, "message"), "usage") : object_at(event, "usage");
  if (usage == nullptr) return;
  saw_usage_ = true;
  // Every count is cumulative: a later event's number replaces an earlier one.
  auto take = [&](std::string_view key, std::uint64_t& field) {
    const bj::value* n = usage->if_contains(key);
    // A count that is absent or no integer leaves the earlier one alone. If message_start gives 25
    // input and 1 output tokens and message_delta just 12 output tokens, the result is 25 and 12.
    if (n != nullptr && (n->is_uint64() || n->is_int64())) field = count(usage, key);
  };
  take("input_tokens", usage_.input_tokens);
  take("output_tokens", usage_.output_tokens);
  take("cache_creation_input_tokens", usage_.cache_creation_input_tokens);
  take("cache_read_input_tokens", usage_.cache_read_input_tokens);
}

}  // namespace kestrane::messages
