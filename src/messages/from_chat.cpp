// Chat-completions answers in the Messages shape: plain answers, stop reasons,
// usage, error bodies.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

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

// Tool arguments as an input object: the arguments when they are a JSON
// object, {} when empty, otherwise the text kept under "arguments".
std::string input_json(std::string_view arguments) {
  // The error-code overload reports malformed text through `ec` instead of throwing, so arguments
  // cut off by a token limit end up in the fallback below rather than failing the whole answer.
  boost::system::error_code ec;
  bj::value v = bj::parse(arguments, ec);
  // Serializing the parsed value drops the whitespace around and inside the model's text. Valid
  // JSON that is not an object falls through: `[1]` becomes {"arguments":"[1]"}, because a tool
  // input has to be an object.
  if (!ec && v.is_object()) return bj::serialize(v);
  if (arguments.find_first_not_of(" \t\r\n") == std::string_view::npos) return "{}";
  std::string out = R"({"arguments":)";
  append_json_string(out, arguments);
  out += "}";
  return out;
}

}  // namespace

// Unknown and empty reasons fall to "end_turn", so an answer without a finish_reason still gets a
// valid stop reason. "stop_sequence" is never returned here; answer_from_chat sets it from the
// matched text.
std::string stop_reason_from_finish(std::string_view finish_reason) {
  if (finish_reason == "length") return "max_tokens";
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return "tool_use";
  return "end_turn";
}

// Not an exact inverse: "function_call" goes to "tool_use" and comes back as "tool_calls".
std::string finish_from_stop_reason(std::string_view stop_reason) {
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "tool_use") return "tool_calls";
  return "stop";
}

std::uint64_t MessagesUsage::total_input() const {
  // Saturating: a peer's absurd counts never wrap the total around.
  std::uint64_t total = input_tokens;
  for (std::uint64_t n : {cache_creation_input_tokens, cache_read_input_tokens}) {
    // The room left is compared before adding, since the sum itself could wrap. With total at
    // UINT64_MAX - 5 and n = 10, 10 > 5 gives UINT64_MAX.
    total = n > UINT64_MAX - total ? UINT64_MAX : total + n;
  }
  return total;
}

MessagesUsage usage_from_chat(std::uint64_t prompt, std::uint64_t completion,
                              std::uint64_t cached) {
  MessagesUsage u;
  // The cap keeps the subtraction below from wrapping when a server reports more cached than
  // prompt tokens. Prompt 100 with cached 30 gives 30 read and 70 fresh; prompt 10 with cached 50
  // gives 10 and 0. Either way the two add up to the prompt.
  u.cache_read_input_tokens = std::min(cached, prompt);
  u.input_tokens = prompt - u.cache_read_input_tokens;
  u.output_tokens = completion;
  return u;
}

std::string write_usage(const MessagesUsage& u) {
  // Doubled braces are fmt's escape for literal ones; single pairs are the four counts, in
  // argument order.
  return fmt::format(
      R"({{"input_tokens":{},"output_tokens":{},"cache_creation_input_tokens":{},"cache_read_input_tokens":{}}})",
      u.input_tokens, u.output_tokens, u.cache_creation_input_tokens, u.cache_read_input_tokens);
}

std::optional<ConvertedAnswer> answer_from_chat(std::string_view chat_body, std::string_view model) {
  boost::system::error_code ec;
  bj::value v = bj::parse(chat_body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const bj::object& o = v.get_object();
  const bj::value* choices = o.if_contains("choices");
  if (choices == nullptr || !choices->is_array() || choices->get_array().empty()) return std::nullopt;
  // Only the first choice is converted; further ones are ignored.
  const bj::value& first = choices->get_array()[0];
  if (!first.is_object()) return std::nullopt;
  const bj::object* message = object_at(&first.get_object(), "message");
  if (message == nullptr) return std::nullopt;

  std::string content;
  // A null or missing content reads as empty and yields no text block, which is usual when the
  // answer is only tool calls.
  std::string_view text = string_at(message, "content");
  if (!text.empty()) {
    content += R"({"type":"text","text":)";
    append_json_string(content, text);
    content += "}";
  }
  bool has_tool_calls = false;
  if (const bj::value* calls = message->if_contains("tool_calls"); calls != nullptr && calls->is_array()) {
    std::size_t n = 0;
    for (const bj::value& call : calls->get_array()) {
      if (!call.is_object()) continue;
      const bj::object* function = object_at(&call.get_object(), "function");
      std::string id(string_at(&call.get_object(), "id"));
      // n counts converted calls only, so skipped entries leave no gap and fallback ids stay
      // distinct from one another: toolu_0, toolu_1.
      if (id.empty()) id = fmt::format("toolu_{}", n);
      if (!content.empty()) content += ",";
      content += R"({"type":"tool_use","id":)";
      append_json_string(content, id);
      content += R"(,"name":)";
      // A call without a function object still becomes a block, with an empty name and {} as
      // input, because string_at accepts a null object.
      append_json_string(content, string_at(function, "name"));
      content += R"(,"input":)";
      // Appended raw: input_json already returns JSON, and quoting it would turn the object into a
      // string.
      content += input_json(string_at(function, "arguments"));
      content += "}";
      has_tool_calls = true;
      ++n;
    }
  }

  std::string_view finish = string_at(&first.get_object(), "finish_reason");
  // "length" outranks tool calls below, so a client learns that the last call's arguments may be
  // cut short.
  std::string stop_reason = stop_reason_from_finish(finish);
  // Some servers say "stop" even when the answer ends in tool calls.
  if (has_tool_calls && finish != "length") stop_reason = "tool_use";
  // Servers that name the stop text they met ("stop_reason" beside "finish_reason").
  std::string_view matched = string_at(&first.get_object(), "stop_reason");
  // Only a plain end is refined, so max_tokens and tool_use stand. A "stop_reason" that is a
  // number or null reads as empty and changes nothing.
  if (stop_reason == "end_turn" && !matched.empty()) stop_reason = "stop_sequence";
  const bj::object* usage = object_at(&o, "usage");
  ConvertedAnswer answer;
  // A missing usage object, or missing details inside it, gives zeros rather than a failed
  // conversion.
  answer.usage = usage_from_chat(count(usage, "prompt_tokens"), count(usage, "completion_tokens"),
                                 count(object_at(usage, "prompt_tokens_details"), "cached_tokens"));

  std::string id(string_at(&o, "id"));
  std::string& body = answer.body;
  body = R"({"id":)";
  append_json_string(body, "msg_" + (id.empty() ? std::string("local") : id));
  body += R"(,"type":"message","role":"assistant","model":)";
  append_json_string(body, model);
  body += R"(,"content":[)" + content + R"(],"stop_reason":)";
  append_json_string(body, stop_reason);
  body += R"(,"stop_sequence":)";
  // `matched` is non-empty here, since the stop reason takes this value only when it is.
  if (stop_reason == "stop_sequence") {
    append_json_string(body, matched);
  } else {
    body += "null";
  }
  body += R"(,"usage":)" + write_usage(answer.usage) + "}";
  return answer;
}

std::optional<MessagesUsage> usage_of_answer(std::string_view body) {
  // The answer is relayed as received: only its usage is read, without a tree.
  static constexpr std::string_view kNames[] = {"input_tokens", "output_tokens",
                                                "cache_creation_input_tokens", "cache_read_input_tokens"};
  std::uint64_t counts[std::size(kNames)];
  std::optional<json::MemberCounts> read = json::member_counts(body, "usage", kNames, counts);
  if (!read || !read->object) return std::nullopt;
  MessagesUsage u;
  // The indexes follow the order of kNames; change both together.
  u.input_tokens = counts[0];
  u.output_tokens = counts[1];
  u.cache_creation_input_tokens = counts[2];
  u.cache_read_input_tokens = counts[3];
  return u;
}

std::string error_body(std::string_view type, std::string_view message) {
  std::string body = R"({"type":"error","error":{"type":)";
  append_json_string(body, type);
  body += R"(,"message":)";
  append_json_string(body, message);
  body += "}}";
  return body;
}

std::string_view error_type_for_status(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

std::string sse_event(std::string_view name, std::string_view json) {
  std::string out;
  // 16 is the fixed text: 7 bytes for "event: ", 7 for the line feed and "data: ", 2 for the
  // closing line feeds.
  out.reserve(name.size() + json.size() + 16);
  out += "event: ";
  out += name;
  out += "\ndata: ";
  // `json` must be a single line: a raw line feed would end the data field early, and a blank line
  // would end the event.
  out += json;
  out += "\n\n";
  return out;
}

}  // namespace kestrane::messages
