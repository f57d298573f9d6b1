// Reading a Messages request body into its records, with messages that name
// the member at fault as the API's own validation does.
#include "messages/messages.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fmt/format.h>

#include <utility>

namespace kestrane::messages {

namespace {

namespace bj = boost::json;

// The first failure of the read_request call running on this thread. After a
// failure the reader goes on over empty stand-ins, so that no step needs to
// check; only the first message counts.
thread_local std::optional<std::string>* t_error = nullptr;

void fail(const std::string& where, std::string_view what) {
  if (t_error != nullptr && !*t_error) *t_error = fmt::format("{}: {}", where, what);
}

const bj::object& empty_object() {
  static const bj::object empty;
  return empty;
}

std::string at(const std::string& where, std::string_view member) {
  return where.empty() ? std::string(member) : fmt::format("{}.{}", where, member);
}
std::string at(const std::string& where, std::size_t index) {
  return fmt::format("{}.{}", where, index);
}

const bj::object& as_object(const bj::value& v, const std::string& where) {
  if (!v.is_object()) {
    fail(where, "Input should be an object");
    return empty_object();
  }
  return v.get_object();
}

std::string as_string(const bj::value& v, const std::string& where) {
  if (!v.is_string()) {
    fail(where, "Input should be a valid string");
    return {};
  }
  return std::string(v.get_string());
}

const bj::value& required(const bj::object& o, std::string_view key, const std::string& where) {
  static const bj::value missing;
  const bj::value* v = o.if_contains(key);
  if (v == nullptr) {
    fail(at(where, key), "Field required");
    return missing;
  }
  return *v;
}

std::optional<std::string> optional_string(const bj::object& o, std::string_view key,
                                           const std::string& where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return as_string(*v, at(where, key));
}

std::optional<double> optional_number(const bj::object& o, std::string_view key,
                                      const std::string& where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (v->is_double()) {
    // Sent on as a 32-bit float: anything beyond that range is no sampling value.
    if (!(v->get_double() >= -1e6 && v->get_double() <= 1e6)) fail(at(where, key), "Input should be a finite number");
    return v->get_double();
  }
  if (v->is_int64() && v->get_int64() >= -1000000 && v->get_int64() <= 1000000) {
    return static_cast<double>(v->get_int64());
  }
  if (v->is_uint64() && v->get_uint64() <= 1000000) return static_cast<double>(v->get_uint64());
  fail(at(where, key), v->is_number() ? "Input should be a finite number" : "Input should be a valid number");
  return std::nullopt;
}

std::optional<std::uint32_t> optional_count(const bj::object& o, std::string_view key,
                                            const std::string& where) {
  const bj::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  std::int64_t n = -1;
  if (v->is_int64()) n = v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= 0xFFFFFFFFu) n = static_cast<std::int64_t>(v->get_uint64());
  if (n < 0 || n > 0xFFFFFFFF) {
    fail(at(where, key), "Input should be a non-negative integer");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

ImageSource read_image_source(const bj::value& v, const std::string& where) {
  const bj::object& o = as_object(v, where);
  ImageSource source;
  source.type = as_string(required(o, "type", where), at(where, "type"));
  if (source.type == "base64") {
    source.media_type = as_string(required(o, "media_type", where), at(where, "media_type"));
    source.data = as_string(required(o, "data", where), at(where, "data"));
  } else if (source.type == "url") {
    source.url = as_string(required(o, "url", where), at(where, "url"));
  }
  return source;
}

Block read_block(const bj::value& v, const std::string& where, bool nested);

std::vector<Block> read_blocks(const bj::value& v, const std::string& where, bool nested) {
  std::vector<Block> blocks;
  if (v.is_string()) {
    Block b;
    b.text = std::string(v.get_string());
    blocks.push_back(std::move(b));
    return blocks;
  }
  if (!v.is_array()) {
    fail(where, "Input should be a valid string or list of content blocks");
    return blocks;
  }
  const bj::array& a = v.get_array();
  blocks.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) blocks.push_back(read_block(a[i], at(where, i), nested));
  return blocks;
}

Block read_block(const bj::value& v, const std::string& where, bool nested) {
  const bj::object& o = as_object(v, where);
  std::string type = as_string(required(o, "type", where), at(where, "type"));
  Block b;
  if (type == "text") {
    b.type = BlockType::Text;
    b.text = as_string(required(o, "text", where), at(where, "text"));
  } else if (type == "image") {
    b.type = BlockType::Image;
    b.image = read_image_source(required(o, "source", where), at(where, "source"));
  } else if (nested && type != "document") {
    b.type = BlockType::Other;
  } else if (type == "tool_use" || type == "server_tool_use") {
    b.type = BlockType::ToolUse;
    b.id = as_string(required(o, "id", where), at(where, "id"));
    b.name = as_string(required(o, "name", where), at(where, "name"));
    const bj::value& input = required(o, "input", where);
    as_object(input, at(where, "input"));
    b.input = bj::serialize(input);
  } else if (type == "tool_result") {
    b.type = BlockType::ToolResult;
    b.tool_use_id = as_string(required(o, "tool_use_id", where), at(where, "tool_use_id"));
    if (const bj::value* c = o.if_contains("content"); c != nullptr && !c->is_null()) {
      b.content = read_blocks(*c, at(where, "content"), true);
    }
    if (const bj::value* e = o.if_contains("is_error"); e != nullptr && !e->is_null()) {
      if (!e->is_bool()) fail(at(where, "is_error"), "Input should be a valid boolean");
      b.is_error = e->is_bool() && e->get_bool();
    }
  } else if (type == "thinking") {
    b.type = BlockType::Thinking;
    b.text = optional_string(o, "thinking", where).value_or("");
  } else if (type == "redacted_thinking") {
    b.type = BlockType::RedactedThinking;
  } else if (type == "document") {
    b.type = BlockType::Document;
    if (const bj::value* s = o.if_contains("source"); s != nullptr && s->is_object()) {
      if (auto data = optional_string(s->get_object(), "data", at(where, "source"));
          data && optional_string(s->get_object(), "type", at(where, "source")) == "text") {
        b.text = *data;
      }
    }
  } else {
    // Newer block kinds reach a native upstream as sent; a translation leaves them out.
    b.type = BlockType::Other;
  }
  return b;
}

ToolChoice read_tool_choice(const bj::value& v, const std::string& where) {
  const bj::object& o = as_object(v, where);
  ToolChoice choice;
  choice.type = as_string(required(o, "type", where), at(where, "type"));
  if (choice.type != "auto" && choice.type != "any" && choice.type != "tool" &&
      choice.type != "none") {
    fail(at(where, "type"), "Input should be 'auto', 'any', 'tool' or 'none'");
  }
  if (choice.type == "tool") choice.name = as_string(required(o, "name", where), at(where, "name"));
  if (const bj::value* d = o.if_contains("disable_parallel_tool_use"); d != nullptr && !d->is_null()) {
    if (!d->is_bool()) fail(at(where, "disable_parallel_tool_use"), "Input should be a valid boolean");
    choice.disable_parallel_tool_use = d->is_bool() && d->get_bool();
  }
  return choice;
}

std::vector<ToolDefinition> read_tools(const bj::value& v, const std::string& where) {
  std::vector<ToolDefinition> tools;
  if (!v.is_array()) {
    fail(where, "Input should be a valid list");
    return tools;
  }
  const bj::array& a = v.get_array();
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string w = at(where, i);
    const bj::object& o = as_object(a[i], w);
    ToolDefinition tool;
    tool.name = as_string(required(o, "name", w), at(w, "name"));
    tool.description = optional_string(o, "description", w);
    if (const bj::value* schema = o.if_contains("input_schema")) {
      as_object(*schema, at(w, "input_schema"));
      tool.input_schema = bj::serialize(*schema);
    } else if (!o.contains("type")) {
      fail(at(w, "input_schema"), "Field required");
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

MessagesRequest read_object(const bj::object& o, RequestKind kind) {
  MessagesRequest r;
  r.model = as_string(required(o, "model", ""), "model");
  const bj::value& list = required(o, "messages", "");
  static const bj::array no_messages;
  if (!list.is_array()) fail("messages", "Input should be a valid list");
  const bj::array& a = list.is_array() ? list.get_array() : no_messages;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string w = at("messages", i);
    const bj::object& m = as_object(a[i], w);
    Message message;
    std::string role = as_string(required(m, "role", w), at(w, "role"));
    if (role == "user") {
      message.role = Role::User;
    } else if (role == "assistant") {
      message.role = Role::Assistant;
    } else if (role == "system") {
      message.role = Role::System;
    } else {
      message.role = Role::Other;
    }
    message.content = read_blocks(required(m, "content", w), at(w, "content"), false);
    r.messages.push_back(std::move(message));
  }
  if (const bj::value* s = o.if_contains("system"); s != nullptr && !s->is_null()) {
    r.system = read_blocks(*s, "system", true);
  }
  r.max_tokens = optional_count(o, "max_tokens", "");
  if (kind == RequestKind::Create && !r.max_tokens) fail("max_tokens", "Field required");
  if (const bj::value* s = o.if_contains("stop_sequences"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) fail("stop_sequences", "Input should be a valid list");
    if (s->is_array()) {
      const bj::array& list = s->get_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        r.stop_sequences.push_back(as_string(list[i], at("stop_sequences", i)));
      }
    }
  }
  if (const bj::value* s = o.if_contains("stream"); s != nullptr && !s->is_null()) {
    if (!s->is_bool()) fail("stream", "Input should be a valid boolean");
    r.stream = s->is_bool() && s->get_bool();
  }
  r.temperature = optional_number(o, "temperature", "");
  r.top_p = optional_number(o, "top_p", "");
  r.top_k = optional_count(o, "top_k", "");
  if (const bj::value* t = o.if_contains("tools"); t != nullptr && !t->is_null()) {
    r.tools = read_tools(*t, "tools");
  }
  if (const bj::value* c = o.if_contains("tool_choice"); c != nullptr && !c->is_null()) {
    r.tool_choice = read_tool_choice(*c, "tool_choice");
  }
  if (const bj::value* m = o.if_contains("metadata"); m != nullptr && !m->is_null()) {
    r.user_id = optional_string(as_object(*m, "metadata"), "user_id", "metadata");
  }
  return r;
}

}  // namespace

Result<MessagesRequest, std::string> read_request(std::string_view body, RequestKind kind) {
  boost::system::error_code ec;
  bj::parse_options options;
  options.max_depth = 64;
  bj::value v = bj::parse(body, ec, {}, options);
  if (ec) return std::string("The request body is not valid JSON: ") + ec.message();
  if (!v.is_object()) return std::string("The request body must be a JSON object");
  std::optional<std::string> error;
  std::optional<std::string>* outer = std::exchange(t_error, &error);
  MessagesRequest request = read_object(v.get_object(), kind);
  t_error = outer;
  if (error) return std::move(*error);
  return request;
}

}  // namespace kestrane::messages
