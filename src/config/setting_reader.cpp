// The readers of each value type a setting can have (YAML 1.2 core schema
// scalars, lists, text mappings), the walk over a mapping's known keys and the
// reading position that names the setting in messages and fills the notes.
#include "config/setting_reader.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "config/nearest_key.hpp"
#include "types/unicode.hpp"

namespace kestrane::config_detail {

namespace {

// What a plain scalar's text denotes under the YAML 1.2 core schema.
struct Scalar {
  // String is the default, so text that matches no other form, and any quoted scalar, stays text.
  enum class Type { Null, Bool, Int, Float, String } type = Type::String;
  bool boolean = false;
  bool negative = false;
  std::uint64_t magnitude = 0;  // of an integer
  bool int_overflow = false;    // an integer too large for 64 bits
  double number = 0;            // of a float or an integer
  bool infinity = false;        // written as .inf or -.inf
};

// Empty text fails, which keeps a lone `-` or `+`, left with no digits once its sign is removed,
// from counting as an integer.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Guards the strtod call in classify, which by itself would also take forms such as `inf` or a
// number followed by other characters. `1.`, `.5` and `1e3` pass; `.`, `1e` and `1.2.3` stay text.
bool is_float_text(std::string_view s) {
  // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// Tries null, bool, integer, `.nan`, infinity and float in that order; the integer test has to
// come before the float one because is_float_text also accepts plain digits such as `42`.
Scalar classify(const Node& node) {
  Scalar s;
  if (!node.plain) return s;
  std::string_view t = node.text;
  if (node.is_null()) {
    s.type = Scalar::Type::Null;
    return s;
  }
  if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.type = Scalar::Type::Bool;
    s.boolean = t[0] == 't' || t[0] == 'T';
    return s;
  }
  std::string_view body = t;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  int base = 0;
  std::string_view digits;
  // The sign is already gone, so `-0x10` gives base 16, digits `10` and a magnitude of 16 with
  // negative set. A bare `0x` has no digits and ends up as text.
  if (body.size() > 2 && body[0] == '0' && body[1] == 'x' && all_of(body.substr(2), is_hex)) {
    base = 16;
    digits = body.substr(2);
  } else if (body.size() > 2 && body[0] == '0' && body[1] == 'o' && all_of(body.substr(2), is_octal)) {
    base = 8;
    digits = body.substr(2);
  } else if (all_of(body, is_digit)) {
    base = 10;
    digits = body;
  }
  if (base != 0) {
    s.type = Scalar::Type::Int;
    s.negative = negative;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), s.magnitude, base);
    s.int_overflow = ec == std::errc::result_out_of_range;
    s.number = static_cast<double>(s.magnitude) * (negative ? -1.0 : 1.0);
    // from_chars leaves magnitude at 0 on overflow, so the value has to come from the text again:
    // 18446744073709551616, one past the 64-bit maximum, still gives a float setting about 1.8e19.
    if (s.int_overflow) s.number = std::strtod(std::string(t).c_str(), nullptr);
    // `-0` counts as 0, so unsigned settings accept it. An overflowing negative loses its sign
    // here as well, but read_unsigned still refuses it through int_overflow.
    if (negative && s.magnitude == 0) s.negative = false;
    return s;
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    s.type = Scalar::Type::Float;
    s.number = std::numeric_limits<double>::quiet_NaN();
    return s;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    s.type = Scalar::Type::Float;
    s.infinity = true;
    s.number = negative ? -std::numeric_limits<double>::infinity()
                        : std::numeric_limits<double>::infinity();
    return s;
  }
  if (is_float_text(t)) {
    s.type = Scalar::Type::Float;
    // `1e400` becomes infinite here with the infinity flag left false, which is how the float
    // reader tells it from a written `.inf`.
    s.number = std::strtod(std::string(t).c_str(), nullptr);
    return s;
  }
  return s;
}

// How the reader's messages name a value it did not expect.
std::string unexpected(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Sequence: return "a list";
    case Node::Kind::Mapping: return "a mapping";
    case Node::Kind::Scalar: break;
  }
  Scalar s = classify(node);
  switch (s.type) {
    case Scalar::Type::Null: return "nothing (null)";
    case Scalar::Type::Bool: return fmt::format("`{}`", s.boolean);
    case Scalar::Type::Int:
    case Scalar::Type::Float: return fmt::format("`{}`", node.text);
    case Scalar::Type::String: break;
  }
  return "the text " + debug_quote(node.text);
}

// "llm.max-context: " for the setting being read; empty at the top level.
std::string setting_prefix() {
  std::string name = current_setting();
  return name.empty() ? std::string("the configuration: ") : name + ": ";
}

YamlError out_of_range(const Node& node, std::string_view allowed) {
  return YamlError(fmt::format("{}{} is out of range {}", setting_prefix(), node.text, allowed), node.line,
                   node.column);
}

// The values a whole-number setting allows: its type's range, narrowed for the
// settings whose validation asks for more.
std::pair<std::uint64_t, std::uint64_t> allowed_range(std::uint64_t type_max) {
  // The result is used for the wording of messages; read_unsigned itself compares with the type's
  // maximum, and Config::validate enforces the narrower limits.
  const std::string name = current_setting();
  if (name == "image-pipeline.jpeg-quality") return {1, 100};
  if (name == "image-pipeline.max-dimension") return {1, type_max};
  return {0, type_max};
}

// Where the reader is in the document while it reads one: the dotted path of
// the enclosing mapping and the notes to fill. The field readers are plain
// functions of (node, target), so the one reading in progress on this thread
// is reached through this pointer; read_document sets and clears it.
struct ReadScope {
  ConfigNotes* notes = nullptr;
  // Ends in a dot when not empty, as in `image-pipeline.`, so a key can be appended directly.
  std::string prefix;
};
thread_local ReadScope* t_scope = nullptr;

template <class U>
Failure read_unsigned(const Node& node, U& out) {
  const auto [min, max] = allowed_range(std::numeric_limits<U>::max());
  const std::string allowed = fmt::format("{}..{}", min, max);
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Int) {
      // A jpeg-quality of 0 therefore passes here and is refused by Config::validate, while
      // 4294967296 fails for a 32-bit setting.
      if (s.negative || s.int_overflow || s.magnitude > std::numeric_limits<U>::max()) {
        return out_of_range(node, allowed);
      }
      out = static_cast<U>(s.magnitude);
      return std::nullopt;
    }
  }
  // Also reached by scalars of another type, such as `80.5` or a quoted `"80"`, which get a type
  // message and not a range one.
  return invalid_type(node, "a whole number in " + allowed);
}

}  // namespace

std::string current_setting() {
  if (t_scope == nullptr || t_scope->prefix.empty()) return {};
  return t_scope->prefix.substr(0, t_scope->prefix.size() - 1);
}

void note_value(std::string name, const Node& node) {
  if (t_scope == nullptr || t_scope->notes == nullptr) return;
  t_scope->notes->values.push_back({std::move(name), node.line, node.column, {}});
}

YamlError invalid_type(const Node& node, std::string_view expected) {
  return YamlError(fmt::format("{}expected {}, found {}", setting_prefix(), expected, unexpected(node)), node.line,
                   node.column);
}

// Takes the scalar's text as written, so an unquoted 8080 or true is a valid text. Null is
// refused, but a quoted empty string is accepted because is_null looks at plain scalars.
Failure read(const Node& node, std::string& out) {
  if (node.kind != Node::Kind::Scalar || node.is_null()) return invalid_type(node, "a text");
  out = node.text;
  return std::nullopt;
}

Failure read(const Node& node, std::optional<std::string>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  std::string text;
  if (auto failure = read(node, text)) return failure;
  out = std::move(text);
  return std::nullopt;
}

// `yes`, `on` and `1` are not booleans in this schema and fail with the type message.
Failure read(const Node& node, bool& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Bool) {
      out = s.boolean;
      return std::nullopt;
    }
  }
  return invalid_type(node, "true or false");
}

Failure read(const Node& node, std::uint8_t& out) { return read_unsigned(node, out); }
Failure read(const Node& node, std::uint32_t& out) { return read_unsigned(node, out); }
Failure read(const Node& node, std::uint64_t& out) { return read_unsigned(node, out); }

Failure read(const Node& node, float& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Float || s.type == Scalar::Type::Int) {
      // A number that rounds beyond the largest float is out of range; only
      // .inf and -.inf are read as infinities.
      const float value = static_cast<float>(s.number);
      if (std::isinf(value) && !s.infinity) return out_of_range(node, "-3.4e38..3.4e38");
      out = value;
      return std::nullopt;
    }
  }
  return invalid_type(node, "a number");
}

// No range check here: a number too large for a double arrives as infinity, and validate_pricing
// refuses such prices.
Failure read(const Node& node, double& out) {
  if (node.kind == Node::Kind::Scalar) {
    Scalar s = classify(node);
    if (s.type == Scalar::Type::Float || s.type == Scalar::Type::Int) {
      out = s.number;
      return std::nullopt;
    }
  }
  return invalid_type(node, "f64");
}

Failure read(const Node& node, std::optional<double>& out) {
  if (node.is_null()) {
    out.reset();
    return std::nullopt;
  }
  double value = 0;
  if (auto failure = read(node, value)) return failure;
  out = value;
  return std::nullopt;
}

Failure read(const Node& node, std::vector<std::string>& out) {
  if (node.kind != Node::Kind::Sequence) return invalid_type(node, "a list of texts");
  // Collected aside and moved over at the end, so a bad item leaves the target's previous list in
  // place.
  std::vector<std::string> items;
  items.reserve(node.items.size());
  for (const auto& item : node.items) {
    std::string text;
    if (auto failure = read(*item, text)) return failure;
    // Runs before the push, so items.size() is this item's zero-based index: the first one is
    // noted with `[0]`.
    note_value(fmt::format("{}[{}]", current_setting(), items.size()), *item);
    items.push_back(std::move(text));
  }
  out = std::move(items);
  return std::nullopt;
}

// A mapping of text keys to text values, in document order.
Failure read(const Node& node, std::vector<std::pair<std::string, std::string>>& out) {
  if (node.kind != Node::Kind::Mapping) return invalid_type(node, "a mapping of texts");
  auto entries = yaml::mapping_entries(node);
  if (!entries) return std::move(entries).error();
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [key, value] : *entries) {
    std::string k;
    std::string v;
    if (auto failure = read(*key, k)) return failure;
    if (auto failure = read(*value, v)) return failure;
    note_value(current_setting() + "." + k, *key);
    pairs.emplace_back(std::move(k), std::move(v));
  }
  out = std::move(pairs);
  return std::nullopt;
}

// Handles one level; the reader of a nested section can call back in with the prefix extended by
// one key. Fields absent from the document are left untouched, so their targets keep the values
// they had.
Failure read_fields(const Node& node, std::string_view struct_name, std::span<const Field> fields) {
  (void)struct_name;
  if (node.kind != Node::Kind::Mapping) return invalid_type(node, "a mapping of settings");
  std::vector<bool> seen(fields.size(), false);
  auto entries = yaml::mapping_entries(node);
  if (!entries) return std::move(entries).error();
  // Null when called outside read_document; names then lack their path and nothing is noted.
  ReadScope* scope = t_scope;
  for (const auto& [key, value] : *entries) {
    if (key->kind != Node::Kind::Scalar) continue;
    std::string name = scope != nullptr ? scope->prefix + key->text : key->text;
    bool known = false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key != key->text) continue;
      known = true;
      // A key merged through `<<` cannot trigger this: mapping_entries drops merged keys the
      // mapping already has, so it takes a key written twice in the mapping itself.
      if (seen[i]) {
        YamlError duplicate(fmt::format("duplicate field `{}`", key->text), key->line, key->column);
        duplicate.set_key(name);
        return duplicate;
      }
      seen[i] = true;
      if (scope != nullptr && scope->notes != nullptr) {
        scope->notes->settings.push_back({name, key->line, key->column, {}});
      }
      Failure failure;
      if (scope != nullptr) {
        // While the value is read the prefix includes this key, so `image-pipeline.` turns into
        // `image-pipeline.jpeg-quality.` and messages and nested keys carry the full path. It is
        // put back before the failure is looked at, so the returns below leave it as it was.
        std::string outer = std::exchange(scope->prefix, name + ".");
        failure = fields[i].read(*value);
        scope->prefix = std::move(outer);
      } else {
        failure = fields[i].read(*value);
      }
      if (failure) {
        // The innermost level sets its key first, and the enclosing levels leave it alone on the
        // way out, so the failure names the most specific setting.
        if (failure->key().empty()) failure->set_key(name);
        return failure;
      }
      break;
    }
    if (!known && scope != nullptr && scope->notes != nullptr) {
      std::vector<std::string_view> known;
      known.reserve(fields.size());
      for (const Field& f : fields) known.push_back(f.key);
      std::string nearest = nearest_key(key->text, known);
      // The suggestion is a bare key from this mapping, so it needs the path added; an empty
      // result stays empty, meaning no suggestion.
      if (!nearest.empty()) nearest = scope->prefix + nearest;
      scope->notes->unknown_keys.push_back({name, key->line, key->column, std::move(nearest)});
    }
  }
  return std::nullopt;
}

Failure read_document(const Node& root, Config& config, ConfigNotes* notes) {
  ReadScope scope{notes, {}};
  ReadScope* outer = std::exchange(t_scope, &scope);
  Failure failure = read(root, config);
  // Has to happen before returning, because scope is a local and t_scope would otherwise point to
  // a dead object. Putting back the previous pointer, not null, lets a reading started inside
  // another one leave the outer position intact.
  t_scope = outer;
  return failure;
}

}  // namespace kestrane::config_detail
