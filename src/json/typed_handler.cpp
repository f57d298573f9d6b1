// The parts of the typed handler off the hot path of a well-formed request:
// numbers (few in a request, read into exact integers or 32-bit floats) and the
// messages and paths of values that do not fit.
#include "json/typed_handler.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "json/number_format.hpp"

namespace kestrane::json_detail::typed {

namespace {

// Stores numbers in the typed targets and turns values that do not fit into errors with a message
// and a path. number_value() picks the conversion by the current slot; a mismatch goes through
// scalar_mismatch() and data_error() to fail(), which records the error and stops the parse.
// Inside an untagged choice, data_error() may instead drop the frames and skip the rest of that
// choice, so the parse goes on. The token kind kept by fail() later lets consumed() work out the
// error position.
std::string_view expected_of(Slot s) {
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

// Adds ".0" to a finite value written without a point, so that a message never shows a float as if
// it were an integer: 3 becomes 3.0.
std::string float_text(double d) {
  std::string out;
  json_detail::append_f64_plain(out, d);
  if (std::isfinite(d) && out.find('.') == std::string::npos) out += ".0";
  return out;
}

}  // namespace

// "integer `5`", "string \"x\"", "null", ... for invalid-type messages.
std::string describe(const JsonValue& v) {
  // Arrays and objects are named by their shape alone, so the message does not grow with what they
  // hold.
  struct V {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return std::string("boolean `") + (b ? "true" : "false") + "`"; }
    std::string operator()(std::uint64_t u) const { return "integer `" + std::to_string(u) + "`"; }
    std::string operator()(std::int64_t i) const { return "integer `" + std::to_string(i) + "`"; }
    std::string operator()(double d) const { return "floating point `" + float_text(d) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + debug_quote(s); }
    std::string operator()(const JsonArray&) const { return "sequence"; }
    std::string operator()(const JsonObject&) const { return "map"; }
  };
  return std::visit(V{}, v.variant());
}

// Counts the bytes read up to the error, given the offset that goes with tok_. A `null` starting
// at offset 10 gives 14, while after a number the offset already lies past its last digit.
std::size_t TypedHandler::consumed(std::size_t offset) const {
  switch (tok_) {
    case Tok::AtByte: return offset + 1;
    case Tok::AfterNumber: return offset;
    case Tok::Null: case Tok::True: return offset + 4;
    case Tok::False: return offset + 5;
  }
  return offset;
}

bool TypedHandler::number_value(const Number& n, bj::error_code& ec) {
  value_start();
  void* t = cur_.target;
  const Slot slot = cur_.slot;
  // Comes before every range check, so even an out-of-range number passes inside a skipped value.
  if (slot == Slot::Skip) return true;
  const auto as_value = [&n]() -> JsonValue {
    switch (n.kind) {
      case Number::Kind::Unsigned: return JsonValue(n.u);
      case Number::Kind::Signed: return JsonValue(n.i);
      case Number::Kind::Float: break;
    }
    return JsonValue(n.d);
  };
  // Calls fail() directly and not data_error(), so a number out of range ends the read even inside
  // an untagged choice.
  const auto out_of_range = [&] {
    return fail(ec, JsonError::Category::Syntax, "number out of range", path_to(frames_.size()), Tok::AfterNumber);
  };
  switch (slot) {
    case Slot::U32: case Slot::OptU32: case Slot::U64: {
      const bool wide = slot == Slot::U64;
      // An unsigned value that is too large, such as 4294967296 for u32, falls through to the
      // "invalid value" message below, as does a negative one.
      if (n.kind == Number::Kind::Unsigned &&
          (wide || n.u <= std::numeric_limits<std::uint32_t>::max())) {
        if (slot == Slot::U32) *as<std::uint32_t>(t) = static_cast<std::uint32_t>(n.u);
        else if (slot == Slot::OptU32) *as<std::optional<std::uint32_t>>(t) = static_cast<std::uint32_t>(n.u);
        else *as<std::uint64_t>(t) = n.u;
        return true;
      }
      // A float is refused by type and never rounded: 5.0 does not fit an integer slot.
      if (n.kind == Number::Kind::Float) {
        if (n.out_of_range) return out_of_range();
        return scalar_mismatch(ec, as_value(), Tok::AfterNumber);
      }
      const std::string shown = n.kind == Number::Kind::Signed ? std::to_string(n.i) : std::to_string(n.u);
      return data_error(ec, "invalid value: integer `" + shown + "`, expected " + std::string(expected_of(slot)),
                        path_to(frames_.size()), Site::Scalar, Tok::AfterNumber);
    }
    case Slot::OptF32: {
      if (n.out_of_range) return out_of_range();
      float f = 0;
      // Reads the digits straight into a float, since going through double would round twice and
      // could end on a neighbouring float.
      const auto res = std::from_chars(n.text.data(), n.text.data() + n.text.size(), f);
      if (res.ec == std::errc::result_out_of_range) {
        const double d = n.kind == Number::Kind::Float ? n.d : 1e300;
        // The range error covers both ends, and the size tells them apart. 1e39 is too large and
        // is refused; 1e-50 is too small and the cast below makes it zero.
        if (std::fabs(d) >= 1.0) {
          return data_error(ec, "invalid value: floating point `" + float_text(d) + "`, expected f32",
                            path_to(frames_.size()), Site::Scalar, Tok::AfterNumber);
        }
        f = static_cast<float>(d);
      } else if (res.ec != std::errc()) {
        f = static_cast<float>(n.d);
      }
      if (n.kind == Number::Kind::Float && n.d == 0 && std::signbit(n.d)) f = -0.0f;
      *as<std::optional<float>>(t) = f;
      return true;
    }
    case Slot::Generic: case Slot::GenArrElem: case Slot::GenObjMember:
      if (n.out_of_range) return out_of_range();
      generic_target(as_value());
      return true;
    // The range is checked before the type, so an overflowing number in a string slot is reported
    // as out of range.
    default:
      if (n.out_of_range) return out_of_range();
      return scalar_mismatch(ec, as_value(), Tok::AfterNumber);
  }
}

// Renders the first n frames; callers pass one less to leave out the innermost. A list's count
// includes the element being read, so a count of 3 gives "[2]". Frames without a current field add
// nothing, and an empty path becomes ".".
std::string TypedHandler::path_to(std::size_t n) const {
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

std::string TypedHandler::invalid_type(std::string_view unexpected, Slot slot) {
  return "invalid type: " + std::string(unexpected) + ", expected " + std::string(expected_of(slot));
}

// Any mask other than Content gives the ToolChoice text, so callers must rule out Mask::None
// first.
std::string_view TypedHandler::untagged_message(Mask m) {
  return m == Mask::Content ? "data did not match any variant of untagged enum MessageContent"
                            : "data did not match any variant of untagged enum ToolChoice";
}

// The error code only makes the parser stop; the details are in the members. Returning false lets
// callers write `return fail(...)`.
bool TypedHandler::fail(bj::error_code& ec, JsonError::Category category, std::string message, std::string path, Tok tok) {
  failed_ = true;
  category_ = category;
  message_ = std::move(message);
  path_ = std::move(path);
  tok_ = tok;
  ec = bj::error::test_failure;
  return false;
}

// Searches outwards for the innermost untagged choice around the value. Without one, the given
// message is the error; with one, that message is dropped, because the choice fails as a whole and
// its rest is skipped first.
bool TypedHandler::data_error(bj::error_code& ec, std::string message, std::string path, Site site, Tok tok) {
  for (std::size_t m = frames_.size(); m-- > 0;) {
    if (frames_[m].mask == Mask::None) continue;
    // Counts the containers open inside the choice: with 5 frames and m = 2 there are 2. A
    // container just beginning has no frame yet and adds one; one just ending still has its frame
    // and takes one off.
    long open = static_cast<long>(frames_.size()) - 1 - static_cast<long>(m);
    if (site == Site::Begin) ++open;
    if (site == Site::End) --open;
    const Mask mask = frames_[m].mask;
    std::string choice_path = path_to(m);
    // Below zero, the choice's own container is the one ending, so nothing is left to skip and the
    // error is raised now.
    if (open < 0) return fail(ec, JsonError::Category::Data, std::string(untagged_message(mask)), std::move(choice_path), tok);
    // Destroys the choice's frame and those inside it, so the mask is copied beforehand and
    // references to these frames must not be used afterwards.
    frames_.resize(m);
    start_skip(mask, static_cast<std::size_t>(open), std::move(choice_path));
    return true;
  }
  return fail(ec, JsonError::Category::Data, std::move(message), std::move(path), tok);
}

bool TypedHandler::scalar_mismatch(bj::error_code& ec, const JsonValue& v, Tok tok) {
  if (cur_.slot == Slot::ElemPart || cur_.slot == Slot::PartType) return part_shape_error(ec, describe(v));
  // The scalar is itself the whole choice, so there is nothing to skip and the untagged message is
  // raised at once.
  if (cur_.slot == Slot::Content || cur_.slot == Slot::OptToolChoice) {
    const Mask m = cur_.slot == Slot::Content ? Mask::Content : Mask::ToolChoice;
    return fail(ec, JsonError::Category::Data, std::string(untagged_message(m)), path_to(frames_.size()), tok);
  }
  return data_error(ec, invalid_type(describe(v), cur_.slot), path_to(frames_.size()), Site::Scalar, tok);
}

}  // namespace kestrane::json_detail::typed
