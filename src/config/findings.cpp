// Values of the configuration that read well but that the running proxy would
// ignore or fall back from.
#include <fmt/format.h>

#include <algorithm>

#include "config/config.hpp"
#include "config/nearest_key.hpp"
#include "error/error_source.hpp"
#include "guard/rules.hpp"
#include "types/ascii.hpp"
#include "types/intent.hpp"

namespace kestrane {
namespace {

// What is wrong with a URL setting; empty when it has an http(s) scheme and a host.
std::string url_problem(std::string_view url) {
  std::string_view rest;
  if (starts_with_ascii_ci(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_ascii_ci(url, "http://")) {
    rest = url.substr(7);
  } else {
    return "has no scheme (http:// or https://)";
  }
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos ? 0 : authority.rfind('@') + 1);
  // A bracketed IPv6 address contains colons, so it is cut after the bracket and not at the first
  // colon: "[::1]:8080" gives "[::1]".
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]") return "has no host";
  return {};
}

// Null when the entry has no recorded position, as for an item of a default list; finding() then
// leaves line and column at 0.
const ConfigKey* value_at(const ConfigNotes& notes, const std::string& name) {
  for (const ConfigKey& key : notes.values) {
    if (key.name == name) return &key;
  }
  return nullptr;
}

ConfigFinding finding(const ConfigKey* at, std::string setting, std::string message) {
  ConfigFinding f;
  f.setting = std::move(setting);
  if (at != nullptr) {
    f.line = at->line;
    f.column = at->column;
  }
  f.message = std::move(message);
  return f;
}

const std::vector<std::string_view>& intent_names() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // Relies on the enumerators running without gaps from 0 to Unknown as the last. The views
    // outlive the temporary Intent, so name() has to return text with a longer life than the
    // object.
    for (int i = 0; i <= Intent::Unknown; ++i) out.push_back(Intent(static_cast<Intent::Value>(i)).name());
    return out;
  }();
  return names;
}

bool is_intent_name(std::string_view text) {
  // from_str also answers Unknown for text it does not recognise, so the word "unknown" itself
  // needs the second test. The length of 7 keeps longer words with that beginning out.
  if (Intent::from_str(text) != Intent::Unknown) return true;
  return text.size() == 7 && starts_with_ascii_ci(text, "unknown");
}

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& names) {
  std::string out;
  for (std::string_view n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

}  // namespace

// Goes by the values in the record and uses the notes for positions alone, so defaults are checked
// too. Intent names, rule ids and URLs are gathered in turn, then sorted by position.
std::vector<ConfigFinding> Config::findings(const ConfigNotes& notes) const {
  std::vector<ConfigFinding> out;

  const std::pair<std::string_view, const std::vector<std::string>*> intent_lists[] = {
      {"routing.local-only-intents", &routing.local_only_intents},
      {"routing.remote-only-intents", &routing.remote_only_intents},
      {"routing.fast-local-intents", &routing.fast_local_intents},
  };
  for (const auto& [setting, list] : intent_lists) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      const std::string& entry = (*list)[i];
      if (is_intent_name(entry)) continue;
      // Upper-cased first so that letter case does not count as edits: "shel" becomes "SHEL", one
      // edit away from "SHELL".
      std::string nearest = nearest_key(upper_ascii(entry), intent_names());
      std::string hint = nearest.empty() ? std::string() : fmt::format(" (did you mean {}?)", nearest);
      out.push_back(finding(value_at(notes, fmt::format("{}[{}]", setting, i)), std::string(setting),
                            fmt::format("{}: {} is not an intent name{}; it never matches. The intents are {}",
                                        setting, debug_quote(entry), hint, joined(intent_names()))));
    }
  }

  std::vector<std::string> builtin_ids;
  for (const guard::Rule& rule : guard::builtin_rules()) {
    // Several built-in rules may share an id; it is kept once, in order of first appearance, so
    // the message does not repeat it.
    if (std::find(builtin_ids.begin(), builtin_ids.end(), rule.id) == builtin_ids.end()) builtin_ids.push_back(rule.id);
  }
  // These views point into builtin_ids, which must not change from here on.
  std::vector<std::string_view> builtin(builtin_ids.begin(), builtin_ids.end());
  std::vector<std::string_view> all = builtin;
  for (const EgressGuardRuleConfig& extra : egress_guard.extra_rules) all.push_back(extra.id);
  // The setting labels the finding, while at is the name of the single entry, used to look up its
  // position.
  auto rule_finding = [&](const std::string& setting, const std::string& at, const std::string& id,
                          const std::vector<std::string_view>& known) {
    if (std::find(known.begin(), known.end(), id) != known.end()) return;
    std::string nearest = nearest_key(id, known);
    std::string hint = nearest.empty() ? std::string() : fmt::format(" (did you mean {}?)", nearest);
    out.push_back(finding(value_at(notes, at), setting,
                          fmt::format("{}: {} is not a rule id{}; the rules are {}", setting, debug_quote(id), hint,
                                      joined(known))));
  };
  for (std::size_t i = 0; i < egress_guard.disabled_rules.size(); ++i) {
    rule_finding("egress-guard.disabled-rules", fmt::format("egress-guard.disabled-rules[{}]", i),
                 egress_guard.disabled_rules[i], builtin);
  }
  for (const auto& [id, action] : egress_guard.rule_actions) {
    rule_finding("egress-guard.rule-actions", "egress-guard.rule-actions." + id, id, all);
  }

  const std::pair<std::string_view, const std::string*> urls[] = {
      {"server.upstream-url", &server.upstream_url},
      {"llm.endpoint", &llm.endpoint},
      {"messages.upstream-url", &messages.upstream_url},
  };
  for (const auto& [setting, url] : urls) {
    std::string problem = url_problem(*url);
    if (problem.empty()) continue;
    // A URL is a plain setting, so its position comes from settings through find, not from values.
    out.push_back(finding(notes.find(setting), std::string(setting),
                          fmt::format("{}: {} {}; requests to it fail", setting, debug_quote(*url), problem)));
  }

  // Line decides before column: (3, 9) comes before (12, 1). Findings without a position hold (0,
  // 0) and come first, and the stable sort keeps them in the order of the checks above.
  std::stable_sort(out.begin(), out.end(), [](const ConfigFinding& a, const ConfigFinding& b) {
    return std::pair(a.line, a.column) < std::pair(b.line, b.column);
  });
  return out;
}

}  // namespace kestrane
