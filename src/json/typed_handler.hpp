// The typed SAX handler of the strict reader: Boost.JSON's parser (or the fast
// parser) drives a small state machine that fills the wire records directly,
// with exact numbers, duplicate-member detection, element paths and the
// messages of values that do not fit. Used by the reader's entry points only.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/json/basic_parser.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "json/json_error.hpp"
#include "json/number_format.hpp"
#include "json/syntax_check.hpp"

namespace kestrane::json_detail::typed {

namespace bj = boost::json;


// What the next value is read into.
enum class Slot : std::uint8_t {
  // None is the cursor when no value is due, such as between the members of a record. Skip stands
  // for a value that is read through and dropped, as happens to a member the record does not know.
  None, Skip,
  // scalars
  Str, OptStr, Bool, OptBool, U32, OptU32, U64, OptF32, Role, PartType,
  // untagged choices
  Content, OptToolChoice,
  // generic values
  Generic, OptGeneric, GenArrElem, GenObjMember,
  // records
  Request, Response, MessageObj, OptStreamOptions, ToolFnObj, ToolCallFnObj, ToolChoiceFnObj,
  UsageObj, PartObj,
  // lists
  Messages, OptToolCalls, OptTools, OptStop, Choices,
  // list elements
  ElemMessage, ElemToolCall, ElemTool, ElemStr, ElemChoice, ElemPart,
};

// What an open container is.
enum class Kind : std::uint8_t {
  // records (index into kRecords)
  Request, Response, Message, StreamOptions, Tool, ToolFn, ToolCall, ToolCallFn, ToolChoiceObj,
  ToolChoiceFn, Choice, Usage, Part,
  // lists
  ListMessages, ListToolCalls, ListTools, ListStop, ListChoices, ListParts,
  // others
  GenObj, GenArr, Skip,
};
// Depends on the order of Kind: the record kinds come first and end with Part. A record kind added
// after Part would be taken for a list or a generic container, and its index would run past
// kRecords.
constexpr bool is_record(Kind k) { return k <= Kind::Part; }
// The list kinds must stay together between ListMessages and ListParts, since end_container and
// path_to use this range to decide whether elements follow and an index is printed.
constexpr bool is_list(Kind k) { return k >= Kind::ListMessages && k <= Kind::ListParts; }

// Untagged choices whose inner failures all read as one message.
enum class Mask : std::uint8_t { None, Content, ToolChoice };

// One member of a record: its JSON name, the slot its value is read into, and a function from the
// record's address to the member's address. The two void pointers drop the type, so the slot is
// what tells a callback which type to cast back to.
struct Field {
  std::string_view name;
  Slot slot;
  bool required;
  void* (*target)(void*);
};

// An unchecked cast. The slot or frame kind beside the pointer is the sole record of its real
// type, so a table entry whose slot does not match its member's type gives undefined behaviour
// rather than a compile error.
template <class R>
R* as(void* p) { return static_cast<R*>(p); }

// The member name is also turned into the JSON name, so renaming a C++ member changes what is
// accepted on the wire. The lambda captures nothing and so converts to a plain function pointer,
// which lets the tables be constexpr.
#define KESTRANE_FIELD(Rec, member, slot, required) \
  Field{#member, Slot::slot, required, [](void* r) -> void* { return &as<Rec>(r)->member; }}

// The position of a field is its bit in Frame::seen, which has 32 bits, so a table may hold at
// most 32 entries. The order also decides which of several missing members is reported: with
// neither model nor messages present, the message names model.
constexpr Field kRequestFields[] = {
    KESTRANE_FIELD(ChatCompletionRequest, model, Str, true),
    KESTRANE_FIELD(ChatCompletionRequest, messages, Messages, true),
    KESTRANE_FIELD(ChatCompletionRequest, temperature, OptF32, false),
    KESTRANE_FIELD(ChatCompletionRequest, top_p, OptF32, false),
    KESTRANE_FIELD(ChatCompletionRequest, max_tokens, OptU32, false),
    KESTRANE_FIELD(ChatCompletionRequest, stream, OptBool, false),
    KESTRANE_FIELD(ChatCompletionRequest, stream_options, OptStreamOptions, false),
    KESTRANE_FIELD(ChatCompletionRequest, tools, OptTools, false),
    KESTRANE_FIELD(ChatCompletionRequest, tool_choice, OptToolChoice, false),
    KESTRANE_FIELD(ChatCompletionRequest, stop, OptStop, false),
};
constexpr Field kResponseFields[] = {
    KESTRANE_FIELD(ChatCompletionResponse, id, Str, true),
    KESTRANE_FIELD(ChatCompletionResponse, object, Str, true),
    KESTRANE_FIELD(ChatCompletionResponse, created, U64, true),
    KESTRANE_FIELD(ChatCompletionResponse, model, Str, true),
    KESTRANE_FIELD(ChatCompletionResponse, choices, Choices, true),
    KESTRANE_FIELD(ChatCompletionResponse, usage, UsageObj, true),
};
// role must stay at index 0 and content at index 1, because kRoleBit and kContentField are written
// by hand from these positions.
constexpr Field kMessageFields[] = {
    KESTRANE_FIELD(ChatMessage, role, Role, true),
    // Required except for assistant messages; checked when the message ends.
    KESTRANE_FIELD(ChatMessage, content, Content, false),
    KESTRANE_FIELD(ChatMessage, name, OptStr, false),
    KESTRANE_FIELD(ChatMessage, tool_call_id, OptStr, false),
    KESTRANE_FIELD(ChatMessage, tool_calls, OptToolCalls, false),
};
constexpr Field kStreamOptionsFields[] = {
    KESTRANE_FIELD(StreamOptions, include_usage, OptBool, false),
};
constexpr Field kToolFields[] = {
    KESTRANE_FIELD(Tool, type, Str, true),
    KESTRANE_FIELD(Tool, function, ToolFnObj, true),
};
// parameters is OptGeneric so that an explicit null is kept as a JSON null inside the optional,
// while an absent member leaves the optional empty.
constexpr Field kToolFnFields[] = {
    KESTRANE_FIELD(ToolFunction, name, Str, true),
    KESTRANE_FIELD(ToolFunction, description, OptStr, false),
    KESTRANE_FIELD(ToolFunction, parameters, OptGeneric, false),
};
constexpr Field kToolCallFields[] = {
    KESTRANE_FIELD(ToolCall, id, Str, true),
    KESTRANE_FIELD(ToolCall, type, Str, true),
    KESTRANE_FIELD(ToolCall, function, ToolCallFnObj, true),
};
constexpr Field kToolCallFnFields[] = {
    KESTRANE_FIELD(ToolCallFunction, name, Str, true),
    KESTRANE_FIELD(ToolCallFunction, arguments, Str, true),
};
constexpr Field kToolChoiceObjFields[] = {
    KESTRANE_FIELD(ToolChoiceObject, type, Str, true),
    KESTRANE_FIELD(ToolChoiceObject, function, ToolChoiceFnObj, true),
};
constexpr Field kToolChoiceFnFields[] = {
    KESTRANE_FIELD(ToolChoiceFunction, name, Str, true),
};
constexpr Field kChoiceFields[] = {
    KESTRANE_FIELD(ChatCompletionChoice, index, U32, true),
    KESTRANE_FIELD(ChatCompletionChoice, message, MessageObj, true),
    KESTRANE_FIELD(ChatCompletionChoice, finish_reason, Str, true),
};
constexpr Field kUsageFields[] = {
    KESTRANE_FIELD(Usage, prompt_tokens, U32, true),
    KESTRANE_FIELD(Usage, completion_tokens, U32, true),
    KESTRANE_FIELD(Usage, total_tokens, U32, true),
};

// A content part is read into scratch values first: its tag may come after the
// other members. Checked by hand when the part ends.
struct PartScratch {
  // An empty type is not the sign of a missing one: finish_part looks at the frame's seen bits for
  // that.
  std::string type;
  JsonValue text;
  JsonValue image_url;
  // A member of the image_url object met twice ("url" or "detail").
  std::string_view image_url_duplicate;
};
// These targets point into PartScratch, not into ContentPart, and on_key makes that exception for
// Kind::Part. The order gives the bits 1, 2 and 4 that finish_part tests. None is marked required
// because which members are needed depends on the type.
constexpr Field kPartFields[] = {
    Field{"type", Slot::PartType, false, [](void* r) -> void* { return &as<PartScratch>(r)->type; }},
    Field{"text", Slot::Generic, false, [](void* r) -> void* { return &as<PartScratch>(r)->text; }},
    Field{"image_url", Slot::Generic, false,
          [](void* r) -> void* { return &as<PartScratch>(r)->image_url; }},
};
#undef KESTRANE_FIELD

// A field table with its length, so that tables of different sizes can sit in one array.
struct Record {
  const Field* fields;
  std::uint8_t count;
};
// The array size is deduced, so a table and its count cannot drift apart when a field is added.
template <std::size_t N>
constexpr Record rec(const Field (&f)[N]) { return Record{f, static_cast<std::uint8_t>(N)}; }

// Indexed by Kind for the record kinds.
constexpr Record kRecords[] = {
    rec(kRequestFields), rec(kResponseFields), rec(kMessageFields), rec(kStreamOptionsFields),
    rec(kToolFields), rec(kToolFnFields), rec(kToolCallFields), rec(kToolCallFnFields),
    rec(kToolChoiceObjFields), rec(kToolChoiceFnFields), rec(kChoiceFields), rec(kUsageFields),
    rec(kPartFields),
};

// The text after "expected" in a message. Optional slots read like their plain ones, so a string
// given for an optional u32 says "expected u32".
inline std::string_view expected_of(Slot s) {
  switch (s) {
    case Slot::Str: case Slot::OptStr: case Slot::ElemStr: case Slot::PartType: return "a string";
    case Slot::Bool: case Slot::OptBool: return "a boolean";
    case Slot::U32: case Slot::OptU32: return "u32";
    case Slot::U64: return "u64";
    case Slot::OptF32: return "f32";
    case Slot::Role: return "enum MessageRole";
    case Slot::Request: return "struct ChatCompletionRequest";
    case Slot::Response: return "struct ChatCompletionResponse";
    case Slot::MessageObj: case Slot::ElemMessage: return "struct ChatMessage";
    case Slot::OptStreamOptions: return "struct StreamOptions";
    case Slot::ElemTool: return "struct Tool";
    case Slot::ToolFnObj: return "struct ToolFunction";
    case Slot::ElemToolCall: return "struct ToolCall";
    case Slot::ToolCallFnObj: return "struct ToolCallFunction";
    case Slot::ToolChoiceFnObj: return "struct ToolChoiceFunction";
    case Slot::ElemChoice: return "struct ChatCompletionChoice";
    case Slot::UsageObj: return "struct Usage";
    case Slot::ElemPart: case Slot::PartObj: return "internally tagged enum ContentPart";
    case Slot::Messages: case Slot::OptToolCalls: case Slot::OptTools:
    case Slot::Choices: return "a sequence";
    case Slot::OptStop: return "a string or a sequence";
    default: return "any value";
  }
}

// Adds ".0" to a finite value whose text has no point, so that 5.0 is shown as `5.0` and cannot be
// mistaken for an integer in a message. Infinities and NaN are left as they are.
inline std::string float_text(double d) {
  std::string out;
  json_detail::append_f64_plain(out, d);
  if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// "integer `5`", "string \"x\"", "null", ... for invalid-type messages.
inline std::string describe(const JsonValue& v) {
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(double d) const { return "floating point `" + float_text(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    // Arrays and objects are named by shape alone, so a large value does not swell the message.
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  // The visitor has an overload for each alternative, so the choice follows the type the value
  // holds.
  return std::visit(V{}, v.variant());
}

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

// cur_ says what the next value is and where it goes, and frames_ holds the open containers. A
// value callback first leaves if a choice is being skipped, then counts the value in its parent,
// then acts on cur_.slot. A key sets cur_ for its member, a container's start pushes a frame, and
// its end pops the frame and restores the parent's cursor. Returning false with ec set stops the
// parser, and the details wait in category_, message_, path_ and tok_. A handler serves one
// document, as nothing resets its state.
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

  // Tells an error raised by this handler from one the parser found itself. category, message,
  // path and consumed describe a failure only when this is true.
  bool failed() const { return failed_; }
  // A record had a member it does not know (which was passed over).
  bool unknown_members() const { return unknown_members_; }
  JsonError::Category category() const { return category_; }
  // Returned by reference, as path() is, so that a caller can move the text out once the parse has
  // ended.
  std::string& message() { return message_; }
  std::string& path() { return path_; }
  // Bytes consumed up to and including the offending token, given Boost's offset.
  std::size_t consumed(std::size_t offset) const {
    // With an offset of 10 the result is 11 for a single byte, 10 for a number, 14 for null or
    // true and 15 for false: the literals are counted from their first byte, while for a number
    // the offset is already past its end.
    switch (tok_) {
      case Tok::AtByte: return offset + 1;
      case Tok::AfterNumber: return offset;
      case Tok::Null: case Tok::True: return offset + 4;
      case Tok::False: return offset + 5;
    }
    return offset;
  }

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

  // Joins the n outermost frames. With a request at messages, a list with 3 elements started and a
  // message at content, n = 3 gives "messages[2].content" and n = 2 gives "messages[2]". Generic
  // and skipped containers add nothing, so a path ends at the member that holds them.
  std::string path_to(std::size_t n) const {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      const Frame& f = frames_[i];
      if (is_list(f.kind)) {
        out += '[';
        out += std::to_string(f.count == 0 ? 0 : f.count - 1);
        out += ']';
      } else if (is_record(f.kind) && f.field != kNoField) {
        if (!out.empty()) out += '.';
        out += kRecords[static_cast<std::size_t>(f.kind)].fields[f.field].name;
      }
    }
    return out.empty() ? std::string(".") : out;
  }

  static std::string invalid_type(std::string_view unexpected, Slot slot) {
    return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected_of(slot));
  }

  static std::string_view untagged_message(Mask m) {
    return m == Mask::Content ? "data did not match any variant of untagged enum MessageContent"
                              : "data did not match any variant of untagged enum ToolChoice";
  }

  // The single way to stop the parse. The error code is only a marker that makes the parser
  // return; the real cause is in the fields set here.
  bool fail(bj::error_code& ec, JsonError::Category category, std::string message, std::string path, Tok tok) {
    failed_ = true;
    category_ = category;
    message_ = std::move(message);
    path_ = std::move(path);
    tok_ = tok;
    ec = bj::error::test_failure;
    return false;
  }

  // From here on the callbacks ignore content and track depth alone. The path is passed in now
  // because the frames it comes from may be dropped before the message is given.
  void start_skip(Mask mask, std::size_t depth, std::string path) {
    skip_ = mask;
    skip_depth_ = depth;
    skip_path_ = std::move(path);
  }

  // A value that does not fit the record. Inside an untagged choice, the rest of
  // the choice's value is passed over and the choice's own message is given at its end.
  bool data_error(bj::error_code& ec, std::string message, std::string path, Site site, Tok tok) {
    // Looks from the innermost frame outwards for a choice that masks its errors. When there is
    // none, the error is final at once.
    for (std::size_t m = frames_.size(); m-- > 0;) {
      if (frames_[m].mask == Mask::None) continue;
      // Counts the containers open inside the choice's own. For a repeated member in a content
      // part, the list is frame m and the part is above it, so open is 1: the part's end lowers it
      // to 0 and the list's end then reports the failure. Begin adds the container that has no
      // frame yet, and End takes off the one that is closing.
      long open = static_cast<long>(frames_.size()) - 1 - static_cast<long>(m);
      if (site == Site::Begin) ++open;
      if (site == Site::End) --open;
      const Mask mask = frames_[m].mask;
      std::string choice_path = path_to(m);
      // Below zero, the choice's own container is the one ending, as when a tool choice object
      // lacks function. No later end would give the message, so it is given now.
      if (open < 0) return fail(ec, JsonError::Category::Data, std::string(untagged_message(mask)), std::move(choice_path), tok);
      // Drops the choice's frame along with those inside it, so references to them are dead
      // afterwards. The path had to be built before this.
      frames_.resize(m);
      start_skip(mask, static_cast<std::size_t>(open), std::move(choice_path));
      // The parse goes on, so a syntax error in the rest of the choice's value is still found and
      // comes first.
      return true;
    }
    return fail(ec, JsonError::Category::Data, std::move(message), std::move(path), tok);
  }

  bool scalar_mismatch(bj::error_code& ec, const JsonValue& v, Tok tok) {
    if (cur_.slot == Slot::ElemPart || cur_.slot == Slot::PartType) return part_shape_error(ec, describe(v));
    if (cur_.slot == Slot::Content || cur_.slot == Slot::OptToolChoice) {
      const Mask m = cur_.slot == Slot::Content ? Mask::Content : Mask::ToolChoice;
      // A scalar has no end to wait for, so the choice's message is given at once.
      return fail(ec, JsonError::Category::Data, std::string(untagged_message(m)), path_to(frames_.size()), tok);
    }
    return data_error(ec, invalid_type(describe(v), cur_.slot), path_to(frames_.size()), Site::Scalar, tok);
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

  bool number_value(const Number& n, bj::error_code& ec) {
    value_start();
    void* t = cur_.target;
    const Slot slot = cur_.slot;
    // Comes before the range checks, so a number too large for a double is no error in a member
    // that is being passed over.
    if (slot == Slot::Skip) return true;
    const auto as_value = [&n]() -> JsonValue {
      switch (n.kind) {
        case Number::Kind::Unsigned: return JsonValue(n.u);
        case Number::Kind::Signed: return JsonValue(n.i);
        case Number::Kind::Float: break;
      }
      return JsonValue(n.d);
    };
    // Uses fail directly, so even inside an untagged choice this is reported at once as a syntax
    // error and is not masked.
    const auto out_of_range = [&] {
      return fail(ec, JsonError::Category::Syntax, "number out of range", path_to(frames_.size()), Tok::AfterNumber);
    };
    switch (slot) {
      case Slot::U32: case Slot::OptU32: case Slot::U64: {
        const bool wide = slot == Slot::U64;
        // 4294967295 is the largest value a u32 member takes; 4294967296 falls through to the
        // "invalid value" message. A u64 member takes any unsigned value.
        if (n.kind == Number::Kind::Unsigned &&
            (wide || n.u <= std::numeric_limits<std::uint32_t>::max())) {
          if (slot == Slot::U32) *as<std::uint32_t>(t) = static_cast<std::uint32_t>(n.u);
          else if (slot == Slot::OptU32) *as<std::optional<std::uint32_t>>(t) = static_cast<std::uint32_t>(n.u);
          else *as<std::uint64_t>(t) = n.u;
          return true;
        }
        if (n.kind == Number::Kind::Float) {
          if (n.out_of_range) return out_of_range();
          // A float is the wrong type for an integer member even when it is whole: 5.0 is refused
          // as floating point `5.0`.
          return scalar_mismatch(ec, as_value(), Tok::AfterNumber);
        }
        const std::string shown = n.kind == Number::Kind::Signed ? std::to_string(n.i) : std::to_string(n.u);
        return data_error(ec, "invalid value: integer `" + shown + "`, expected " + std::string(expected_of(slot)),
                          path_to(frames_.size()), Site::Scalar, Tok::AfterNumber);
      }
      case Slot::OptF32: {
        if (n.out_of_range) return out_of_range();
        float f = 0;
        // Converts from the digits straight to float. Going through the double would round twice
        // and could land on a neighbouring float.
        const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
        if (res.ec == std::errc::result_out_of_range) {
          const double d = n.kind == Number::Kind::Float ? n.d : 1e300;
          // The double tells the two range errors apart: 1e39 is too large for a float and is
          // refused, while 1e-50 is too small and becomes zero.
          if (std::fabs(d) >= 1.0) {
            return data_error(ec, "invalid value: floating point `" + float_text(d) + "`, expected f32",
                              path_to(frames_.size()), Site::Scalar, Tok::AfterNumber);
          }
          f = static_cast<float>(d);
        } else if (res.ec != std::errc()) {
          f = static_cast<float>(n.d);
        }
        // Keeps the sign of a negative zero in the stored float.
        if (n.kind == Number::Kind::Float && n.d == 0 && std::signbit(n.d)) f = -0.0f;
        *as<std::optional<float>>(t) = f;
        return true;
      }
      case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember:
        if (n.out_of_range) return out_of_range();
        generic_target(as_value());
        return true;
      default:
        if (n.out_of_range) return out_of_range();
        return scalar_mismatch(ec, as_value(), Tok::AfterNumber);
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

  // Content may be null or missing on an assistant message only.
  bool finish_message(bj::error_code& ec, Frame& f) {
    auto* message = as<ChatMessage>(f.target);
    const bool assistant = message->role == MessageRole::Assistant;
    if (!(f.seen & kContentBit)) {
      if (assistant) {
        message->content = MessageContent::none();
        return true;
      }
      // The missing member is reported at the message, such as "messages[0]", whereas a null one
      // is reported at "messages[0].content". field is set by hand because the last member read
      // may be a different one.
      f.field = kNoField;
      return fail(ec, JsonError::Category::Data, "missing field `content`", path_to(frames_.size() - 1),
                  Tok::AtByte);
    }
    // Catches a null content that came before the role, which on_null had to let through.
    if (message->content.is_none() && !assistant) {
      f.field = kContentField;
      return fail(ec, JsonError::Category::Data, std::string(untagged_message(Mask::Content)),
                  path_to(frames_.size()), Tok::AtByte);
    }
    return true;
  }

  // A content part is refused on its own, naming its index and what is wrong,
  // rather than as the content's untagged-choice message.
  bool part_error(bj::error_code& ec, std::string message) {
    // Calls fail rather than data_error, since the list's mask would replace the message. The top
    // frame is the part, so the path ends with its index, as in "messages[0].content[1]".
    return fail(ec, JsonError::Category::Data, "invalid content part: " + message,
                path_to(frames_.size() - 1), Tok::AtByte);
  }

  // A part that is not an object, or whose "type" is not a text.
  bool part_shape_error(bj::error_code& ec, std::string_view found) {
    // A part that is not an object has no frame yet, while a bad type is found inside the part's
    // frame. The two frame counts below lead to the same element path.
    const bool element = cur_.slot == Slot::ElemPart;
    std::string message = element ? "invalid content part: " + std::string(found) +
                                        ", expected an object with a string `type`"
                                  : "invalid content part: `type` is " + std::string(found) +
                                        ", expected a string";
    return fail(ec, JsonError::Category::Data, std::move(message),
                path_to(element ? frames_.size() : frames_.size() - 1), Tok::AtByte);
  }

  // Builds the content part from its scratch values once its object has ended.
  bool finish_part(bj::error_code& ec, Frame& f) {
    // These bits follow the order of kPartFields and must change with it.
    enum : std::uint32_t { kType = 1, kText = 2, kImage = 4 };
    f.field = kNoField;
    auto* part = as<ContentPart>(f.target);
    if (!(f.seen & kType)) return part_error(ec, "missing field `type`");
    if (part_.type == "text") {
      if (!(f.seen & kText)) return part_error(ec, "missing field `text`");
      std::string* text = std::get_if<std::string>(&part_.text.variant());
      // Generic slots accept any JSON value, so the type is checked here instead of while reading.
      if (text == nullptr) return part_error(ec, invalid_type(describe(part_.text), Slot::Str));
      part->part = ContentPart::Text{std::move(*text)};
      return true;
    }
    // For other types the text and image_url members are not checked at all, whatever they hold.
    if (part_.type != "image_url") {
      part->part = ContentPart::Raw{};  // filled with the part's bytes after the read
      return true;
    }
    if (!(f.seen & kImage)) return part_error(ec, "missing field `image_url`");
    // The map holds just the later of two equal names by now, so the repetition is known only from
    // the note generic_target made.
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
    // A null detail counts as absent. Members other than url and detail are ignored.
    if (detail != obj->end() && !detail->second.is_null()) {
      std::string* detail_text = std::get_if<std::string>(&detail->second.variant());
      if (detail_text == nullptr) return part_error(ec, invalid_type(describe(detail->second), Slot::Str));
      image.detail = std::move(*detail_text);
    }
    part->part = ContentPart::Image{std::move(image)};
    return true;
  }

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
