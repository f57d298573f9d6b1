// Where the typed handler's messages and content parts end: a message's
// content checked against its role, and a content part built from its scratch
// values.
#include "json/typed_handler.hpp"

#include <string>
#include <string_view>
#include <utility>

namespace kestrane::json_detail::typed {

// Completes a message or content part whose fields have all been read, or stops the read with an
// error. finish_message() judges the content by the fields seen and the role, while finish_part()
// turns the values gathered in part_ into a text, image or raw part. Both return true once the
// target is complete, and otherwise pass on the false of fail(). The frame's field is set before
// an error because path_to() renders the path from it.
bool TypedHandler::finish_message(bj::error_code& ec, Frame& f) {
  auto* message = as<ChatMessage>(f.target);
  const bool assistant = message->role == MessageRole::Assistant;
  if (!(f.seen & kContentBit)) {
    if (assistant) {
      message->content = MessageContent::none();
      return true;
    }
    // An absent field has no place of its own, so the path ends at the message, as in
    // `messages[0]`.
    f.field = kNoField;
    return fail(ec, JsonError::Category::Data, "missing field `content`", path_to(frames_.size() - 1),
                Tok::AtByte);
  }
  // Here content was given but holds nothing, which only an assistant message may have. The
  // message's own frame stays in the path, so it ends in the content field.
  if (message->content.is_none() && !assistant) {
    f.field = kContentField;
    return fail(ec, JsonError::Category::Data, std::string(untagged_message(Mask::Content)),
                path_to(frames_.size()), Tok::AtByte);
  }
  return true;
}

// Leaves out the part's own frame, so the path ends at the part and not at one of its fields.
bool TypedHandler::part_error(bj::error_code& ec, std::string message) {
  return fail(ec, JsonError::Category::Data, "invalid content part: " + message,
              path_to(frames_.size() - 1), Tok::AtByte);
}

// An element that is no object has no frame yet, so all frames lead to it. For a bad `type` the
// part's frame is open and is left out; either way the path names the part.
bool TypedHandler::part_shape_error(bj::error_code& ec, std::string_view found) {
  const bool element = cur_.slot == Slot::ElemPart;
  std::string message = element ? "invalid content part: " + std::string(found) +
                                      ", expected an object with a string `type`"
                                : "invalid content part: `type` is " + std::string(found) +
                                      ", expected a string";
  return fail(ec, JsonError::Category::Data, std::move(message),
              path_to(element ? frames_.size() : frames_.size() - 1), Tok::AtByte);
}

// The type is settled first because it decides which other field is required. Fields belonging to
// another type are not checked: a text part that also has an image_url is accepted.
bool TypedHandler::finish_part(bj::error_code& ec, Frame& f) {
  enum : std::uint32_t { kType = 1, kText = 2, kImage = 4 };
  f.field = kNoField;
  auto* part = as<ContentPart>(f.target);
  if (!(f.seen & kType)) return part_error(ec, "missing field `type`");
  if (part_.type == "text") {
    if (!(f.seen & kText)) return part_error(ec, "missing field `text`");
    std::string* text = std::get_if<std::string>(&part_.text.variant());
    if (text == nullptr) return part_error(ec, invalid_type(describe(part_.text), Slot::Str));
    part->part = ContentPart::Text{std::move(*text)};
    return true;
  }
  if (part_.type != "image_url") {
    part->part = ContentPart::Raw{};  // filled with the part's bytes after the read
    return true;
  }
  if (!(f.seen & kImage)) return part_error(ec, "missing field `image_url`");
  if (!part_.image_url_duplicate.empty()) {
    return part_error(ec, "duplicate field `" + std::string(part_.image_url_duplicate) + "`");
  }
  JsonObject* obj = std::get_if<JsonObject>(&part_.image_url.variant());
  if (obj == nullptr) return part_error(ec, "invalid type: " + describe(part_.image_url) + ", expected struct ImageUrl");
  ImageUrl image;
  const auto url = obj->find("url");
  if (url == obj->end()) return part_error(ec, "missing field `url`");
  std::string* url_text = std::get_if<std::string>(&url->second.variant());
  if (url_text == nullptr) return part_error(ec, invalid_type(describe(url->second), Slot::Str));
  image.url = std::move(*url_text);
  const auto detail = obj->find("detail");
  // A null detail counts as absent, and members other than url and detail are ignored.
  if (detail != obj->end() && !detail->second.is_null()) {
    std::string* detail_text = std::get_if<std::string>(&detail->second.variant());
    if (detail_text == nullptr) return part_error(ec, invalid_type(describe(detail->second), Slot::Str));
    image.detail = std::move(*detail_text);
  }
  part->part = ContentPart::Image{std::move(image)};
  return true;
}

}  // namespace kestrane::json_detail::typed
