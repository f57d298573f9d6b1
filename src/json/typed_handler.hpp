// The typed SAX handler of the strict reader: Boost.JSON's parser (or the fast
// parser) drives a small state machine that fills the wire records directly,
// with exact numbers, duplicate-member detection, element paths and the
// messages of values that do not fit. Used by the reader's entry points only.
// The events of a well-formed request are handled here, inline; numbers,
// failures and the ends of messages and content parts are in typed_handler.cpp
// and typed_content.cpp, the records' members in typed_records.hpp.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/error.hpp>
#include <boost/json/string_view.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json_error.hpp"
#include "json/typed_records.hpp"
#include "json/typed_slots.hpp"
#include "json/value.hpp"
#include "types/chat.hpp"

namespace kestrane::json_detail::typed {

namespace bj = boost::json;

// How far Boost's failure offset is from the end of the offending token.
enum class Tok : std::uint8_t { AtByte, AfterNumber, Null, True, False };
// Where in the event stream an error arose (for the untagged-choice bookkeeping).
enum class Site : std::uint8_t { Scalar, Key, Begin, End };

// A number as the callbacks pass it to number_value. kind tells which of u, i and d is meaningful.
// text is the literal as written, kept so that a float member can be converted straight from the
// digits; it views the parser's input or num_text_ and is good only during the callback.
struct Number {
  enum class Kind : std::uint8_t { Unsigned, Signed, Float } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string_view text;
  bool out_of_range = false;  // a float too large for a double
  double d = 0;
};

// "integer `5`", "string \"x\"", "null", ... for invalid-type messages.
std::string describe(const JsonValue& v);

class TypedHandler {
 public:
  // Boost's parser reads these four limits from its handler. The largest size_t means that no
  // length limit is imposed here.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  // With `source`, the text read, long message texts keep their JSON form.
  TypedHandler(Slot root, void* target, const std::shared_ptr<const std::string>* source = nullptr)
      : cur_{root, target}, source_(source) {}

  bool failed() const { return failed_; }
  // A record had a member it does not know (which was passed over).
  bool unknown_members() const { return unknown_members_; }
  JsonError::Category category() const { return category_; }
  std::string& message() { return message_; }
  std::string& path() { return path_; }
  // Bytes consumed up to and including the offending token, given Boost's offset.
  std::size_t consumed(std::size_t offset) const;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code& ec) {
    // While a choice is skipped, a start only raises the depth, and end_container lowers it again.
    // Nothing is pushed, so frames_ stays as it was when the skip began.
    if (skip_ != Mask::None) return ++skip_depth_, true;
    // Must come before any path is built: path_to prints count minus one, so an uncounted element
    // would be reported under the index of the one before it.
    value_start();
    const Slot slot = cur_.slot;
    void* t = cur_.target;
    switch (slot) {
      case Slot::Skip: push(Kind::Skip, nullptr); return true;
      case Slot::Request: push(Kind::Request, t); return true;
      case Slot::Response: push(Kind::Response, t); return true;
      case Slot::MessageObj: push(Kind::Message, t); return true;
      // The optional is engaged first and the frame gets the address of the value inside it, since
      // the field table for StreamOptions expects the record itself.
      case Slot::OptStreamOptions: push(Kind::StreamOptions, &as<std::optional<StreamOptions>>(t)->emplace()); return true;
      case Slot::ToolFnObj: push(Kind::ToolFn, t); return true;
      case Slot::ToolCallFnObj: push(Kind::ToolCallFn, t); return true;
      case Slot::ToolChoiceFnObj: push(Kind::ToolChoiceFn, t); return true;
      case Slot::UsageObj: push(Kind::Usage, t); return true;
      case Slot::OptToolChoice: {
        // The object form is engaged at once and its frame carries the mask, so a misfit anywhere
        // inside it comes out as the ToolChoice message instead of its own.
        auto& choice = as<std::optional<ToolChoice>>(t)->emplace(ToolChoice{ToolChoiceObject{}});
        push(Kind::ToolChoiceObj, &std::get<ToolChoiceObject>(choice.choice), Mask::ToolChoice);
        return true;
      }
      // One scratch serves all parts, as a part cannot contain another. It is reset at each start
      // so that nothing from the previous part is left in it.
      case Slot::PartObj: part_ = PartScratch{}; push(Kind::Part, t); return true;
      // The frame keeps a pointer into the vector. It stays valid because the vector grows only
      // when the next element starts, and by then this frame has been popped.
      case Slot::ElemMessage: push(Kind::Message, &as<std::vector<ChatMessage>>(t)->emplace_back()); return true;
      case Slot::ElemTool: push(Kind::Tool, &as<std::vector<Tool>>(t)->emplace_back()); return true;
      case Slot::ElemToolCall: push(Kind::ToolCall, &as<std::vector<ToolCall>>(t)->emplace_back()); return true;
      case Slot::ElemChoice: push(Kind::Choice, &as<std::vector<ChatCompletionChoice>>(t)->emplace_back()); return true;
      case Slot::ElemPart:
        part_ = PartScratch{};
        push(Kind::Part, &as<std::vector<ContentPart>>(t)->emplace_back());
        return true;
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember: {
        // The empty object is placed in its parent first and filled there, so no finished tree has
        // to be moved up when it ends.
        JsonValue* v = generic_target(JsonObject{});
        push(Kind::GenObj, &std::get<JsonObject>(v->variant()));
        return true;
      }
      case Slot::Content:
        // Content is a string or a list, so an object fits neither. The error is held back until
        // the object closes, with depth 0 because the object itself is the one container open.
        start_skip(Mask::Content, 0, path_to(frames_.size()));
        return true;
      default:
        if (slot == Slot::ElemPart || slot == Slot::PartType) return part_shape_error(ec, "a map");
        // Site::Begin matters here: the parser has opened this container but it has no frame, and
        // data_error must still allow for its end.
        return data_error(ec, invalid_type("map", slot), path_to(frames_.size()), Site::Begin, Tok::AtByte);
    }
  }

  bool on_array_begin(bj::error_code& ec) {
    if (skip_ != Mask::None) return ++skip_depth_, true;
    value_start();
    const Slot slot = cur_.slot;
    void* t = cur_.target;
    switch (slot) {
      case Slot::Skip: push(Kind::Skip, nullptr); return true;
      case Slot::Messages:
        // Room for a short conversation at once.
        as<std::vector<ChatMessage>>(t)->reserve(8);
        push_list(Kind::ListMessages, Slot::ElemMessage, t);
        return true;
      case Slot::Choices: push_list(Kind::ListChoices, Slot::ElemChoice, t); return true;
      case Slot::OptToolCalls:
        // An empty JSON array leaves an engaged optional with an empty vector, which stays
        // distinct from null or an absent member.
        push_list(Kind::ListToolCalls, Slot::ElemToolCall, &as<std::optional<std::vector<ToolCall>>>(t)->emplace());
        return true;
      case Slot::OptTools:
        push_list(Kind::ListTools, Slot::ElemTool, &as<std::optional<std::vector<Tool>>>(t)->emplace());
        return true;
      case Slot::OptStop: {
        auto& stop = as<std::optional<StopSequences>>(t)->emplace(std::in_place_type<std::vector<std::string>>);
        push_list(Kind::ListStop, Slot::ElemStr, &std::get<std::vector<std::string>>(stop));
        return true;
      }
      case Slot::Content: {
        auto* content = as<MessageContent>(t);
        *content = MessageContent(std::vector<ContentPart>{});
        // Elements go straight into the vector inside the content. The mask turns errors sent
        // through data_error, such as a repeated member of a part, into the MessageContent
        // message; part_error and part_shape_error bypass it.
        push_list(Kind::ListParts, Slot::ElemPart, content->parts(), Mask::Content);
        return true;
      }
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember: {
        JsonValue* v = generic_target(JsonArray{});
        auto* arr = &std::get<JsonArray>(v->variant());
        push(Kind::GenArr, arr);
        // push leaves the cursor at None, so it has to be set to the element slot afterwards.
        cur_ = {Slot::GenArrElem, arr};
        return true;
      }
      case Slot::OptToolChoice:
        // A tool choice is a string or an object, so an array is passed over to its end and then
        // refused.
        start_skip(Mask::ToolChoice, 0, path_to(frames_.size()));
        return true;
      default:
        if (slot == Slot::ElemPart || slot == Slot::PartType) return part_shape_error(ec, "a sequence");
        return data_error(ec, invalid_type("sequence", slot), path_to(frames_.size()), Site::Begin, Tok::AtByte);
    }
  }

  bool on_object_end(std::size_t, bj::error_code& ec) { return end_container(ec); }
  bool on_array_end(std::size_t, bj::error_code& ec) { return end_container(ec); }

  // The parser hands over a long or escaped key in pieces. All but the last arrive here and on_key
  // adds the last, so an empty key_buf_ in on_key means the key came whole.
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ == Mask::None) key_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_key(bj::string_view s, std::size_t, bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    std::string_view key(s.data(), s.size());
    if (!key_buf_.empty()) {
      key_buf_.append(key);
      key = key_buf_;
    }
    Frame& f = frames_.back();
    if (f.kind == Kind::GenObj) {
      // The name waits in key_buf_ until generic_target moves it into the map. That happens as
      // soon as the value starts, so the keys of a nested object can use the same buffer.
      if (key_buf_.empty()) key_buf_.assign(key);
      cur_ = {Slot::GenObjMember, f.target};
      return true;
    }
    // What is left is a skipped container, whose members are not looked up.
    if (!is_record(f.kind)) {
      key_buf_.clear();
      cur_ = {Slot::Skip, nullptr};
      return true;
    }
    const Record& r = kRecords[static_cast<std::size_t>(f.kind)];
    for (std::uint8_t i = 0; i < r.count; ++i) {
      const Field& field = r.fields[i];
      // Comparing the length and first byte first rejects most names cheaply. Reading key[0] is in
      // bounds because the lengths are equal by then and no field name is empty.
      if (field.name.size() != key.size() || field.name[0] != key[0] || field.name != key) continue;
      key_buf_.clear();
      const std::uint32_t bit = 1u << i;
      if (f.seen & bit) {
        // Leaving out the top frame makes the path name the record that holds the repeated member,
        // not the member itself.
        return data_error(ec, "duplicate field `" + std::string(field.name) + "`",
                          path_to(frames_.size() - 1), Site::Key, Tok::AtByte);
      }
      f.seen |= bit;
      f.field = i;
      // For a part, f.target is the final ContentPart while the field functions expect a
      // PartScratch, so they are given part_ instead.
      void* target = f.kind == Kind::Part ? field.target(&part_) : field.target(f.target);
      if (field.slot == Slot::OptGeneric) {
        // Present, even as JSON null: the value goes into the engaged optional.
        cur_ = {Slot::Generic, &as<std::optional<JsonValue>>(target)->emplace()};
      } else {
        cur_ = {field.slot, target};
      }
      return true;
    }
    key_buf_.clear();
    // Clears the member noted before, so that a path built from here on does not name a sibling
    // that was read earlier.
    f.field = kNoField;
    cur_ = {Slot::Skip, nullptr};
    unknown_members_ = true;
    return true;
  }

  // Strings with escapes arrive in pieces; a piece goes straight to its
  // destination when that is a plain string, to save a copy.
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    if (skip_ != Mask::None || cur_.slot == Slot::Skip) return true;
    // Only the first piece asks for a destination, because asking has effects: it clears, engages
    // or appends. When there is none, the text gathers in str_buf_ instead.
    if (direct_ == nullptr && str_buf_.empty()) direct_ = string_destination();
    if (direct_ != nullptr) {
      direct_->append(s.data(), s.size());
    } else {
      str_buf_.append(s.data(), s.size());
    }
    return true;
  }

  // The literal of the string about to arrive, when writing it back gives
  // exactly these bytes (see MessageContent::json_form).
  void on_json_form(bj::string_view form) { json_form_ = std::string_view(form.data(), form.size()); }

  bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
    // Taken and cleared before anything can return, so a literal announced for one string cannot
    // be attached to a later one.
    const std::string_view form = std::exchange(json_form_, {});
    if (skip_ != Mask::None) return true;
    value_start();
    // The earlier pieces are already in place, so this last one completes the value and
    // string_value is not needed. direct_ must go back to null or the next string would be
    // appended here too.
    if (direct_ != nullptr) {
      direct_->append(s.data(), s.size());
      direct_ = nullptr;
      return true;
    }
    std::string_view v(s.data(), s.size());
    if (!str_buf_.empty()) {
      str_buf_.append(v);
      v = str_buf_;
    }
    // v may be a view of str_buf_, so the buffer is cleared only after the value has been stored
    // or described.
    const bool ok = string_value(v, form, ec);
    str_buf_.clear();
    return ok;
  }

  bool on_number_part(bj::string_view s, bj::error_code&) {
    if (skip_ == Mask::None) num_buf_.append(s.data(), s.size());
    return true;
  }

  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    Number n{};
    n.text = number_text(s);
    // An int64 zero has no sign, so the text is the one place where "-0" can be told from "0".
    if (i == 0 && !n.text.empty() && n.text.front() == '-') {
      // "-0" is a float, as in other strict readers.
      n.kind = Number::Kind::Float;
      n.d = -0.0;
    } else if (i < 0) {
      n.kind = Number::Kind::Signed;
      n.i = i;
    } else {
      // Non-negative values become Unsigned, as in on_uint64, so number_value has a single form to
      // test for u32 and u64.
      n.kind = Number::Kind::Unsigned;
      n.u = static_cast<std::uint64_t>(i);
    }
    return number_value(n, ec);
  }

  bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    Number n{};
    n.text = number_text(s);
    n.kind = Number::Kind::Unsigned;
    n.u = u;
    return number_value(n, ec);
  }

  // The double is converted again from the digits, because the parser's own value is only
  // approximate. That value serves as a fallback and to judge the size of a number that does not
  // fit.
  bool on_double(double approx, bj::string_view s, bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    Number n{};
    n.text = number_text(s);
    n.kind = Number::Kind::Float;
    const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.d);
    if (res.ec == std::errc::result_out_of_range) {
      // from_chars reports too large and too small alike and leaves n.d unset, so the approximate
      // value decides. 1e400 is marked out of range, while 1e-400 becomes 0.0 and -1e-400 becomes
      // -0.0.
      if (std::isinf(approx) || std::fabs(approx) >= 1.0) {
        n.out_of_range = true;
        n.d = approx;
      } else {
        n.d = n.text.front() == '-' ? -0.0 : 0.0;
      }
    } else if (res.ec != std::errc()) {
      n.d = approx;
    }
    return number_value(n, ec);
  }

  bool on_bool(bool b, bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    value_start();
    const Tok tok = b ? Tok::True : Tok::False;
    switch (cur_.slot) {
      case Slot::Skip: return true;
      case Slot::Bool: *as<bool>(cur_.target) = b; return true;
      case Slot::OptBool: *as<std::optional<bool>>(cur_.target) = b; return true;
      // generic_target places the value itself, whether in an array, in an object or as a member
      // of its own.
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember: generic_target(b); return true;
      default: return scalar_mismatch(ec, JsonValue(b), tok);
    }
  }

  bool on_null(bj::error_code& ec) {
    if (skip_ != Mask::None) return true;
    value_start();
    void* t = cur_.target;
    switch (cur_.slot) {
      case Slot::Skip: return true;
      // For the optional slots null means the same as an absent member. A null for parameters does
      // not come this way, because on_key has already turned that slot into Generic.
      case Slot::OptStr: as<std::optional<std::string>>(t)->reset(); return true;
      case Slot::OptBool: as<std::optional<bool>>(t)->reset(); return true;
      case Slot::OptU32: as<std::optional<std::uint32_t>>(t)->reset(); return true;
      case Slot::OptF32: as<std::optional<float>>(t)->reset(); return true;
      case Slot::OptStreamOptions: as<std::optional<StreamOptions>>(t)->reset(); return true;
      case Slot::OptToolChoice: as<std::optional<ToolChoice>>(t)->reset(); return true;
      case Slot::OptToolCalls: as<std::optional<std::vector<ToolCall>>>(t)->reset(); return true;
      case Slot::OptTools: as<std::optional<std::vector<Tool>>>(t)->reset(); return true;
      case Slot::OptStop: as<std::optional<StopSequences>>(t)->reset(); return true;
      case Slot::Content: {
        // Only an assistant message may go without content; a role read later
        // is checked when the message ends.
        const auto* message = as<ChatMessage>(frames_.back().target);
        // The top frame is the message, as Content is the slot of a ChatMessage member. Without
        // the seen bit the role still has its initial value, and judging by that would refuse an
        // assistant message whose role comes after its content.
        if ((frames_.back().seen & kRoleBit) && message->role != MessageRole::Assistant) {
          return scalar_mismatch(ec, JsonValue(nullptr), Tok::Null);
        }
        *as<MessageContent>(t) = MessageContent::none();
        return true;
      }
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember: generic_target(nullptr); return true;
      default: return scalar_mismatch(ec, JsonValue(nullptr), Tok::Null);
    }
  }

 private:
  // Cannot clash with a field index, as those stay below 32.
  static constexpr std::uint8_t kNoField = 0xFF;
  // Positions of "role" and "content" in kMessageFields.
  static constexpr std::uint32_t kRoleBit = 1u << 0;
  static constexpr std::uint8_t kContentField = 1;
  static constexpr std::uint32_t kContentBit = 1u << kContentField;

  // What target points to depends on slot: the vector for a list element, the array or object for
  // a generic element or member, null for Skip and None, and otherwise the value itself.
  struct Cursor {
    Slot slot;
    void* target;
  };
  // One open container. Records use field and seen, lists use elem and count, and target is the
  // record, vector or generic container being filled, or null when skipping.
  struct Frame {
    Kind kind;
    Mask mask;
    std::uint8_t field;     // member being read (records)
    Slot elem;              // element slot (lists)
    std::uint32_t seen;     // members met (records)
    std::size_t count;      // elements started (lists)
    void* target;
  };

  // After a record or generic object opens, no value is due until a key comes, so the cursor is
  // None. In a skipped container it stays Skip, so that everything nested in it is skipped as
  // well.
  void push(Kind kind, void* target, Mask mask = Mask::None) {
    frames_.push_back(Frame{kind, mask, kNoField, Slot::None, 0, 0, target});
    cur_ = {kind == Kind::Skip ? Slot::Skip : Slot::None, nullptr};
  }
  void push_list(Kind kind, Slot elem, void* target, Mask mask = Mask::None) {
    frames_.push_back(Frame{kind, mask, kNoField, elem, 0, 0, target});
    cur_ = {elem, target};
  }

  // Counts an element of the enclosing list (for paths).
  void value_start() {
    // The count also rises in records and generic containers, where it is not read. A value at the
    // root has no parent to count it.
    if (!frames_.empty()) ++frames_.back().count;
  }

  std::string_view number_text(bj::string_view s) {
    // A number that came whole is viewed in place, without a copy.
    if (num_buf_.empty()) return {s.data(), s.size()};
    num_buf_.append(s.data(), s.size());
    // The joined text moves to num_text_ so that num_buf_ is empty again for the next number while
    // the view stays valid. Swapping keeps the capacity of both buffers.
    num_text_.swap(num_buf_);
    num_buf_.clear();
    return num_text_;
  }

  // Stores a generic value, built from `args`, where the cursor points; returns where it went.
  template <class... Args>
  JsonValue* generic_target(Args&&... args) {
    switch (cur_.slot) {
      case Slot::GenArrElem: return &as<JsonArray>(cur_.target)->emplace_back(std::forward<Args>(args)...);
      case Slot::GenObjMember: {
        auto* obj = as<JsonObject>(cur_.target);
        JsonValue* placed;
        // The test is strictly less, so a repeated name takes the other branch. After "a" and "c",
        // a "d" goes in at the end without a search, while "b" or a second "c" does not.
        if (obj->empty() || obj->rbegin()->first < key_buf_) {
          // Members in ascending order (as this writer puts them) go in at the end.
          placed = &obj->emplace_hint(obj->end(), std::piecewise_construct, std::forward_as_tuple(std::move(key_buf_)),
                                      std::forward_as_tuple(std::forward<Args>(args)...))
                        ->second;
        } else {
          // try_emplace leaves its arguments untouched when the name exists, which is why they can
          // be forwarded a second time below.
          auto [it, inserted] = obj->try_emplace(std::move(key_buf_), std::forward<Args>(args)...);
          // A repeated name keeps the later value, except for the members of an
          // image_url object, which is a record of its own.
          if (!inserted) {
            it->second = JsonValue(std::forward<Args>(args)...);
            // Comparing addresses limits the check to the image_url object of the current part; an
            // object nested deeper, or one in tool parameters, has another address. Only the first
            // repeated name is kept.
            if (obj == std::get_if<JsonObject>(&part_.image_url.variant()) &&
                (it->first == "url" || it->first == "detail") && part_.image_url_duplicate.empty()) {
              part_.image_url_duplicate = it->first == "url" ? "url" : "detail";
            }
          }
          placed = &it->second;
        }
        // A moved-from string may hold anything, and on_key relies on an empty buffer to recognise
        // a key that came whole.
        key_buf_.clear();
        return placed;
      }
      default: {
        auto* target = as<JsonValue>(cur_.target);
        *target = JsonValue(std::forward<Args>(args)...);
        return target;
      }
    }
  }

  // From here on the callbacks ignore content and track depth alone. The path is passed in now
  // because the frames it comes from may be dropped before the message is given.
  void start_skip(Mask mask, std::size_t depth, std::string path) {
    skip_ = mask;
    skip_depth_ = depth;
    skip_path_ = std::move(path);
  }

  // Where a string value in pieces is built in place, or nullptr.
  std::string* string_destination() {
    void* t = cur_.target;
    switch (cur_.slot) {
      case Slot::Str: {
        auto* str = as<std::string>(t);
        str->clear();
        return str;
      }
      case Slot::OptStr: return &as<std::optional<std::string>>(t)->emplace();
      case Slot::OptStop:
        return &std::get<std::string>(as<std::optional<StopSequences>>(t)->emplace(std::in_place_type<std::string>));
      case Slot::ElemStr: return &as<std::vector<std::string>>(t)->emplace_back();
      case Slot::Content: {
        auto* content = as<MessageContent>(t);
        *content = MessageContent(std::string());
        return content->text();
      }
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember:
        return &std::get<std::string>(generic_target(std::string())->variant());
      // Roles, part types and tool choices need the whole text at once, and for a slot that takes
      // no string the whole text is needed for the message.
      default: return nullptr;
    }
  }

  // `form`: the literal, when writing `v` back gives exactly it (or empty).
  bool string_value(std::string_view v, std::string_view form, bj::error_code& ec) {
    void* t = cur_.target;
    switch (cur_.slot) {
      case Slot::Skip: return true;
      case Slot::Str: as<std::string>(t)->assign(v); return true;
      case Slot::OptStr: as<std::optional<std::string>>(t)->emplace(v); return true;
      case Slot::ElemStr: as<std::vector<std::string>>(t)->emplace_back(v); return true;
      case Slot::OptStop: as<std::optional<StopSequences>>(t)->emplace(std::string(v)); return true;
      case Slot::Content: {
        auto* content = as<MessageContent>(t);
        *content = MessageContent(std::string(v));
        // Short texts are written about as fast as they would be copied.
        if (source_ != nullptr && form.size() >= kKeptJsonForm) content->keep_json_form(*source_, form);
        return true;
      }
      case Slot::OptToolChoice: as<std::optional<ToolChoice>>(t)->emplace(ToolChoice{std::string(v)}); return true;
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember: generic_target(std::string(v)); return true;
      case Slot::Role: {
        // In the order of MessageRole.
        static constexpr std::array<std::string_view, 5> kRoles = {"system", "user", "assistant", "tool",
                                                                   "developer"};
        // The index of the match is the enum value, so "assistant" gives 2. Names are compared
        // exactly, including case.
        for (std::size_t i = 0; i < kRoles.size(); ++i) {
          if (v == kRoles[i]) {
            *as<MessageRole>(t) = static_cast<MessageRole>(i);
            return true;
          }
        }
        return data_error(ec, "unknown variant `" + std::string(v) +
                                  "`, expected one of `system`, `user`, `assistant`, `tool`, `developer`",
                          path_to(frames_.size()), Site::Scalar, Tok::AtByte);
      }
      case Slot::PartType:
        // Parts of types other than text and image_url are kept whole.
        as<std::string>(t)->assign(v);
        return true;
      default: return scalar_mismatch(ec, JsonValue(std::string(v)), Tok::AtByte);
    }
  }

  bool end_container(bj::error_code& ec) {
    if (skip_ != Mask::None) {
      // At depth 0 the container closing is the choice's own, so its whole value has been passed
      // over and the message can be given.
      if (skip_depth_ == 0) {
        return fail(ec, JsonError::Category::Data, std::string(untagged_message(skip_)), std::move(skip_path_), Tok::AtByte);
      }
      --skip_depth_;
      return true;
    }
    Frame& f = frames_.back();
    if (is_record(f.kind)) {
      if (f.kind == Kind::Part) {
        if (!finish_part(ec, f)) return false;
        if (skip_ != Mask::None) return true;  // the part's failure went to the enclosing choice
      } else {
        const Record& r = kRecords[static_cast<std::size_t>(f.kind)];
        for (std::uint8_t i = 0; i < r.count; ++i) {
          // Absence is judged by the seen bits, not by the stored value, so an empty string or a
          // zero counts as present.
          if (r.fields[i].required && !(f.seen & (1u << i))) {
            f.field = kNoField;
            const bool ok = data_error(ec, "missing field `" + std::string(r.fields[i].name) + "`",
                                       path_to(frames_.size() - 1), Site::End, Tok::AtByte);
            // Once a skip has begun, data_error has cut frames_ back, so f is dead and the loop
            // and the pop below must not run.
            if (!ok || skip_ != Mask::None) return ok;
          }
        }
        // Runs after the required check, so the role is known to have been read by now.
        if (f.kind == Kind::Message && !finish_message(ec, f)) return false;
      }
    }
    frames_.pop_back();
    // Works out the cursor from the parent: a list or generic array expects another element, a
    // skipped container goes on skipping, and a record or generic object waits for its next key.
    if (!frames_.empty() && is_list(frames_.back().kind)) {
      cur_ = {frames_.back().elem, frames_.back().target};
    } else if (!frames_.empty() && frames_.back().kind == Kind::GenArr) {
      cur_ = {Slot::GenArrElem, frames_.back().target};
    } else if (!frames_.empty() && frames_.back().kind == Kind::Skip) {
      cur_ = {Slot::Skip, nullptr};
    } else {
      cur_ = {Slot::None, nullptr};
    }
    return true;
  }

  // Off the hot path of a well-formed request (typed_handler.cpp): numbers,
  // and the messages and paths of values that do not fit.
  bool number_value(const Number& n, bj::error_code& ec);
  std::string path_to(std::size_t n) const;
  static std::string invalid_type(std::string_view unexpected, Slot slot);
  static std::string_view untagged_message(Mask m);
  bool fail(bj::error_code& ec, JsonError::Category category, std::string message, std::string path, Tok tok);
  // A value that does not fit the record. Inside an untagged choice, the rest of
  // the choice's value is passed over and the choice's own message is given at its end.
  bool data_error(bj::error_code& ec, std::string message, std::string path, Site site, Tok tok);
  bool scalar_mismatch(bj::error_code& ec, const JsonValue& v, Tok tok);

  // Where messages and content parts end (typed_content.cpp).
  // Content may be null or missing on an assistant message only.
  bool finish_message(bj::error_code& ec, Frame& f);
  // A content part is refused on its own, naming its index and what is wrong,
  // rather than as the content's untagged-choice message.
  bool part_error(bj::error_code& ec, std::string message);
  // A part that is not an object, or whose "type" is not a text.
  bool part_shape_error(bj::error_code& ec, std::string_view found);
  // Builds the content part from its scratch values once its object has ended.
  bool finish_part(bj::error_code& ec, Frame& f);

  // Documents nest a few levels deep: no allocation for the usual ones.
  boost::container::small_vector<Frame, 16> frames_;
  Cursor cur_;
  std::string key_buf_;
  std::string str_buf_;
  std::string_view json_form_;
  // Points to the caller's shared pointer, which must outlive the handler. Null means that no JSON
  // form is kept.
  const std::shared_ptr<const std::string>* source_;
  // In bytes of the literal as it stands in the text.
  static constexpr std::size_t kKeptJsonForm = 256;
  std::string num_buf_;
  std::string num_text_;
  // Set only between the first and last piece of a string. It points into the record being filled,
  // which does not change while one string is read.
  std::string* direct_ = nullptr;
  PartScratch part_;

  // Anything but None means that a choice has already failed and its value is being passed over;
  // it also selects the message given at the end.
  Mask skip_ = Mask::None;
  // Containers still open inside the choice's own container, which is not counted.
  std::size_t skip_depth_ = 0;
  std::string skip_path_;

  bool failed_ = false;
  bool unknown_members_ = false;
  JsonError::Category category_ = JsonError::Category::Data;
  std::string message_;
  std::string path_;
  Tok tok_ = Tok::AtByte;
};

}  // namespace kestrane::json_detail::typed
