// The request view's walk.
#include "core/request_view.hpp"

#include <unordered_map>
#include <utility>

namespace kestrane {

namespace {

// A member name of lower-case letters and punctuation only ("type",
// "input_schema"): the API's words, which hold no credential. Any other name
// may be the client's own text.
bool is_plain_name(std::string_view key) {
  for (char c : key) {
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Where a value sits, for log lines and replies: the client's own member
// names are written as "<name>", so that a place never quotes the request.
std::string place_of(const json::Path& path) {
  std::string out;
  for (std::size_t i = 0; i < path.depth(); ++i) {
    if (!out.empty()) out.push_back('.');
    const json::Step& s = path[i];
    if (s.in_array) {
      out += std::to_string(s.index);
    } else if (is_plain_name(s.key)) {
      out.append(s.key);
    } else {
      out += "<name>";
    }
  }
  return out;
}

bool is_opaque_member(std::string_view key) {
  return key == "signature" || key == "encrypted_content" || key == "file_data";
}

class ViewBuilder : public json::Visitor {
 public:
  ViewBuilder(std::string_view body, RequestView& view) : body_(body), view_(view) {
    // Room made once for what a usual request holds.
    view_.texts.reserve(32);
    frames_.reserve(16);
  }

  bool open(const json::Path& path, json::Kind kind, std::size_t) override {
    count_item(path);
    note_name(path);
    if (kind == json::Kind::Object) {
      Frame f;
      f.depth = path.depth();
      f.first_text = view_.texts.size();
      frames_.push_back(std::move(f));
    }
    return true;
  }

  bool close(const json::Path& path, json::Kind kind, json::Span) override {
    if (kind != json::Kind::Object) return true;
    if (is_item(path)) finish_item(path.key(0) == "messages");
    Frame f = std::move(frames_.back());
    frames_.pop_back();
    finish_object(path, f);
    return true;
  }

  bool scalar(const json::Path& path, json::Kind kind, json::Span span, bool escaped) override {
    count_item(path);
    note_name(path);
    if (path.depth() == 1) top_level(path.key(0), kind, span);
    if (kind != json::Kind::String) return true;
    const bool member = path.depth() > 0 && !path.back().in_array;
    const std::string_view key = member ? path.back().key : std::string_view();
    if (member && is_opaque_member(key)) {
      if (key == "signature" && !frames_.empty()) frames_.back().has_signature = true;
      return true;
    }
    std::string text = escaped ? json::decode_string(span.of(body_))
                               : std::string(span.of(body_).substr(1, span.size() - 2));
    note_item_text(path, text);
    if (member && !frames_.empty() && frames_.back().depth + 1 == path.depth()) {
      Frame& f = frames_.back();
      if (key == "type") f.type = text;
      if (key == "data") f.data = Member{span, view_.texts.size()};
      if (key == "media_type") f.media_type = span;
      if (key == "image_url") f.image_url = Member{span, view_.texts.size()};
      if (key == "text") f.text = Member{span, view_.texts.size()};
      if (key == "content" || key == "output") f.output = view_.texts.size();
    }
    view_.texts.push_back(ViewText{span, std::move(text), place_of(path), false, false, false, {}});
    return true;
  }

 private:
  struct Member {
    json::Span span;
    std::size_t text = 0;  // index in view_.texts
  };
  struct Frame {
    std::size_t depth = 0;
    std::size_t first_text = 0;
    std::string type;
    bool has_signature = false;
    std::optional<Member> data;
    std::optional<json::Span> media_type;
    std::optional<Member> image_url;
    std::optional<Member> text;
    // A "source" member with a base64 payload.
    std::optional<Member> source_data;
    std::optional<json::Span> source_media_type;
    // A "content" or "output" member that is a string; the "text" members of
    // the text parts in a list held by either.
    std::optional<std::size_t> output;
    std::vector<std::size_t> part_texts;
  };

  void top_level(std::string_view key, json::Kind kind, json::Span span) {
    if (key == "model" && kind == json::Kind::String) {
      view_.model = json::decode_string(span.of(body_));
      view_.has_model = true;
    } else if (key == "stream") {
      view_.stream = kind == json::Kind::True;
    } else if (key == "previous_response_id") {
      view_.has_previous_response = kind != json::Kind::Null;
    }
  }

  // Member names leave the machine too. A name of lower-case letters and
  // punctuation only ("type", "input_schema") cannot hold a credential, which
  // always has digits or capitals; the others are scanned once per spelling.
  void note_name(const json::Path& path) {
    if (path.depth() == 0 || path.back().in_array) return;
    const json::Step& step = path.back();
    if (is_plain_name(step.key)) return;
    auto [it, fresh] = names_.emplace(std::string(step.key), view_.texts.size());
    if (!fresh) {
      view_.texts[it->second].also.push_back(step.key_span);
      return;
    }
    view_.texts.push_back(
        ViewText{step.key_span, std::string(step.key), place_of(path) + " (name)", false, false, false, {}});
  }

  void count_item(const json::Path& path) {
    if (path.depth() == 2 && path[1].in_array &&
        (path.key(0) == "messages" || path.key(0) == "input")) {
      ++view_.items;
      item_ = Item{};
    }
    if (path.depth() == 2 && path[1].in_array && path.key(0) == "tools") view_.has_tools = true;
  }

  // An element of "input" (Responses) or "messages" (Messages).
  static bool is_item(const json::Path& path) {
    return path.depth() == 2 && path[1].in_array &&
           (path.key(0) == "input" || path.key(0) == "messages");
  }

  // The role, type and texts of the item being read; `text` is the string
  // about to become view_.texts[view_.texts.size()].
  void note_item_text(const json::Path& path, const std::string& text) {
    if (path.depth() == 1 && path.key(0) == "input") {
      newest_user_ = {view_.texts.size()};
      view_.last_item_type = "message";
      return;
    }
    if (path.depth() < 3 || !path[1].in_array) return;
    const std::string_view list = path.key(0);
    if (list != "input" && list != "messages") return;
    if (path.depth() == 3) {
      if (path.key(2) == "role") item_.role = text;
      if (path.key(2) == "type" && list == "input") item_.type = text;
      if (path.key(2) == "content") item_.texts.push_back(view_.texts.size());
    } else if (path.depth() == 5 && list == "input" && path.key(2) == "content" &&
               path[3].in_array && path.key(4) == "text") {
      item_.texts.push_back(view_.texts.size());
    }
  }

  // A content block of a Messages item: its text, if it is a text block.
  void note_block(const json::Path& path, const Frame& f) {
    if (path.depth() != 4 || path.key(0) != "messages" || !path[1].in_array ||
        path.key(2) != "content" || !path[3].in_array) {
      return;
    }
    if (f.type == "text" && f.text) item_.texts.push_back(f.text->text);
    if (f.type == "tool_result") item_.tool_result = true;
  }

  void finish_item(bool messages) {
    if (!messages) {
      view_.last_item_type = !item_.type.empty() ? item_.type : (item_.role.empty() ? "" : "message");
    }
    if (item_.role == "user") {
      newest_user_ = std::move(item_.texts);
      view_.user_tool_result = item_.tool_result;
    }
    item_ = Item{};
  }

 public:
  // After the walk: the newest user message's texts, copied once.
  void finish() {
    if (!newest_user_) return;
    std::vector<std::string> texts;
    texts.reserve(newest_user_->size());
    for (std::size_t i : *newest_user_) texts.push_back(view_.texts[i].text);
    view_.newest_user_texts = std::move(texts);
  }

 private:

  void drop(const std::optional<Member>& m) {
    if (m) view_.texts[m->text].dropped = true;
  }

  void finish_object(const json::Path& path, Frame& f) {
    note_tool_output(path, f);
    note_block(path, f);
    if (f.has_signature) {
      for (std::size_t i = f.first_text; i < view_.texts.size(); ++i) view_.texts[i].signed_block = true;
    }
    if (f.type == "redacted_thinking") drop(f.data);
    const bool is_source = path.depth() > 0 && path.key(path.depth() - 1) == "source";
    if (is_source && f.type == "base64") {
      // Binary payloads (images, PDF documents) are no text to scan.
      drop(f.data);
      if (!frames_.empty() && f.data) {
        frames_.back().source_data = f.data;
        frames_.back().source_media_type = f.media_type;
      }
    }
    if (f.type == "image" && f.source_data) {
      view_.images.push_back(ViewImage{f.source_data->span, f.source_media_type, false, place_of(path)});
    }
    if (f.type == "input_image" && f.image_url &&
        view_.texts[f.image_url->text].text.starts_with("data:")) {
      drop(f.image_url);
      view_.images.push_back(ViewImage{f.image_url->span, std::nullopt, true, place_of(path)});
    }
  }

  // A text part inside the "content" or "output" list of the object below
  // it hands its text up; a tool_result or function_call_output marks its own.
  void note_tool_output(const json::Path& path, const Frame& f) {
    const std::size_t d = path.depth();
    const bool in_list = d >= 2 && path[d - 1].in_array &&
                         (path.key(d - 2) == "content" || path.key(d - 2) == "output");
    if (in_list && f.text && !frames_.empty() && frames_.back().depth + 2 == d &&
        (f.type == "text" || f.type == "input_text" || f.type == "output_text")) {
      frames_.back().part_texts.push_back(f.text->text);
    }
    if (f.type != "tool_result" && f.type != "function_call_output") return;
    if (f.output) view_.texts[*f.output].tool_output = true;
    for (std::size_t i : f.part_texts) view_.texts[i].tool_output = true;
  }

  std::string_view body_;
  RequestView& view_;
  std::vector<Frame> frames_;
  std::unordered_map<std::string, std::size_t> names_;  // member name -> its text
  struct Item {
    std::string role;
    std::string type;
    std::vector<std::size_t> texts;  // indexes in view_.texts
    bool tool_result = false;
  };
  Item item_;
  std::optional<std::vector<std::size_t>> newest_user_;
};

}  // namespace

Result<RequestView, json::WalkError> read_request_view(std::string_view body,
                                                       json::Visitor* also) {
  RequestView view;
  ViewBuilder builder(body, view);
  std::optional<json::WalkError> error;
  if (also != nullptr) {
    json::TeeVisitor both(builder, *also);
    error = json::walk(body, both);
  } else {
    error = json::walk(body, builder);
  }
  if (error) return std::move(*error);
  builder.finish();
  return view;
}

}  // namespace kestrane
