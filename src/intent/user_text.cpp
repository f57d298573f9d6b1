// Picking the user message that the classifiers look at, and the user's own words in it.
#include "intent/user_text.hpp"

#include <array>

#include "types/unicode.hpp"

namespace kestrane {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_at(std::string_view text, std::size_t pos, std::string_view word) {
  if (text.size() - pos < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower(text[pos + i]) != ascii_lower(word[i])) return false;
  }
  return true;
}

// An entry written in square brackets ("[SYSTEM]") marks a whole text as the
// agent's when the text begins with it; any other entry names an element.
bool is_marker(std::string_view entry) {
  return entry.size() > 2 && entry.front() == '[' && entry.back() == ']';
}

bool tag_name_ends(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return false;  // "<tag" at the very end is no element
  const char c = text[pos];
  return c == '>' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '/';
}

// The start of an opening tag <name ...> or <name> of an ignored element at
// or after `from`, and which name it is; npos when there is none.
std::size_t find_open(std::string_view text, std::size_t from, std::span<const std::string> tags,
                      std::string_view& name) {
  for (std::size_t lt = text.find('<', from); lt != std::string_view::npos;
       lt = text.find('<', lt + 1)) {
    for (const std::string& tag : tags) {
      if (tag.empty() || is_marker(tag) || !iequals_at(text, lt + 1, tag)) continue;
      if (!tag_name_ends(text, lt + 1 + tag.size())) continue;
      name = tag;
      return lt;
    }
  }
  return std::string_view::npos;
}

// Where the element opened at `open` ends (one past its closing tag), or the
// end of the text when it is not closed. A self-closing <name/> ends at once.
std::size_t element_end(std::string_view text, std::size_t open, std::string_view name) {
  const std::size_t gt = text.find('>', open);
  if (gt == std::string_view::npos) return text.size();
  if (text[gt - 1] == '/') return gt + 1;
  for (std::size_t lt = text.find("</", gt); lt != std::string_view::npos;
       lt = text.find("</", lt + 2)) {
    if (!iequals_at(text, lt + 2, name)) continue;
    std::size_t after = lt + 2 + name.size();
    while (after < text.size() && (text[after] == ' ' || text[after] == '\t')) ++after;
    if (after < text.size() && text[after] == '>') return after + 1;
  }
  return text.size();
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

struct QuotePair {
  std::string_view open;
  std::string_view close;
};
constexpr std::array<QuotePair, 5> kQuotes{{
    {"\"", "\""}, {"'", "'"}, {"`", "`"}, {"\u201c", "\u201d"}, {"\u2018", "\u2019"}}};

std::string_view unquote(std::string_view s) {
  for (const QuotePair& q : kQuotes) {
    if (s.size() >= q.open.size() + q.close.size() && s.starts_with(q.open) &&
        s.ends_with(q.close)) {
      std::string_view inner = s.substr(q.open.size(), s.size() - q.open.size() - q.close.size());
      // "a" and "b": two quoted phrases, not one wrapped text.
      if (inner.find(q.close) != std::string_view::npos) continue;
      return trim(inner);
    }
  }
  return s;
}

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The content of a text that is one element <name>…</name> as a whole (an
// agent's wrapper around the task), else the text.
std::string_view unwrap(std::string_view s) {
  if (s.size() < 7 || s.front() != '<' || s.back() != '>') return s;
  std::size_t end = 1;
  while (end < s.size() && is_tag_char(s[end])) ++end;
  if (end == 1 || end >= s.size() || s[end] != '>') return s;
  const std::string_view name = s.substr(1, end - 1);
  if (s.size() < 2 * name.size() + 5) return s;  // no room for </name>
  const std::size_t close_at = s.size() - name.size() - 3;
  if (close_at <= end || s.substr(close_at, 2) != "</" || s.substr(close_at + 2, name.size()) != name) {
    return s;
  }
  const std::string_view inner = s.substr(end + 1, close_at - end - 1);
  // <a>x</a><a>y</a> is two elements, not one.
  if (inner.find(s.substr(close_at)) != std::string_view::npos) return s;
  return trim(inner);
}

std::string_view own_words(std::string_view s) { return unquote(unwrap(trim(s))); }

}  // namespace

// Supplies the classifiers' input: a backward scan finds the newest user message, and lowered_text
// prepares its text for keyword matching. The returned pointer refers into the caller's span.
const ChatMessage* last_user_message(std::span<const ChatMessage> messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == MessageRole::User) return &*it;
  }
  return nullptr;
}

std::string lowered_text(const MessageContent& content) {
  if (const std::string* text = content.text()) return unicode_lower(*text);
  if (content.is_none()) return {};
  std::string out;
  bool first = true;
  for (const ContentPart& part : *content.parts()) {
    const auto* text = std::get_if<ContentPart::Text>(&part.part);
    if (text == nullptr) continue;
    // Only text parts clear the flag, so "A", an image and "B" give "a\nb" with a single
    // separator.
    if (!first) out += '\n';
    first = false;
    out += unicode_lower(text->text);
  }
  return out;
}

std::string strip_scaffolding(std::string_view text, std::span<const std::string> ignore_tags) {
  const std::string_view trimmed = trim(text);
  for (const std::string& entry : ignore_tags) {
    if (is_marker(entry) && iequals_at(trimmed, 0, entry)) return {};
  }
  std::string kept;
  std::string_view name;
  std::size_t pos = 0;
  for (std::size_t open = find_open(text, 0, ignore_tags, name); open != std::string_view::npos;
       open = find_open(text, pos, ignore_tags, name)) {
    kept.append(text.substr(pos, open - pos));
    // A line break keeps the words on either side apart.
    kept += '\n';
    pos = element_end(text, open, name);
  }
  if (pos == 0) return std::string(own_words(text));
  kept.append(text.substr(pos));
  return std::string(own_words(kept));
}

std::string user_words(const MessageContent& content, std::span<const std::string> ignore_tags) {
  if (const std::string* text = content.text()) return strip_scaffolding(*text, ignore_tags);
  std::string out;
  if (content.is_none()) return out;
  for (const ContentPart& part : *content.parts()) {
    const auto* text = std::get_if<ContentPart::Text>(&part.part);
    if (text == nullptr) continue;
    std::string words = strip_scaffolding(text->text, ignore_tags);
    if (words.empty()) continue;
    if (!out.empty()) out += '\n';
    out += words;
  }
  return out;
}

const ChatMessage* newest_user_words(std::span<const ChatMessage> messages,
                                     std::span<const std::string> ignore_tags, std::string& words) {
  words.clear();
  const ChatMessage* user = last_user_message(messages);
  if (user == nullptr) return nullptr;
  words = user_words(user->content, ignore_tags);
  if (!words.empty()) return user;
  // An agent's note sent as a user message of its own after the user's
  // (text, none of it the user's words): the user's words are in the user
  // messages just before it, in the same turn.
  if (user->content.text_size() == 0) return nullptr;
  for (std::size_t i = static_cast<std::size_t>(user - messages.data()); i-- > 0;) {
    const ChatMessage& earlier = messages[i];
    if (earlier.role == MessageRole::System || earlier.role == MessageRole::Developer) continue;
    if (earlier.role != MessageRole::User) break;
    words = user_words(earlier.content, ignore_tags);
    if (!words.empty()) return &earlier;
    if (earlier.content.text_size() == 0) break;
  }
  words.clear();
  return nullptr;
}

}  // namespace kestrane
