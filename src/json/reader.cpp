// The strict reader's entry points: the fast pass, then Boost's parser for
// positioned errors, with the rewrite of exponents Boost refuses and the
// messages of syntax errors.
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "json/codec.hpp"
#include "json/fast_parser.hpp"
#include "json/strict_parse.hpp"
#include "json/syntax_check.hpp"
#include "json/typed_handler.hpp"
#include "json/unknown_members.hpp"

namespace kestrane {
namespace {

namespace bj = boost::json;
using json_detail::kMaxDepth;
using json_detail::shorten_exponents;
using json_detail::strict_options;
using json_detail::typed::Slot;
using json_detail::typed::TypedHandler;

}  // namespace

namespace json_detail {

bj::parse_options strict_options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  return opt;
}

}  // namespace json_detail

namespace {

// The syntax error of a text that Boost refused (or left unfinished at `offset`).
JsonError syntax_error(std::string_view text, std::size_t offset, const bj::error_code& ec) {
  if (auto problem = json_detail::find_syntax_problem(text)) {
    return json_detail::make_json_error(problem->eof ? JsonError::Category::Eof : JsonError::Category::Syntax,
                                        std::move(problem->message), text, problem->consumed);
  }
  // Well-formed, but an exponent beyond what Boost can scale ("1e99999999999").
  const char* message = ec == bj::error::exponent_overflow ? "number out of range" : "invalid JSON";
  return json_detail::make_json_error(JsonError::Category::Syntax, message, text, offset);
}

template <class T>
Result<T, JsonError> finish_typed(std::string_view json, T value, TypedHandler& h, std::size_t n,
                                  const bj::error_code& ec) {
  if (h.failed()) {
    // A body that is not JSON at all is reported as such, even when a value
    // before the broken spot already failed to fit the record.
    if (json_detail::find_syntax_problem(json)) return syntax_error(json, n, ec);
    return json_detail::make_json_error(h.category(), std::move(h.message()), json, h.consumed(n),
                                        std::move(h.path()));
  }
  if (ec || n != json.size()) return syntax_error(json, n, ec);
  return Result<T, JsonError>(std::move(value));
}

}  // namespace

namespace json_detail {

// Exponents longer than this many digits are shortened before parsing.
constexpr std::size_t kMaxExponentDigits = 9;

// A copy of `text` in which every number's exponent of more than nine digits
// is rewritten, at the same length, as zeros followed by 999999999. Boost
// refuses such exponents outright, while they are valid JSON; the value stays
// on the same side (still too large for any float, or still zero) because a
// body of at most a few MiB cannot hold enough mantissa digits to make up the
// difference. Positions of any later error are unchanged.
std::string shorten_exponents(std::string_view text) {
  std::string out(text);
  std::size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"') {
      for (++i; i < out.size() && out[i] != '"'; ++i) {
        if (out[i] == '\\') ++i;
      }
      ++i;
      continue;
    }
    if ((c != 'e' && c != 'E') || i == 0 || !(std::isdigit(static_cast<unsigned char>(out[i - 1])) || out[i - 1] == '.')) {
      ++i;
      continue;
    }
    std::size_t first = i + 1;
    if (first < out.size() && (out[first] == '+' || out[first] == '-')) ++first;
    std::size_t end = first;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end]))) ++end;
    std::size_t significant = first;
    while (significant < end && out[significant] == '0') ++significant;
    if (end - significant > kMaxExponentDigits) {
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(end), '0');
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(end - kMaxExponentDigits),
                out.begin() + static_cast<std::ptrdiff_t>(end), '9');
    }
    i = end;
  }
  return out;
}

}  // namespace json_detail

namespace {

// `unknown_members`, when given, tells whether a record had members it does
// not know; only the one-pass read tells, the others say yes.
template <class T>
Result<T, JsonError> read_typed(std::string_view json, Slot root,
                                const std::shared_ptr<const std::string>* source = nullptr,
                                bool* unknown_members = nullptr) {
  T value{};
  if (unknown_members != nullptr) *unknown_members = true;
  {
    // Well-formed text that fits the record is read in one pass; everything
    // else is read again by Boost's parser, which positions the errors.
    TypedHandler fast(root, &value, source);
    if (json_detail::FastParser<TypedHandler>(fast, json).parse() && !fast.failed()) {
      if (unknown_members != nullptr) *unknown_members = fast.unknown_members();
      return Result<T, JsonError>(std::move(value));
    }
    value = T{};
  }
  bj::basic_parser<TypedHandler> parser(strict_options(), root, &value);
  bj::error_code ec;
  std::size_t n = parser.write_some(false, json.data(), json.size(), ec);
  if (ec == bj::error::exponent_overflow && !parser.handler().failed()) {
    // Read again from a copy whose numbers Boost can take; the typed reader
    // then sees the same value (zero, or out of range) as the original.
    value = T{};
    const std::string shortened = shorten_exponents(json);
    bj::basic_parser<TypedHandler> again(strict_options(), root, &value);
    ec = {};
    n = again.write_some(false, shortened.data(), shortened.size(), ec);
    return finish_typed(json, std::move(value), again.handler(), n, ec);
  }
  return finish_typed(json, std::move(value), parser.handler(), n, ec);
}

// Members the records do not know, and the bytes of parts of other types.
// The second walk over the text is only taken when there is something to keep.
void keep_raw_json(std::string_view json, ChatCompletionRequest& request, ReadOptions options,
                   bool unknown_members) {
  if (options.keep_unknown_members && unknown_members) {
    json_detail::keep_unknown_members(json, request);
  } else if (json_detail::has_raw_parts(request)) {
    json_detail::keep_raw_parts(json, request);
  }
}

}  // namespace

Result<ChatCompletionRequest, JsonError> read_chat_request(std::string_view json, ReadOptions options) {
  bool unknown = true;
  auto request = read_typed<ChatCompletionRequest>(json, Slot::Request, nullptr, &unknown);
  if (request.ok()) keep_raw_json(json, request.value(), options, unknown);
  return request;
}

Result<ChatCompletionRequest, JsonError> read_chat_request(std::shared_ptr<const std::string> json,
                                                           ReadOptions options) {
  bool unknown = true;
  auto request = read_typed<ChatCompletionRequest>(*json, Slot::Request, &json, &unknown);
  if (request.ok()) keep_raw_json(*json, request.value(), options, unknown);
  return request;
}

Result<ChatCompletionResponse, JsonError> read_chat_response(std::string_view json) {
  return read_typed<ChatCompletionResponse>(json, Slot::Response);
}

Result<JsonValue, JsonError> read_json_value(std::string_view json) {
  return read_typed<JsonValue>(json, Slot::Generic);
}

Result<ContentPart, JsonError> read_content_part(std::string_view json) {
  auto part = read_typed<ContentPart>(json, Slot::PartObj);
  if (part.ok()) {
    if (auto* raw = std::get_if<ContentPart::Raw>(&part.value().part)) {
      const std::size_t begin = json.find('{');
      raw->json.assign(json.substr(begin, json.rfind('}') + 1 - begin));
    }
  }
  return part;
}

}  // namespace kestrane
