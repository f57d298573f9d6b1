// The usage scanner for replies: picks the token counts out of a reply's
// top-level "usage" object without reading the rest into records.
#include <boost/json/basic_parser_impl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/usage_scan.hpp"

#include "json/codec.hpp"
#include "json/fast_parser.hpp"
#include "json/strict_parse.hpp"

namespace kestrane {
namespace {

namespace bj = boost::json;
using json_detail::shorten_exponents;
using json_detail::strict_options;

// Picks the token counts out of a reply's top-level "usage" object.
class UsageHandler {
 public:
  // The largest std::size_t, so that Boost.JSON's parser puts no limit of its own on arrays,
  // objects, strings or keys.
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  UsageCounts counts;

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_object_begin(bj::error_code&) {
    // depth_ still counts the enclosing containers here: the top-level object takes it from 0 to
    // 1, usage to 2 and the details to 3. A "usage" member of a nested object is met at a greater
    // depth and is not taken.
    if (depth_ == 1 && member_ == Member::Usage) {
      in_usage_ = true;
      counts.usage_object = true;
    } else if (depth_ == 2 && member_ == Member::Details) {
      in_details_ = true;
    }
    ++depth_;
    member_ = Member::Other;
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    --depth_;
    // Tested after the decrement: depth 1 means that a direct child of the top level has closed,
    // depth 2 a child of that one.
    if (depth_ == 1) in_usage_ = false;
    if (depth_ == 2) in_details_ = false;
    return true;
  }
  bool on_array_begin(bj::error_code&) {
    if (depth_ == 1 && member_ == Member::Choices) in_choices_ = true;
    ++depth_;
    // Forgets the key once the array opens, so the 5 in "prompt_tokens":[5] is not counted.
    member_ = Member::Other;
    return true;
  }
  bool on_array_end(std::size_t n, bj::error_code&) {
    --depth_;
    if (depth_ == 1 && in_choices_) {
      // Depth 1 with in_choices_ set marks the end of the choices array itself, not of an array
      // inside one of its elements.
      counts.choices_empty = n == 0;
      in_choices_ = false;
    }
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    // A key may arrive in pieces. The bound is tested before appending, so the buffer can pass 32
    // bytes. Pieces dropped after that cannot cause a false match, as the longest name compared
    // has 21 bytes.
    if (depth_ <= 3 && key_buf_.size() < 32) key_buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    member_ = Member::Other;
    // on_key_part stores nothing at these depths either, so key_buf_ is already empty on this
    // early return.
    if (depth_ > 3) return true;
    std::string_view key(s.data(), s.size());
    if (!key_buf_.empty()) {
      key_buf_.append(key);
      key = key_buf_;
    }
    if (depth_ == 1 && key == "usage") {
      // A repeated member replaces the earlier one.
      member_ = Member::Usage;
      counts.prompt_tokens.reset();
      counts.completion_tokens.reset();
      counts.cached_tokens.reset();
      counts.usage_object = false;
    } else if (depth_ == 1 && key == "choices") {
      member_ = Member::Choices;
      counts.choices_empty = false;
    } else if (depth_ == 2 && in_usage_ && key == "prompt_tokens") {
      member_ = Member::Prompt;
      // Cleared at the key, before the value is known: with "prompt_tokens":5 followed by
      // "prompt_tokens":null the count ends unset, not 5.
      counts.prompt_tokens.reset();
    } else if (depth_ == 2 && in_usage_ && key == "completion_tokens") {
      member_ = Member::Completion;
      counts.completion_tokens.reset();
    } else if (depth_ == 2 && in_usage_ && key == "prompt_tokens_details") {
      member_ = Member::Details;
      counts.cached_tokens.reset();
    } else if (depth_ == 3 && in_details_ && key == "cached_tokens") {
      member_ = Member::Cached;
      counts.cached_tokens.reset();
    }
    // Must come after the comparisons, because key may be a view of this buffer.
    key_buf_.clear();
    return true;
  }
  bool on_string_part(bj::string_view, std::size_t, bj::error_code&) { return true; }
  bool on_string(bj::string_view, std::size_t, bj::error_code&) { return scalar(); }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    // In a number that arrives in pieces the sign stands in the first, so the flag carries it to
    // the final number callback, which clears it.
    negative_part_ = negative_part_ || (!s.empty() && s.front() == '-');
    return true;
  }
  bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
    // The sign is read from the text because -0 has the value 0, which a test of i would take as
    // non-negative.
    const bool negative = negative_part_ || (!s.empty() && s.front() == '-');
    negative_part_ = false;
    if (!negative) count(static_cast<std::uint64_t>(i));
    return scalar();
  }
  bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code&) {
    negative_part_ = false;
    count(u);
    return scalar();
  }
  bool on_double(double, bj::string_view, bj::error_code&) {
    negative_part_ = false;
    return scalar();
  }
  bool on_bool(bool, bj::error_code&) { return scalar(); }
  bool on_null(bj::error_code&) { return scalar(); }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

 private:
  enum class Member : std::uint8_t { Other, Usage, Choices, Prompt, Completion, Details, Cached };

  // Depends on member_ still naming the key just read, so the number callbacks call this before
  // scalar() resets it.
  void count(std::uint64_t u) {
    if (member_ == Member::Prompt) counts.prompt_tokens = u;
    if (member_ == Member::Completion) counts.completion_tokens = u;
    if (member_ == Member::Cached) counts.cached_tokens = u;
  }
  bool scalar() {
    member_ = Member::Other;
    return true;
  }

  int depth_ = 0;
  bool in_usage_ = false;
  bool in_details_ = false;
  bool in_choices_ = false;
  bool negative_part_ = false;
  Member member_ = Member::Other;
  std::string key_buf_;
};

// A non-negative integer member, else 0.
std::uint64_t count_at(const JsonValue* object, std::string_view key) {
  // A null object gives 0, which lets read_token_usage pass on the result of a nested find
  // unchecked. Negative integers and doubles sit in other alternatives and give 0 as well.
  const JsonValue* v = object != nullptr ? object->find(key) : nullptr;
  if (v == nullptr) return 0;
  const auto* u = std::get_if<std::uint64_t>(&v->variant());
  return u != nullptr ? *u : 0;
}

}  // namespace

std::optional<TokenUsage> read_token_usage(const JsonValue& usage) {
  if (!usage.is_object()) return std::nullopt;
  // Presence decides, not kind: with "prompt_tokens":null the chat reading still applies and that
  // count is 0.
  if (usage.find("prompt_tokens") != nullptr || usage.find("completion_tokens") != nullptr) {
    return usage_cache_included(count_at(&usage, "prompt_tokens"),
                                count_at(&usage, "completion_tokens"),
                                count_at(usage.find("prompt_tokens_details"), "cached_tokens"));
  }
  // For input_tokens 10, output_tokens 3 and cache_read_input_tokens 4 this branch passes on 10,
  // 3, 4 and 0, as the creation count is missing.
  if (usage.find("cache_read_input_tokens") != nullptr ||
      usage.find("cache_creation_input_tokens") != nullptr) {
    return usage_cache_excluded(count_at(&usage, "input_tokens"), count_at(&usage, "output_tokens"),
                                count_at(&usage, "cache_read_input_tokens"),
                                count_at(&usage, "cache_creation_input_tokens"));
  }
  return usage_cache_included(count_at(&usage, "input_tokens"), count_at(&usage, "output_tokens"),
                              count_at(usage.find("input_tokens_details"), "cached_tokens"));
}

std::optional<UsageCounts> scan_usage(std::string_view body) {
  {
    // If the fast parser gives up, whatever counts it had gathered go with this handler, and
    // Boost's parser starts from a fresh one.
    UsageHandler fast;
    if (json_detail::FastParser<UsageHandler>(fast, body).parse()) return fast.counts;
  }
  bj::basic_parser<UsageHandler> parser(strict_options());
  bj::error_code ec;
  // The false says that no more text follows. write_some stops after one value without an error,
  // so the size check catches trailing text: {}x gives n = 2 against a size of 3.
  const std::size_t n = parser.write_some(false, body.data(), body.size(), ec);
  // An exponent too large for the parser is still valid JSON, so the text gets a second pass with
  // shortened exponents. on_double ignores its value, so the changed numbers do not reach the
  // counts.
  if (ec == bj::error::exponent_overflow) {
    const std::string shortened = shorten_exponents(body);
    // A new parser, since the first one stopped part-way with its handler already holding state.
    bj::basic_parser<UsageHandler> again(strict_options());
    ec = {};
    const std::size_t m = again.write_some(false, shortened.data(), shortened.size(), ec);
    if (ec || m != body.size()) return std::nullopt;
    return again.handler().counts;
  }
  if (ec || n != body.size()) return std::nullopt;
  return parser.handler().counts;
}

}  // namespace kestrane
