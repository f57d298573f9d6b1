// The chat answer of the local model turned into a Responses API answer.
#include "responses/answer.hpp"

#include <fmt/format.h>

#include "error/error.hpp"
#include "json/codec.hpp"

namespace kestrane::responses {

namespace {

// Builds Responses API JSON from the local model's chat-completions JSON, either in one call or as
// a run of server-sent events. Both ways gather an Outcome (items, usage, incomplete flag) and
// hand it to response_object, so a stream's closing event carries the same object shape as a whole
// answer. A stream calls start, then feed for each chunk, then finish or fail; the sequence
// counter, the open item and the call map carry over between those calls. The small readers turn a
// null object or an absent member into 0 or null, so lookups can be chained without checks.
std::uint64_t count_at(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return 0;
  const JsonValue* v = object->find(key);
  if (v == nullptr) return 0;
  if (const auto* n = std::get_if<std::uint64_t>(&v->variant())) return *n;
  return 0;
}

// The result points into the parsed tree, so copy the string before that tree goes away. Accepting
// a null object lets callers pass on a failed find directly.
const std::string* string_at(const JsonValue* object, std::string_view key) {
  if (object == nullptr) return nullptr;
  const JsonValue* v = object->find(key);
  return v == nullptr ? nullptr : v->as_string();
}

// Chat usage (prompt/completion tokens and their details) in Responses terms.
std::optional<ResponsesUsage> chat_usage(const JsonValue& body) {
  const JsonValue* usage = body.find("usage");
  // No usage is kept apart from usage of zero: nullopt leaves "usage" null in the response, and in
  // a stream it leaves counts from an earlier chunk in place.
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  ResponsesUsage u;
  u.input_tokens = count_at(usage, "prompt_tokens");
  u.output_tokens = count_at(usage, "completion_tokens");
  // A missing details object arrives as null and reads as 0, so the main counts still come
  // through.
  u.cached_tokens = count_at(usage->find("prompt_tokens_details"), "cached_tokens");
  u.reasoning_tokens = count_at(usage->find("completion_tokens_details"), "reasoning_tokens");
  return u;
}

// The total is computed here, and the details are not added to it: 120 input tokens with 100
// cached, plus 30 output tokens with 10 for reasoning, give 150.
JsonValue usage_json(const ResponsesUsage& u) {
  return JsonObject{
      {"input_tokens", u.input_tokens},
      {"input_tokens_details", JsonObject{{"cached_tokens", u.cached_tokens}}},
      {"output_tokens", u.output_tokens},
      {"output_tokens_details", JsonObject{{"reasoning_tokens", u.reasoning_tokens}}},
      {"total_tokens", u.input_tokens + u.output_tokens},
  };
}

JsonValue text_part(std::string text) {
  return JsonObject{{"annotations", JsonArray{}}, {"text", std::move(text)}, {"type", "output_text"}};
}

// With done false the item is only announced: arguments or content stay empty because deltas
// deliver them later, while id, call_id and name are already there.
JsonValue item_value(const OutputItem& item, bool done) {
  const char* status = done ? "completed" : "in_progress";
  if (item.kind == OutputItem::Kind::FunctionCall) {
    return JsonObject{{"arguments", done ? item.arguments : std::string()},
                      {"call_id", item.call_id},
                      {"id", item.id},
                      {"name", item.name},
                      {"status", status},
                      {"type", "function_call"}};
  }
  JsonArray content;
  if (done) content.push_back(text_part(item.text));
  return JsonObject{{"content", std::move(content)},
                    {"id", item.id},
                    {"role", "assistant"},
                    {"status", status},
                    {"type", "message"}};
}

// The skeleton shared by every status. Callers overwrite the members they have values for, and the
// rest stay present as null or empty.
JsonValue base_response(const ResponseIdentity& identity, std::string_view status) {
  return JsonObject{{"created_at", static_cast<std::int64_t>(identity.created_at)},
                    {"error", nullptr},
                    {"id", identity.id},
                    {"incomplete_details", nullptr},
                    {"instructions", nullptr},
                    {"metadata", JsonObject{}},
                    {"model", identity.model},
                    {"object", "response"},
                    {"output", JsonArray{}},
                    {"parallel_tool_calls", true},
                    {"status", std::string(status)},
                    {"tool_choice", "auto"},
                    {"tools", JsonArray{}},
                    {"usage", nullptr}};
}

// The reference lives inside v, so v must outlive it. std::get throws when v holds no object; the
// values passed in here come from base_response, which builds one.
JsonObject& members(JsonValue& v) { return std::get<JsonObject>(v.variant()); }

std::string item_id(const ResponseIdentity& identity, std::string_view prefix, std::size_t index) {
  // "resp_abc" -> "msg_abc_0": item ids share the response's unique part.
  std::string_view unique = identity.id;
  // An id without this prefix is used whole: "abc" with prefix "fc" and index 2 gives "fc_abc_2".
  if (unique.substr(0, 5) == "resp_") unique.remove_prefix(5);
  return fmt::format("{}_{}_{}", prefix, unique, index);
}

}  // namespace

// Reads the member names that usage_json writes, where chat_usage reads the chat names. The total
// is not read, since it follows from the other two counts.
std::optional<ResponsesUsage> read_usage(const JsonValue& response) {
  const JsonValue* usage = response.find("usage");
  if (usage == nullptr || !usage->is_object()) return std::nullopt;
  ResponsesUsage u;
  u.input_tokens = count_at(usage, "input_tokens");
  u.output_tokens = count_at(usage, "output_tokens");
  u.cached_tokens = count_at(usage->find("input_tokens_details"), "cached_tokens");
  u.reasoning_tokens = count_at(usage->find("output_tokens_details"), "reasoning_tokens");
  return u;
}

JsonValue response_object(const ResponseIdentity& identity, const Outcome& outcome) {
  JsonValue r = base_response(identity, outcome.incomplete ? "incomplete" : "completed");
  JsonObject& o = members(r);
  JsonArray output;
  // Items are written in their done form, with full text and arguments, so call this once the
  // outcome has stopped growing.
  for (const OutputItem& item : outcome.output) output.push_back(item_value(item, true));
  o["output"] = std::move(output);
  if (outcome.incomplete) o["incomplete_details"] = JsonObject{{"reason", "max_output_tokens"}};
  if (outcome.usage) o["usage"] = usage_json(*outcome.usage);
  return r;
}

// Converts the first choice alone. Text comes before tool calls, so for "resp_abc" an answer with
// text and two calls yields msg_abc_0, fc_abc_1 and fc_abc_2.
Result<std::string, ConvertError> chat_answer_to_response(std::string_view chat_body,
                                                         const ResponseIdentity& identity) {
  auto parsed = read_json_value(chat_body);
  if (!parsed.ok()) return ConvertError{"the local model's answer is not JSON: " + parsed.error().display()};
  const JsonValue& body = parsed.value();
  const JsonValue* choices = body.find("choices");
  if (choices == nullptr || choices->as_array() == nullptr || choices->as_array()->empty()) {
    return ConvertError{"the local model's answer has no choices"};
  }
  const JsonValue& choice = choices->as_array()->front();
  const JsonValue* message = choice.find("message");
  if (message == nullptr || !message->is_object()) {
    return ConvertError{"the local model's answer has no message"};
  }
  Outcome outcome;
  outcome.usage = chat_usage(body);
  // An absent reason, or one other than "length", leaves the outcome complete.
  if (const std::string* reason = string_at(&choice, "finish_reason")) outcome.incomplete = *reason == "length";
  // An answer that consists of tool calls may have null or empty content; it then gets no message
  // item, and the first call takes index 0.
  if (const std::string* text = string_at(message, "content"); text != nullptr && !text->empty()) {
    OutputItem item;
    item.id = item_id(identity, "msg", outcome.output.size());
    item.text = *text;
    outcome.output.push_back(std::move(item));
  }
  if (const JsonValue* calls = message->find("tool_calls"); calls && calls->as_array()) {
    for (const JsonValue& call : *calls->as_array()) {
      const JsonValue* function = call.find("function");
      OutputItem item;
      item.kind = OutputItem::Kind::FunctionCall;
      // The size before the push is the position the item will take, which keeps ids unique within
      // the response.
      item.id = item_id(identity, "fc", outcome.output.size());
      if (const std::string* id = string_at(&call, "id")) item.call_id = *id;
      if (const std::string* name = string_at(function, "name")) item.name = *name;
      if (const std::string* args = string_at(function, "arguments")) item.arguments = *args;
      // A client needs a call_id to match its tool result to the call, so a missing one is derived
      // from the item id, as in "call_fc_abc_1".
      if (item.call_id.empty()) item.call_id = "call_" + item.id;
      outcome.output.push_back(std::move(item));
    }
  }
  return write_json(response_object(identity, outcome));
}

// Numbers are given out at the moment an event is built, so events must be sent in the order they
// were made. The blank line at the end is what closes a server-sent event.
std::string StreamConverter::event(std::string_view type, JsonObject fields) {
  fields["type"] = std::string(type);
  fields["sequence_number"] = sequence_++;
  std::string out = "event: ";
  out.append(type);
  out.append("\ndata: ");
  out.append(write_json(JsonValue(std::move(fields))));
  out.append("\n\n");
  return out;
}

JsonValue StreamConverter::item_json(const OutputItem& item, bool done) const {
  return item_value(item, done);
}

// Takes numbers 0 and 1 when called first, so it has to run before feed.
std::string StreamConverter::start() {
  std::string out = event("response.created", {{"response", base_response(identity_, "in_progress")}});
  out += event("response.in_progress", {{"response", base_response(identity_, "in_progress")}});
  return out;
}

// Overwrites open_, so the caller must run close_open first or the previous item would get no done
// events.
void StreamConverter::open_message(std::string& out) {
  std::size_t index = outcome_.output.size();
  OutputItem item;
  item.id = item_id(identity_, "msg", index);
  // Pushes a copy, because the local item is still read for the two events below.
  outcome_.output.push_back(item);
  open_ = index;
  out += event("response.output_item.added", {{"item", item_json(item, false)}, {"output_index", std::uint64_t{index}}});
  out += event("response.content_part.added", {{"content_index", std::uint64_t{0}},
                                               {"item_id", item.id},
                                               {"output_index", std::uint64_t{index}},
                                               {"part", text_part("")}});
}

// Does nothing when no item is open, so callers need not check. A message ends with three events
// and a function call with two, the item's own done event last in both cases.
void StreamConverter::close_open(std::string& out) {
  if (!open_) return;
  std::size_t index = *open_;
  open_.reset();
  // The reference stays valid through the events below, since building an event does not touch the
  // output list.
  const OutputItem& item = outcome_.output[index];
  if (item.kind == OutputItem::Kind::Message) {
    out += event("response.output_text.done", {{"content_index", std::uint64_t{0}},
                                               {"item_id", item.id},
                                               {"logprobs", JsonArray{}},
                                               {"output_index", std::uint64_t{index}},
                                               {"text", item.text}});
    out += event("response.content_part.done", {{"content_index", std::uint64_t{0}},
                                                {"item_id", item.id},
                                                {"output_index", std::uint64_t{index}},
                                                {"part", text_part(item.text)}});
  } else {
    out += event("response.function_call_arguments.done", {{"arguments", item.arguments},
                                                           {"item_id", item.id},
                                                           {"name", item.name},
                                                           {"output_index", std::uint64_t{index}}});
  }
  out += event("response.output_item.done", {{"item", item_json(item, true)}, {"output_index", std::uint64_t{index}}});
}

// Returns the events this chunk causes, possibly none. Text is handled before tool calls, the same
// order as in a whole answer.
std::string StreamConverter::feed(std::string_view chunk_json) {
  std::string out;
  if (finished_) return out;
  auto parsed = read_json_value(chunk_json);
  if (!parsed.ok()) return out;
  const JsonValue& chunk = parsed.value();
  // Must come before the check on choices: the chunk that reports usage may have an empty choices
  // list and would otherwise be skipped with its counts.
  if (auto usage = chat_usage(chunk)) outcome_.usage = usage;
  const JsonValue* choices = chunk.find("choices");
  if (choices == nullptr || choices->as_array() == nullptr || choices->as_array()->empty()) return out;
  const JsonValue& choice = choices->as_array()->front();
  const JsonValue* delta = choice.find("delta");
  if (const std::string* text = string_at(delta, "content"); text != nullptr && !text->empty()) {
    // Text that follows a tool call starts a new message instead of extending the earlier one, so
    // text, call, text gives output items 0, 1 and 2.
    if (!open_ || outcome_.output[*open_].kind != OutputItem::Kind::Message) {
      close_open(out);
      open_message(out);
    }
    // Taken after open_message, whose push may move the items in memory.
    OutputItem& item = outcome_.output[*open_];
    item.text += *text;
    out += event("response.output_text.delta", {{"content_index", std::uint64_t{0}},
                                                {"delta", *text},
                                                {"item_id", item.id},
                                                {"logprobs", JsonArray{}},
                                                {"output_index", std::uint64_t{*open_}}});
  }
  if (const JsonValue* calls = delta == nullptr ? nullptr : delta->find("tool_calls"); calls && calls->as_array()) {
    for (const JsonValue& call : *calls->as_array()) {
      std::uint64_t chat_index = count_at(&call, "index");
      const JsonValue* function = call.find("function");
      std::optional<std::size_t> target;
      // Chat counts tool calls alone while the output list counts messages too: after one message,
      // chat index 0 maps to output index 1.
      for (const auto& [ci, oi] : calls_) {
        if (ci == chat_index) target = oi;
      }
      if (!target) {
        // The first delta of a call opens its item, and call_id and name are taken from that delta
        // alone; later ones add arguments.
        close_open(out);
        std::size_t index = outcome_.output.size();
        OutputItem item;
        item.kind = OutputItem::Kind::FunctionCall;
        item.id = item_id(identity_, "fc", index);
        if (const std::string* id = string_at(&call, "id")) item.call_id = *id;
        if (item.call_id.empty()) item.call_id = "call_" + item.id;
        if (const std::string* name = string_at(function, "name")) item.name = *name;
        outcome_.output.push_back(item);
        calls_.emplace_back(chat_index, index);
        open_ = index;
        target = index;
        out += event("response.output_item.added", {{"item", item_json(item, false)}, {"output_index", std::uint64_t{index}}});
      } else if (open_ != target) {
        // Arguments of an earlier call after another item: that call is already closed.
        continue;
      }
      OutputItem& item = outcome_.output[*target];
      // An opening delta with empty arguments announces the item without a delta event; one that
      // already has arguments causes both events.
      if (const std::string* args = string_at(function, "arguments"); args != nullptr && !args->empty()) {
        item.arguments += *args;
        out += event("response.function_call_arguments.delta", {{"delta", *args},
                                                                {"item_id", item.id},
                                                                {"output_index", std::uint64_t{*target}}});
      }
    }
  }
  // The reason is stored without ending the stream, because a usage chunk can still follow.
  if (const std::string* reason = string_at(&choice, "finish_reason")) finish_reason_ = *reason;
  return out;
}

std::string StreamConverter::finish() {
  std::string out;
  if (finished_) return out;
  // The open item's done events must precede the final event, and a repeated finish returns an
  // empty string.
  close_open(out);
  finished_ = true;
  // An unset reason compares unequal to "length" and so counts as completed; saw_finish_reason
  // lets the caller tell that case apart.
  outcome_.incomplete = finish_reason_ == "length";
  out += event(outcome_.incomplete ? "response.incomplete" : "response.completed",
               {{"response", response_object(identity_, outcome_)}});
  return out;
}

// The failed response keeps the skeleton's empty output list even if items were already streamed.
// After finish or an earlier fail it returns nothing, so a stream gets one closing event.
std::string StreamConverter::fail(std::string_view message) {
  if (finished_) return {};
  finished_ = true;
  JsonValue r = base_response(identity_, "failed");
  JsonObject& o = members(r);
  o["error"] = JsonObject{{"code", "server_error"}, {"message", std::string(message)}};
  if (outcome_.usage) o["usage"] = usage_json(*outcome_.usage);
  return event("response.failed", {{"response", std::move(r)}});
}

std::string error_body(std::string_view message, std::string_view type, std::string_view code) {
  return write_json(JsonValue(JsonObject{{"error", JsonObject{{"code", std::string(code)},
                                                              {"message", std::string(message)},
                                                              {"param", nullptr},
                                                              {"type", std::string(type)}}}}));
}

// The qualified name reaches the function of the outer namespace; without it this one would call
// itself.
std::string_view error_type_for_status(int status) { return kestrane::error_type_for_status(status); }

// The caller supplies the number, as no converter is involved. Code and message sit at the top
// level here, not under "error" as in error_body.
std::string error_event(std::uint64_t sequence_number, std::string_view code, std::string_view message) {
  std::string out = "event: error\ndata: ";
  out += write_json(JsonValue(JsonObject{{"code", std::string(code)},
                                         {"message", std::string(message)},
                                         {"param", nullptr},
                                         {"sequence_number", sequence_number},
                                         {"type", "error"}}));
  out += "\n\n";
  return out;
}

}  // namespace kestrane::responses
