// Reading a Messages request body into its records, with messages that name
// the member at fault as the API's own validation does.
#include "messages/messages.hpp"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <utility>

#include "json/span_walk.hpp"

namespace kestrane::messages {

namespace {

// What the reader keeps of a body: the members it reads, with their places
// in the text. Strings stay spans until read; the members it has no use for
// (tool inputs and schemas, unknown members) keep their span only.
struct Node {
  // The Null default matters: required() hands out a default Node for a missing member, and
  // as_string() or as_object() then refuse it just as they refuse a JSON null.
  json::Kind kind = json::Kind::Null;
  json::Span span;
  // Tells text_of() that the literal must be decoded; when false, the bytes between the quotes are
  // copied as they are.
  bool escaped = false;
  std::vector<std::pair<std::string, Node>> members;  // a kept object
  std::vector<Node> items;                            // a kept array

  bool is_object() const { return kind == json::Kind::Object; }
  bool is_array() const { return kind == json::Kind::Array; }
  bool is_string() const { return kind == json::Kind::String; }
  bool is_null() const { return kind == json::Kind::Null; }
  bool is_bool() const { return kind == json::Kind::True || kind == json::Kind::False; }
  // The kind itself carries the value, so a node that is no boolean gives false too; callers test
  // is_bool() to tell the two apart.
  bool get_bool() const { return kind == json::Kind::True; }
  bool is_number() const { return kind == json::Kind::Number; }
  const Node* if_contains(std::string_view key) const {
    // A linear search in text order. NodeBuilder::add() appends members without looking for
    // duplicates, so of two equal keys the earlier one is found.
    for (const auto& [name, node] : members) {
      if (name == key) return &node;
    }
    return nullptr;
  }
  bool contains(std::string_view key) const { return if_contains(key) != nullptr; }
};

// The body being read on this thread.
thread_local std::string_view t_text;
std::string_view t_text_for_numbers() { return t_text; }

// Whether a container's members are needed: everything but tool inputs,
// schemas and the members of unknown top-level members.
bool keep_children(const json::Path& path) {
  // The body itself, whatever its kind; finish() turns away a root that is not an object.
  if (path.depth() == 0) return true;
  static constexpr std::string_view kRead[] = {"messages", "system", "tools", "tool_choice",
                                               "metadata", "stop_sequences"};
  // Containers at every depth are judged by their top-level member, so messages.0.content.1 is
  // looked up as "messages". Scalars such as "model" need no entry: only open() asks this
  // question, and a scalar's node is kept or dropped by its parent.
  const std::string_view top = path.key(0);
  bool known = false;
  for (std::string_view k : kRead) known = known || top == k;
  if (!known) return false;
  // An array element has no key and is compared as an empty name, which matches neither. For
  // tools.0.input_schema the last key does match: the schema's node and span stay, its members do
  // not, and read_tools() later copies the text from the span.
  const std::string_view last = path.back().in_array ? std::string_view() : path.back().key;
  return last != "input" && last != "input_schema";
}

// Builds the Node tree from the events of a walk. open() and close() must come in matched pairs
// around a container's values, because the top of stack_ is taken to be the parent of whatever
// arrives next.
class NodeBuilder : public json::Visitor {
 public:
  explicit NodeBuilder(Node& root) : root_(root) {}

  bool open(const json::Path& path, json::Kind kind, std::size_t begin) override {
    // The end is not known yet, so the span stays empty until close() puts the full one in its
    // place.
    Node* node = add(path, kind, json::Span{begin, begin}, false);
    // Pushed even when the node is null, so that close() pops the matching entry. Such an entry
    // has keep false, which makes add() drop everything below it as well.
    stack_.push_back(Open{node, node != nullptr && keep_children(path)});
    return true;
  }
  bool close(const json::Path&, json::Kind, json::Span span) override {
    Open o = stack_.back();
    stack_.pop_back();
    if (o.node != nullptr) o.node->span = span;
    return true;
  }
  bool scalar(const json::Path& path, json::Kind kind, json::Span span, bool escaped) override {
    add(path, kind, span, escaped);
    return true;
  }

 private:
  struct Open {
    Node* node;  // null: inside a container that is not kept
    bool keep;   // its members are kept
  };

  // A node for the value at `path`, or null when its container is not kept.
  // Pointers into a container stay valid while it is open: values are only
  // ever added to the innermost open one.
  Node* add(const json::Path& path, json::Kind kind, json::Span span, bool escaped) {
    Node child;
    child.kind = kind;
    child.span = span;
    child.escaped = escaped;
    // The root has no parent on the stack, so it must be handled before stack_.back() is read.
    if (path.depth() == 0) {
      root_ = std::move(child);
      return &root_;
    }
    const Open& parent = stack_.back();
    if (!parent.keep) return nullptr;
    // Past the keep test the parent's node cannot be null, since open() sets keep only together
    // with a node.
    if (parent.node->is_array()) {
      parent.node->items.push_back(std::move(child));
      return &parent.node->items.back();
    }
    // The key is copied into the tree, so the member's name does not depend on the path once the
    // walk moves on.
    parent.node->members.emplace_back(std::string(path.back().key), std::move(child));
    return &parent.node->members.back().second;
  }

  // Belongs to whoever made the builder and must outlive it.
  Node& root_;
  std::vector<Open> stack_;
};

// Number texts as the JSON reader reads them: integers (no fraction or
// exponent, within 64 bits) apart from other numbers.
std::optional<std::int64_t> integer_of(const Node& n) {
  std::string_view t = n.span.of(t_text_for_numbers());
  // "42" gives 42, while "42.0" and "4e1" give nothing even though their values are whole.
  if (t.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // An integer past 64 bits ends in an error code here, and text with anything left over fails the
  // end check.
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

// For number nodes only, which the caller has to check; it takes the fractions and exponents that
// integer_of() refuses, such as "0.25".
double double_of(const Node& n) {
  std::string_view t = n.span.of(t_text_for_numbers());
  double v = 0;
  std::from_chars(t.data(), t.data() + t.size(), v);
  return v;
}

// The first failure of the read_request call running on this thread. After a
// failure the reader goes on over empty stand-ins, so that no step needs to
// check; only the first message counts.
thread_local std::optional<std::string>* t_error = nullptr;

void fail(const std::string& where, std::string_view what) {
  if (t_error != nullptr && !*t_error) *t_error = fmt::format("{}: {}", where, what);
}

// Lookups in this node find nothing, so the code after a failure sees each member as absent. It is
// static because callers hold on to the reference.
const Node& empty_object() {
  static const Node empty{json::Kind::Object, {}, false, {}, {}};
  return empty;
}

// The node must be a string. Its span includes the quotes: for a literal of 4 bytes, substr(1, 2)
// takes the 2 between them. The result is a copy that does not depend on the body.
std::string text_of(const Node& n) {
  std::string_view literal = n.span.of(t_text);
  if (!n.escaped) return std::string(literal.substr(1, literal.size() - 2));
  return json::decode_string(literal);
}

// Members of the body itself have an empty `where` and get no leading dot: "model", but
// "metadata.user_id".
std::string at(const std::string& where, std::string_view member) {
  return where.empty() ? std::string(member) : fmt::format("{}.{}", where, member);
}
// Array positions join the same way, which gives places such as "messages.0.content.2".
std::string at(const std::string& where, std::size_t index) {
  return fmt::format("{}.{}", where, index);
}

const Node& as_object(const Node& v, const std::string& where) {
  if (!v.is_object()) {
    fail(where, "Input should be an object");
    return empty_object();
  }
  return v;
}

std::string as_string(const Node& v, const std::string& where) {
  if (!v.is_string()) {
    fail(where, "Input should be a valid string");
    return {};
  }
  return text_of(v);
}

const Node& required(const Node& o, std::string_view key, const std::string& where) {
  static const Node missing;
  const Node* v = o.if_contains(key);
  if (v == nullptr) {
    fail(at(where, key), "Field required");
    return missing;
  }
  return *v;
}

std::optional<std::string> optional_string(const Node& o, std::string_view key,
                                           const std::string& where) {
  const Node* v = o.if_contains(key);
  // Null and absent mean the same. A value of the wrong type gives an empty string rather than
  // nullopt, with the failure recorded by as_string().
  if (v == nullptr || v->is_null()) return std::nullopt;
  return as_string(*v, at(where, key));
}

std::optional<double> optional_number(const Node& o, std::string_view key,
                                      const std::string& where) {
  const Node* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_number()) {
    fail(at(where, key), "Input should be a valid number");
    return std::nullopt;
  }
  // Integers are compared exactly before they become doubles. One too long for 64 bits is no
  // integer to integer_of() and goes on to the range test below.
  if (std::optional<std::int64_t> n = integer_of(*v)) {
    if (*n >= -1000000 && *n <= 1000000) return static_cast<double>(*n);
    fail(at(where, key), "Input should be a finite number");
    return std::nullopt;
  }
  // Sent on as a 32-bit float: anything beyond that range is no sampling value.
  const double d = double_of(*v);
  // Written as a negated range so that a NaN would fail it too. The number is still returned, but
  // finish() drops the request once a failure is recorded.
  if (!(d >= -1e6 && d <= 1e6)) fail(at(where, key), "Input should be a finite number");
  return d;
}

std::optional<std::uint32_t> optional_count(const Node& o, std::string_view key,
                                            const std::string& where) {
  const Node* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  // -1 stands for every refusal: a value that is no number, a fraction, an exponent or an integer
  // past 64 bits. So 3.0 is refused, 4294967295 passes and 4294967296 does not.
  std::int64_t n = -1;
  if (v->is_number()) n = integer_of(*v).value_or(-1);
  if (n < 0 || n > 0xFFFFFFFF) {
    fail(at(where, key), "Input should be a non-negative integer");
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(n);
}

ImageSource read_image_source(const Node& v, const std::string& where) {
  const Node& o = as_object(v, where);
  ImageSource source;
  // Other source types are accepted with their type alone; the conversion to chat leaves such
  // images out.
  source.type = as_string(required(o, "type", where), at(where, "type"));
  if (source.type == "base64") {
    source.media_type = as_string(required(o, "media_type", where), at(where, "media_type"));
    source.data = as_string(required(o, "data", where), at(where, "data"));
  } else if (source.type == "url") {
    source.url = as_string(required(o, "url", where), at(where, "url"));
  }
  return source;
}

// Declared ahead because read_blocks() and read_block() call each other for the content of a tool
// result. `nested` is true for that content and for the system prompt.
Block read_block(const Node& v, const std::string& where, bool nested);

std::vector<Block> read_blocks(const Node& v, const std::string& where, bool nested) {
  std::vector<Block> blocks;
  // The short form: a plain string stands for a single block. No type is set here, so this relies
  // on the one a new Block has.
  if (v.is_string()) {
    Block b;
    b.text = text_of(v);
    blocks.push_back(std::move(b));
    return blocks;
  }
  if (!v.is_array()) {
    fail(where, "Input should be a valid string or list of content blocks");
    return blocks;
  }
  const std::vector<Node>& a = v.items;
  blocks.reserve(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) blocks.push_back(read_block(a[i], at(where, i), nested));
  return blocks;
}

Block read_block(const Node& v, const std::string& where, bool nested) {
  const Node& o = as_object(v, where);
  std::string type = as_string(required(o, "type", where), at(where, "type"));
  Block b;
  if (type == "text") {
    b.type = BlockType::Text;
    b.text = as_string(required(o, "text", where), at(where, "text"));
  } else if (type == "image") {
    b.type = BlockType::Image;
    b.image = read_image_source(required(o, "source", where), at(where, "source"));
  } else if (nested && type != "document") {
    // In nested content, kinds other than text, image and document are not looked into and none of
    // their members is required. A tool result inside a tool result also ends here, so the
    // recursion goes one level deep at most.
    b.type = BlockType::Other;
  } else if (type == "tool_use" || type == "server_tool_use") {
    b.type = BlockType::ToolUse;
    b.id = as_string(required(o, "id", where), at(where, "id"));
    b.name = as_string(required(o, "name", where), at(where, "name"));
    const Node& input = required(o, "input", where);
    // Called for its check alone; the object it returns is not needed.
    as_object(input, at(where, "input"));
    // Taken from the body's text, since keep_children() kept no members for the input.
    b.input = json::compact(input.span.of(t_text));
  } else if (type == "tool_result") {
    b.type = BlockType::ToolResult;
    b.tool_use_id = as_string(required(o, "tool_use_id", where), at(where, "tool_use_id"));
    if (const Node* c = o.if_contains("content"); c != nullptr && !c->is_null()) {
      b.content = read_blocks(*c, at(where, "content"), true);
    }
    if (const Node* e = o.if_contains("is_error"); e != nullptr && !e->is_null()) {
      if (!e->is_bool()) fail(at(where, "is_error"), "Input should be a valid boolean");
      // A value of the wrong type reads as false, beside the failure recorded above.
      b.is_error = e->is_bool() && e->get_bool();
    }
  } else if (type == "thinking") {
    b.type = BlockType::Thinking;
    b.text = optional_string(o, "thinking", where).value_or("");
  } else if (type == "redacted_thinking") {
    b.type = BlockType::RedactedThinking;
  } else if (type == "document") {
    b.type = BlockType::Document;
    if (const Node* s = o.if_contains("source"); s != nullptr && s->is_object()) {
      // "data" is taken when the source's type is "text"; for other sources the block keeps its
      // kind with no text.
      if (auto data = optional_string(*s, "data", at(where, "source"));
          data && optional_string(*s, "type", at(where, "source")) == "text") {
        b.text = *data;
      }
    }
  } else {
    // Newer block kinds reach a native upstream as sent; a translation leaves them out.
    b.type = BlockType::Other;
  }
  return b;
}

ToolChoice read_tool_choice(const Node& v, const std::string& where) {
  const Node& o = as_object(v, where);
  ToolChoice choice;
  choice.type = as_string(required(o, "type", where), at(where, "type"));
  if (choice.type != "auto" && choice.type != "any" && choice.type != "tool" &&
      choice.type != "none") {
    fail(at(where, "type"), "Input should be 'auto', 'any', 'tool' or 'none'");
  }
  // A name is demanded for "tool" alone; with the other types one that was sent is ignored.
  if (choice.type == "tool") choice.name = as_string(required(o, "name", where), at(where, "name"));
  if (const Node* d = o.if_contains("disable_parallel_tool_use"); d != nullptr && !d->is_null()) {
    if (!d->is_bool()) fail(at(where, "disable_parallel_tool_use"), "Input should be a valid boolean");
    choice.disable_parallel_tool_use = d->is_bool() && d->get_bool();
  }
  return choice;
}

std::vector<ToolDefinition> read_tools(const Node& v, const std::string& where) {
  std::vector<ToolDefinition> tools;
  if (!v.is_array()) {
    fail(where, "Input should be a valid list");
    return tools;
  }
  const std::vector<Node>& a = v.items;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string w = at(where, i);
    const Node& o = as_object(a[i], w);
    ToolDefinition tool;
    tool.name = as_string(required(o, "name", w), at(w, "name"));
    tool.description = optional_string(o, "description", w);
    if (const Node* schema = o.if_contains("input_schema")) {
      as_object(*schema, at(w, "input_schema"));
      tool.input_schema = json::compact(schema->span.of(t_text));
    } else if (!o.contains("type")) {
      // A tool that names a "type" may come without a schema; one with neither is refused.
      fail(at(w, "input_schema"), "Field required");
    }
    tools.push_back(std::move(tool));
  }
  return tools;
}

// Runs under finish(), which sets t_text and t_error first. Members are read in a fixed order,
// "model" before "messages" and so on, so a body with several faults reports the earliest in this
// order, not in the text.
MessagesRequest read_object(const Node& o, RequestKind kind) {
  MessagesRequest r;
  r.model = as_string(required(o, "model", ""), "model");
  const Node& list = required(o, "messages", "");
  // Static so that `a` can refer to its items without a copy; with a bad "messages" the loop then
  // runs zero times.
  static const Node no_messages{json::Kind::Array, {}, false, {}, {}};
  if (!list.is_array()) fail("messages", "Input should be a valid list");
  const std::vector<Node>& a = list.is_array() ? list.items : no_messages.items;
  for (std::size_t i = 0; i < a.size(); ++i) {
    std::string w = at("messages", i);
    const Node& m = as_object(a[i], w);
    Message message;
    std::string role = as_string(required(m, "role", w), at(w, "role"));
    if (role == "user") {
      message.role = Role::User;
    } else if (role == "assistant") {
      message.role = Role::Assistant;
    } else if (role == "system") {
      message.role = Role::System;
    } else {
      // An unknown role is no failure here; to_chat_request() skips such a message.
      message.role = Role::Other;
    }
    message.content = read_blocks(required(m, "content", w), at(w, "content"), false);
    r.messages.push_back(std::move(message));
  }
  if (const Node* s = o.if_contains("system"); s != nullptr && !s->is_null()) {
    // Read as nested content, so a tool_use block in the system prompt becomes Other.
    r.system = read_blocks(*s, "system", true);
  }
  r.max_tokens = optional_count(o, "max_tokens", "");
  // A malformed value has already failed in optional_count(), so this message is seen when the
  // member is absent or null. Other request kinds may leave it out.
  if (kind == RequestKind::Create && !r.max_tokens) fail("max_tokens", "Field required");
  if (const Node* s = o.if_contains("stop_sequences"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) fail("stop_sequences", "Input should be a valid list");
    if (s->is_array()) {
      const std::vector<Node>& list = s->items;
      for (std::size_t i = 0; i < list.size(); ++i) {
        r.stop_sequences.push_back(as_string(list[i], at("stop_sequences", i)));
      }
    }
  }
  if (const Node* s = o.if_contains("stream"); s != nullptr && !s->is_null()) {
    if (!s->is_bool()) fail("stream", "Input should be a valid boolean");
    r.stream = s->is_bool() && s->get_bool();
  }
  r.temperature = optional_number(o, "temperature", "");
  r.top_p = optional_number(o, "top_p", "");
  r.top_k = optional_count(o, "top_k", "");
  if (const Node* t = o.if_contains("tools"); t != nullptr && !t->is_null()) {
    r.tools = read_tools(*t, "tools");
  }
  if (const Node* c = o.if_contains("tool_choice"); c != nullptr && !c->is_null()) {
    r.tool_choice = read_tool_choice(*c, "tool_choice");
  }
  if (const Node* m = o.if_contains("metadata"); m != nullptr && !m->is_null()) {
    r.user_id = optional_string(as_object(*m, "metadata"), "user_id", "metadata");
  }
  return r;
}

}  // namespace

// The body and the tree the reader keeps of it, for a walk run elsewhere.
struct RequestReader::Impl {
  // The builder holds a reference to root, so an Impl must stay where it was made; the unique_ptr
  // in RequestReader sees to that.
  explicit Impl(std::string_view text) : body(text), builder(root) {}
  std::string_view body;
  Node root;
  NodeBuilder builder;
};

// The body is viewed, not copied, and the nodes hold places in it, so it must stay unchanged until
// finish() has returned.
RequestReader::RequestReader(std::string_view body) : impl_(std::make_unique<Impl>(body)) {}
// Defined here, where Impl is complete, as unique_ptr needs the full type to delete it.
RequestReader::~RequestReader() = default;

json::Visitor& RequestReader::visitor() { return impl_->builder; }

// To be called after the walk over the same body has ended without an error, since container spans
// are filled in as the containers close.
Result<MessagesRequest, std::string> RequestReader::finish(RequestKind kind) {
  if (!impl_->root.is_object()) return std::string("The request body must be a JSON object");
  std::optional<std::string> error;
  // The previous values are kept and put back below, so a reading already under way on this thread
  // goes on with its own body and error.
  std::optional<std::string>* outer = std::exchange(t_error, &error);
  std::string_view outer_text = std::exchange(t_text, impl_->body);
  MessagesRequest request = read_object(impl_->root, kind);
  t_error = outer;
  t_text = outer_text;
  if (error) return std::move(*error);
  return request;
}

Result<MessagesRequest, std::string> read_request(std::string_view body, RequestKind kind) {
  RequestReader reader(body);
  // A body that breaks off halfway leaves a partial tree, so finish() is not reached after a walk
  // error.
  if (auto error = json::walk(body, reader.visitor())) {
    return "The request body is not valid JSON: " + error->message;
  }
  return reader.finish(kind);
}

}  // namespace kestrane::messages
