// The built-in credential rules, written from the published formats of each
// kind of credential, and the confirmations that tell a real one from text
// that merely looks like it.
#include "guard/rules.hpp"

#include <algorithm>
#include <array>

#include "guard/text_checks.hpp"

namespace kestrane::guard {

namespace {

using CharClass = bool (*)(char);

bool alnum_class(char c) { return is_alnum(c); }
bool b64url_class(char c) { return is_base64url(c); }
bool slack_class(char c) { return is_alnum(c) || c == '-'; }

// The character before `pos`, as a reader of the text sees it, does not
// continue a token: after "\\n" or "%0A" a token starts as it does after a
// line feed.
bool left_clear(std::string_view text, std::size_t pos, CharClass cls) {
  std::optional<CharBefore> before = char_before(text, pos);
  if (!before) return true;
  return !cls(before->c) && !is_alnum(before->c);
}

// The start of the run of `cls` characters that ends at `pos`, at most
// `limit` back; an escape stops the run.
std::size_t run_start(std::string_view text, std::size_t pos, CharClass cls,
                      std::size_t limit = static_cast<std::size_t>(-1)) {
  std::size_t begin = pos;
  while (begin > 0 && pos - begin < limit && cls(text[begin - 1])) {
    std::optional<CharBefore> before = char_before(text, begin);
    if (before->start != begin - 1) break;
    --begin;
  }
  return begin;
}

// A token that starts where the engine's match starts and runs on over `cls`;
// its whole length must lie in [min_len, max_len].
Confirm token(CharClass cls, std::size_t min_len, std::size_t max_len,
              bool (*check)(std::string_view) = nullptr) {
  return [=](std::string_view text, std::size_t from, std::size_t to) -> std::optional<Span> {
    if (!left_clear(text, from, cls)) return std::nullopt;
    std::size_t end = to;
    while (end < text.size() && cls(text[end])) {
      ++end;
      if (end - from > max_len) return std::nullopt;
    }
    std::size_t len = end - from;
    if (len < min_len || len > max_len) return std::nullopt;
    if (check != nullptr && !check(text.substr(from, len))) return std::nullopt;
    return Span{from, end};
  };
}

// The match itself, bounded on both sides by bytes outside `cls`.
Confirm exact(CharClass cls) {
  return [=](std::string_view text, std::size_t from, std::size_t to) -> std::optional<Span> {
    if (!left_clear(text, from, cls)) return std::nullopt;
    if (to < text.size() && cls(text[to])) return std::nullopt;
    return Span{from, to};
  };
}

// The match and whatever follows it in `cls` (URLs whose last part varies in length).
Confirm run_on(CharClass cls) {
  return [=](std::string_view text, std::size_t from, std::size_t to) -> std::optional<Span> {
    std::size_t end = to;
    while (end < text.size() && cls(text[end])) ++end;
    return Span{from, end};
  };
}

bool not_documentation_example(std::string_view token) {
  return token.find("EXAMPLE") == std::string_view::npos;
}
bool github_checksum(std::string_view token) { return base62_crc32_ok(token.substr(4)); }

bool contains_ci(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return lower(a) == lower(b);
  });
  return it != hay.end();
}

bool equals_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && contains_ci(a, b);
}

// Values that stand for a secret instead of being one: template and shell
// references, format directives, masks, and the words themselves.
bool is_placeholder(std::string_view value) {
  if (value.empty()) return true;
  char first = value.front();
  if (first == '$' || first == '%' || first == '{' || first == '<' || first == '[' ||
      first == '*') {
    return true;
  }
  if (value.find("${") != std::string_view::npos || value.find("{{") != std::string_view::npos) {
    return true;
  }
  if (std::all_of(value.begin(), value.end(), [&](char c) { return c == first; })) return true;
  static constexpr std::array<std::string_view, 9> kWords = {
      "password", "pass", "passwd", "pwd", "secret", "changeme", "example", "redacted", "token"};
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return equals_ci(value, w); });
}

// Skips blanks and one opening quote after an assignment operator.
std::size_t value_start(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  if (pos < text.size() && (text[pos] == '"' || text[pos] == '\'' || text[pos] == '`')) ++pos;
  return pos;
}

bool ends_value(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u == 0x7F) return true;
  switch (c) {
    case '"':
    case '\'':
    case '`':
    case ',':
    case ';':
    case '(':
    case ')':
    case '{':
    case '}':
    case '[':
    case ']':
    case '<':
    case '>':
    case '\\':
      return true;
    default:
      return false;
  }
}

bool is_ident_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_ident(char c) { return is_alnum(c) || c == '_'; }

// settings.SECRET_KEY, os.environ.TOKEN: names of where a secret lives.
bool is_dotted_name(std::string_view v) {
  if (v.find('.') == std::string_view::npos) return false;
  std::size_t seg = 0;
  for (std::size_t i = 0; i <= v.size(); ++i) {
    if (i == v.size() || v[i] == '.') {
      if (i == seg || !is_ident_start(v[seg])) return false;
      seg = i + 1;
    } else if (!is_ident(v[i])) {
      return false;
    }
  }
  return true;
}

// DB_PASSWORD_FILE, GITHUB_TOKEN_2: an environment variable's name, not its value.
bool is_constant_name(std::string_view v) {
  if (v.find('_') == std::string_view::npos) return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The value of `name = value` / `"name": "value"` after the engine matched
// the name and the operator: long, mixed letters and digits, high entropy,
// and not a reference to something else.
std::optional<Span> assigned_secret(std::string_view text, std::size_t to, std::size_t min_len,
                                    double min_entropy) {
  constexpr std::size_t kMaxValue = 1024;
  std::size_t begin = value_start(text, to);
  std::size_t end = begin;
  while (end < text.size() && !ends_value(text[end])) {
    if (++end - begin > kMaxValue) return std::nullopt;
  }
  std::string_view v = text.substr(begin, end - begin);
  if (v.size() < min_len) return std::nullopt;
  if (is_placeholder(v) || !not_documentation_example(v)) return std::nullopt;
  if (v.front() == '/' || v.front() == '~' || v.substr(0, 2) == "./") return std::nullopt;
  if (v.find("://") != std::string_view::npos) return std::nullopt;
  // models/tokenizer-v2/vocab.json: base64 has '/' but neither '.' nor '-'.
  if (v.find('/') != std::string_view::npos && v.find_first_of(".-") != std::string_view::npos) {
    return std::nullopt;
  }
  bool digit = std::any_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  bool letter = std::any_of(
      v.begin(), v.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
  if (!digit || !letter) return std::nullopt;
  if (is_dotted_name(v) || is_constant_name(v)) return std::nullopt;
  std::size_t next = end;
  while (next < text.size() && text[next] == ' ') ++next;
  if (next < text.size() && text[next] == '(') return std::nullopt;  // a call, not a value
  if (shannon_entropy(v) < min_entropy) return std::nullopt;
  return Span{begin, end};
}

std::optional<Span> generic_assignment(std::string_view text, std::size_t, std::size_t to) {
  return assigned_secret(text, to, 16, 3.5);
}

// The 40-character secret access key after its well-known setting name.
std::optional<Span> aws_secret(std::string_view text, std::size_t, std::size_t to) {
  std::size_t begin = value_start(text, to);
  std::size_t end = begin;
  while (end < text.size() && is_base64(text[end])) ++end;
  if (end - begin != 40) return std::nullopt;
  if (end < text.size() && text[end] == '=') return std::nullopt;
  std::string_view v = text.substr(begin, 40);
  if (!not_documentation_example(v) || shannon_entropy(v) < 3.5) return std::nullopt;
  return Span{begin, end};
}

std::optional<Span> azure_account_key(std::string_view text, std::size_t from, std::size_t to) {
  if (to < text.size() && is_base64(text[to])) return std::nullopt;
  return Span{from + 11, to};  // after "AccountKey="
}

// Keys whose marker sits in the middle: walk out to the token's ends.
std::optional<Span> openai_marker(std::string_view text, std::size_t, std::size_t to) {
  std::size_t from = to - 8;  // the marker's length
  std::size_t begin = run_start(text, from, b64url_class, 256);
  if (text.substr(begin, 3) != "sk-") return std::nullopt;
  std::size_t end = to;
  while (end < text.size() && end - begin < 512 && is_base64url(text[end])) ++end;
  if (end - begin < 40) return std::nullopt;
  return Span{begin, end};
}

// header.payload.signature; the engine matched up to the payload's "eyJ".
std::optional<Span> jwt(std::string_view text, std::size_t, std::size_t to) {
  std::size_t dot = to - 4;
  std::size_t begin = run_start(text, dot, b64url_class);
  if (begin > 0 && text[begin - 1] == '.') return std::nullopt;
  if (text.substr(begin, 3) != "eyJ") return std::nullopt;
  auto header = base64url_decode(text.substr(begin, dot - begin));
  if (!header || header->find("\"alg\"") == std::string::npos) return std::nullopt;
  std::size_t pos = dot + 1;
  while (pos < text.size() && is_base64url(text[pos])) ++pos;
  if (pos >= text.size() || text[pos] != '.') return std::nullopt;
  std::size_t sig = pos + 1;
  std::size_t end = sig;
  while (end < text.size() && is_base64url(text[end])) ++end;
  if (end - sig < 16) return std::nullopt;
  return Span{begin, end};
}

// Line breaks, real or written as escapes inside a quoted string.
std::size_t skip_breaks(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char c = text[pos];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++pos;
    } else if (c == '\\' && pos + 1 < text.size() &&
               (text[pos + 1] == 'n' || text[pos + 1] == 'r' || text[pos + 1] == 't')) {
      pos += 2;
    } else {
      break;
    }
  }
  return pos;
}

// "Proc-Type: 4,ENCRYPTED", "Version: ...": header lines before the body.
std::size_t skip_pem_headers(std::string_view text, std::size_t pos) {
  for (int lines = 0; lines < 8; ++lines) {
    std::size_t p = skip_breaks(text, pos);
    std::size_t q = p;
    while (q < text.size() && (is_alnum(text[q]) || text[q] == '-')) ++q;
    if (q == p || q + 1 >= text.size() || text[q] != ':' || text[q + 1] != ' ') return p;
    while (q < text.size() && text[q] != '\n' &&
           !(text[q] == '\\' && q + 1 < text.size() && text[q + 1] == 'n')) {
      ++q;
    }
    pos = q;
  }
  return skip_breaks(text, pos);
}

// A private key block: its BEGIN line, a base64 body of some length, and the
// END line when present (a key cut short is still a key).
Confirm pem_block(bool openssh) {
  return [=](std::string_view text, std::size_t from, std::size_t to) -> std::optional<Span> {
    bool is_openssh = text.substr(from, to - from).find("OPENSSH") != std::string_view::npos;
    if (is_openssh != openssh) return std::nullopt;
    std::size_t body = skip_pem_headers(text, to);
    if (openssh && text.substr(body, 19) != "b3BlbnNzaC1rZXktdjE") return std::nullopt;
    std::size_t pos = body;
    std::size_t count = 0;
    std::size_t last = body;
    while (pos < text.size()) {
      char c = text[pos];
      if (is_base64(c) || c == '=') {
        ++count;
        last = ++pos;
        continue;
      }
      std::size_t next = skip_breaks(text, pos);
      if (next == pos) break;
      pos = next;
    }
    if (count < 64) return std::nullopt;
    std::size_t end = last;
    std::size_t after = skip_breaks(text, last);
    if (text.substr(after, 8) == "-----END") {
      std::size_t close = text.find("-----", after + 8);
      if (close != std::string_view::npos && close - after < 64) end = close + 5;
    }
    return Span{from, end};
  };
}

// scheme://user:password@host; the engine matched from "://" to "@". Neither
// user nor password holds a '/', so the last "://" before the '@' is the one.
std::optional<Span> url_password(std::string_view text, std::size_t, std::size_t to) {
  std::size_t from = text.rfind("://", to);
  if (from == std::string_view::npos) return std::nullopt;
  std::size_t scheme = from;
  while (scheme > 0 && (is_alnum(text[scheme - 1]) || text[scheme - 1] == '+' ||
                        text[scheme - 1] == '.' || text[scheme - 1] == '-')) {
    --scheme;
  }
  if (from - scheme < 2 || !is_ident_start(text[scheme])) return std::nullopt;
  std::size_t colon = text.find(':', from + 3);
  if (colon == std::string_view::npos || colon + 1 >= to) return std::nullopt;
  std::string_view user = text.substr(from + 3, colon - from - 3);
  std::string_view password = text.substr(colon + 1, to - 1 - colon - 1);
  if (is_placeholder(password) || is_placeholder(user)) return std::nullopt;
  return Span{colon + 1, to - 1};
}

// ";Password=..." inside a key=value;key=value connection string.
std::optional<Span> connection_string_password(std::string_view text, std::size_t, std::size_t to) {
  // Bounded look-arounds keep a long line of repeated matches linear.
  constexpr std::size_t kReach = 256;
  std::size_t semicolon = text.rfind(';', to);
  if (semicolon == std::string_view::npos) return std::nullopt;
  std::size_t window = semicolon > kReach ? semicolon - kReach : 0;
  std::string_view before = text.substr(window, semicolon - window);
  std::size_t line = before.rfind('\n');
  if (line != std::string_view::npos) before.remove_prefix(line + 1);
  if (before.find('=') == std::string_view::npos) return std::nullopt;
  std::size_t begin = to;
  while (begin < text.size() && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  std::size_t end = begin;
  if (begin < text.size() && (text[begin] == '\'' || text[begin] == '"' || text[begin] == '{')) {
    char close = text[begin] == '{' ? '}' : text[begin];
    ++begin;
    end = text.substr(begin, kReach).find(close);
    if (end == std::string_view::npos) return std::nullopt;
    end += begin;
  } else {
    while (end < text.size() && text[end] != ';' && text[end] != '"' && text[end] != '\'' &&
           text[end] != '\n' && text[end] != '\r' && text[end] != '\\') {
      if (++end - begin > kReach) return std::nullopt;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  }
  std::string_view value = text.substr(begin, end - begin);
  if (value.size() < 4 || is_placeholder(value)) return std::nullopt;
  return Span{begin, end};
}

Rule rule(std::string id, std::string pattern, Confirm confirm, Rank rank = Rank::Format,
          bool caseless = false) {
  return Rule{std::move(id), std::move(pattern), caseless, rank, true, std::move(confirm)};
}

// For confirmations that find the start themselves from the match's end.
Rule end_only(Rule r) {
  r.needs_start = false;
  return r;
}

}  // namespace

std::vector<Rule> builtin_rules() {
  std::vector<Rule> rules;
  // Cloud providers.
  rules.push_back(rule("aws-access-key", "(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}",
                       token(alnum_class, 20, 20, not_documentation_example)));
  rules.push_back(end_only(
      rule("aws-secret-key", "aws[_.-]?secret[_.-]?(?:access[_.-]?)?key[\"']?[ \\t]*(?::=|=>|=|:)",
           aws_secret, Rank::Format, true)));
  rules.push_back(rule("gcp-api-key", "AIza[0-9A-Za-z_-]{35}", token(b64url_class, 39, 39)));
  rules.push_back(
      rule("gcp-oauth-client-secret", "GOCSPX-[0-9A-Za-z_-]{28}", token(b64url_class, 35, 35)));
  rules.push_back(rule("azure-storage-key", "AccountKey=[A-Za-z0-9+/]{86}==", azure_account_key));
  rules.push_back(rule("digitalocean-token", "do[opr]_v1_[a-f0-9]{64}", exact(b64url_class)));
  // Source hosting, registries and CI.
  rules.push_back(rule("github-token", "gh[pousr]_[A-Za-z0-9]{36}",
                       token(alnum_class, 40, 40, github_checksum)));
  rules.push_back(rule("github-fine-grained-token", "github_pat_[A-Za-z0-9]{22}_[A-Za-z0-9]{59}",
                       exact(b64url_class)));
  rules.push_back(rule("gitlab-token",
                       "(?:gl(?:pat|ptt|rt|dt|soat|cbt|oas|ft|imt)-|GR1348941)[0-9A-Za-z_-]{20}",
                       token(b64url_class, 25, 255)));
  rules.push_back(
      rule("npm-token", "npm_[A-Za-z0-9]{36}", token(alnum_class, 40, 40, github_checksum)));
  rules.push_back(
      rule("pypi-token", "pypi-AgEIcHlwaS5vcmc[A-Za-z0-9_-]{50}", token(b64url_class, 70, 4096)));
  rules.push_back(
      rule("docker-hub-token", "dckr_pat_[A-Za-z0-9_-]{27}", token(b64url_class, 36, 255)));
  // Chat services.
  rules.push_back(
      rule("slack-token", "xox[abposre]-[0-9]{6,15}-[0-9A-Za-z-]{8}", token(slack_class, 24, 255)));
  rules.push_back(rule("slack-token", "xapp-[0-9]-[A-Z0-9]{6,15}-[0-9]{6,15}-[0-9a-f]{16}",
                       token(slack_class, 40, 255)));
  rules.push_back(rule("slack-webhook",
                       "hooks\\.slack\\.com/(?:services|workflows|triggers)/"
                       "[A-Za-z0-9_]{8,12}/[A-Za-z0-9_]{8,12}/[A-Za-z0-9_]{20}",
                       run_on(alnum_class)));
  rules.push_back(rule("discord-webhook",
                       "discord(?:app)?\\.com/api/webhooks/[0-9]{15,20}/[A-Za-z0-9_-]{60}",
                       run_on(b64url_class)));
  rules.push_back(
      rule("telegram-bot-token", "[0-9]{8,10}:AA[0-9A-Za-z_-]{33}", exact(b64url_class)));
  // Payment services.
  rules.push_back(rule("stripe-secret-key", "(?:sk|rk)_(?:live|test)_[0-9A-Za-z]{24}",
                       token(alnum_class, 32, 255)));
  rules.push_back(
      rule("square-token", "sq0(?:atp|csp)-[0-9A-Za-z_-]{22}", token(b64url_class, 29, 255)));
  rules.push_back(rule("braintree-token",
                       "access_token\\$(?:production|sandbox)\\$[0-9a-z]{16}\\$[0-9a-f]{32}",
                       exact(alnum_class)));
  rules.push_back(rule("twilio-api-key", "SK[0-9a-f]{32}", exact(alnum_class)));
  rules.push_back(
      rule("sendgrid-api-key", "SG\\.[A-Za-z0-9_-]{22}\\.[A-Za-z0-9_-]{43}", exact(b64url_class)));
  // LLM providers.
  rules.push_back(end_only(rule("openai-api-key", "T3BlbkFJ", openai_marker)));
  rules.push_back(rule("openai-api-key", "sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{40}",
                       token(b64url_class, 50, 512)));
  rules.push_back(rule("anthropic-api-key",
                       "sk-ant-(?:api|admin|oat|sid)[0-9]{2}-[A-Za-z0-9_-]{80}",
                       token(b64url_class, 90, 255)));
  rules.push_back(rule("huggingface-token", "hf_[A-Za-z]{34}", token(alnum_class, 37, 37)));
  rules.push_back(rule("groq-api-key", "gsk_[A-Za-z0-9]{52}", token(alnum_class, 56, 56)));
  rules.push_back(rule("xai-api-key", "xai-[A-Za-z0-9]{80}", token(alnum_class, 84, 84)));
  // Structured secrets.
  rules.push_back(end_only(rule("jwt", "eyJ[A-Za-z0-9_-]{8,}\\.eyJ", jwt)));
  rules.push_back(rule("private-key", "-----BEGIN[ A-Z0-9]{0,24}PRIVATE KEY(?: BLOCK)?-----",
                       pem_block(false)));
  rules.push_back(
      rule("openssh-private-key", "-----BEGIN OPENSSH PRIVATE KEY-----", pem_block(true)));
  rules.push_back(end_only(rule("url-password", "://[^\\s:/@\"'<>]{1,64}:[^\\s/@\"'<>]{1,256}@",
                                url_password, Rank::Structure)));
  rules.push_back(end_only(rule("connection-string-password", ";[ \\t]*(?:password|pwd)[ \\t]*=",
                                connection_string_password, Rank::Structure, true)));
  rules.push_back(
      end_only(rule("secret-assignment",
                    "(?:passw(?:or)?d|passphrase|secret|token|api[_.-]?key|access[_.-]?key|"
                    "private[_.-]?key|credentials?|auth[_.-]?key)[A-Za-z0-9_.-]{0,24}"
                    "[\"']?[ \\t]*(?::=|=>|=|:)",
                    generic_assignment, Rank::Generic, true)));
  return rules;
}

Rule pattern_rule(std::string id, std::string pattern) {
  return Rule{std::move(id),
              std::move(pattern),
              false,
              Rank::Format,
              true,
              [](std::string_view, std::size_t from, std::size_t to) -> std::optional<Span> {
                return Span{from, to};
              }};
}

bool valid_rule_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace kestrane::guard
