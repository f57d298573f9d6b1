// The egress guard over a Messages request body sent on as received.
#include "fronts/messages/messages_egress.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <vector>

namespace kestrane {

namespace {

namespace bj = boost::json;

// Every string inside a tool input (keys stay as they are).
void input_strings(bj::value& v, std::vector<bj::string*>& out) {
  // Pointers into the parsed tree are collected, not copies, so a replaced text can be written
  // back in place. Numbers, booleans and nulls match no branch and are passed by, while arrays and
  // objects are walked to any depth.
  if (v.is_string()) {
    out.push_back(&v.get_string());
  } else if (v.is_array()) {
    for (bj::value& item : v.get_array()) input_strings(item, out);
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) input_strings(member.value(), out);
  }
}

// The texts of a content (a string, or blocks) that leave the machine.
void content_texts(bj::value& content, std::vector<bj::string*>& out) {
  if (content.is_string()) {
    out.push_back(&content.get_string());
    return;
  }
  // A content that is neither string nor array, such as null, adds no text.
  if (!content.is_array()) return;
  for (bj::value& block : content.get_array()) {
    if (!block.is_object()) continue;
    bj::object& b = block.get_object();
    if (bj::value* text = b.if_contains("text"); text != nullptr && text->is_string()) {
      out.push_back(&text->get_string());
    }
    // A block is not sorted by its type: whichever of "text", "input" and "content" it has is
    // read. A tool result whose content is a list of blocks is reached by the recursion on
    // "content".
    if (bj::value* input = b.if_contains("input")) input_strings(*input, out);
    if (bj::value* nested = b.if_contains("content")) content_texts(*nested, out);
  }
}

}  // namespace

std::string blocked_message(const http::Response& reply) {
  boost::system::error_code ec;
  bj::value v = bj::parse(reply.body, ec);
  if (!ec && v.is_object()) {
    if (const bj::value* e = v.get_object().if_contains("error"); e != nullptr && e->is_object()) {
      if (const bj::value* m = e->get_object().if_contains("message"); m != nullptr && m->is_string()) {
        return std::string(m->get_string());
      }
    }
  }
  return "Request blocked by the egress guard";
}

MessagesEgress guard_messages_body(const AppState& state, const std::string& body,
                                   const std::optional<std::string>& credential, guard::Path path) {
  const guard::EgressGuard* egress = state.egress_guard.get();
  // The default result has kind Send and no redacted_body, which tells the caller to send the body
  // as it was received.
  if (egress == nullptr || !egress->applies_to(path)) return {};
  boost::system::error_code ec;
  bj::value root = bj::parse(body, ec);
  if (ec || !root.is_object()) return {};

  // These pointers refer to strings inside `root`, so nothing may be added to or removed from the
  // tree until it is serialized. Only the strings' own contents change.
  std::vector<bj::string*> texts;
  bj::object& o = root.get_object();
  if (bj::value* system = o.if_contains("system")) content_texts(*system, texts);
  if (bj::value* list = o.if_contains("messages"); list != nullptr && list->is_array()) {
    for (bj::value& m : list->get_array()) {
      if (!m.is_object()) continue;
      if (bj::value* content = m.get_object().if_contains("content")) content_texts(*content, texts);
    }
  }
  // Each text becomes one message of a chat request that the guard inspects
  // as it would any other; finding indexes are indexes into `texts`.
  ChatCompletionRequest mirror;
  mirror.model = "messages";
  mirror.messages.reserve(texts.size());
  // Texts and messages are pushed in step, which keeps mirror.messages[i] the counterpart of
  // texts[i]. The write-back loop relies on that.
  for (const bj::string* t : texts) {
    ChatMessage m;
    m.content = std::string(t->data(), t->size());
    mirror.messages.push_back(std::move(m));
  }
  EgressStep step = guard_egress(state, mirror, credential, path);
  MessagesEgress result;
  result.kind = step.kind;
  if (step.kind == EgressStep::Kind::Block) {
    result.block_message = step.reply ? blocked_message(*step.reply) : "Request blocked by the egress guard";
    return result;
  }
  // Past Block and Send, the kind alone tells the caller what to do, and no body is built.
  if (step.kind != EgressStep::Kind::Send) return result;
  bool changed = false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string* now = mirror.messages[i].content.text();
    // The guard edits `mirror` in place, so a text that differs from its source is one it
    // replaced.
    if (now == nullptr || std::string_view(*now) == std::string_view(*texts[i])) continue;
    texts[i]->assign(now->data(), now->size());
    changed = true;
  }
  // Serializing could change spacing and escapes, so it happens only after a real replacement.
  if (changed) result.redacted_body = bj::serialize(root);
  return result;
}

}  // namespace kestrane
