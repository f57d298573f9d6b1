// The egress guard over a chat request: where its texts are, the verdict, and
// the placeholders.
#include "guard/guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "types/ascii.hpp"

namespace kestrane::guard {

namespace {

// Finds credentials in a chat request and either replaces them with placeholders or reports a
// stronger action. EgressGuard::create checks the settings and builds a guard that is const from
// then on, with one action for each scanner rule under the same index. EgressGuard::inspect first
// walks the request and notes where the hits are, then forms the verdict, and edits the texts only
// when that verdict is Redact. EgressGuard::scan_text applies the same rules to a single text and
// changes nothing.
std::optional<Action> parse_action(std::string_view name) {
  if (name == "redact") return Action::Redact;
  if (name == "local") return Action::Local;
  if (name == "block") return Action::Block;
  return std::nullopt;
}

// One text of the request that is sent on, with where it sits.
struct Located {
  // Points into the request itself, or at the copy of a member name. Nothing that would move these
  // strings may happen between the walk and the rewriting.
  std::string* text;
  std::size_t message;
  std::string field;
  // Hits on the client's own credential have already been taken out, and the byte spans refer to
  // the text before any rewriting.
  std::vector<Hit> hits;
  // The text is a forwarded member's JSON value rather than a plain string.
  bool raw_json = false;
};

// A placeholder can go inside a JSON string literal only where the secret had
// neither a quote nor a backslash; otherwise the whole value is replaced.
bool splices_into_json(std::string_view secret) {
  return secret.find_first_of("\\\"") == std::string_view::npos;
}

// The client's own header value, with or without its "Bearer " scheme.
bool is_own_credential(std::string_view secret, std::string_view authorization) {
  if (authorization.empty()) return false;
  std::string_view bearer = authorization;
  // The scheme matches in any case and "bearer " is 7 bytes long. For the header "Bearer abc", the
  // secrets "Bearer abc" and "abc" are exempt, but "abcd" is not, as the comparison is exact.
  if (starts_with_ascii_ci(bearer, "bearer ")) bearer.remove_prefix(7);
  return secret == authorization || secret == bearer;
}

}  // namespace

std::string_view action_name(Action action) {
  switch (action) {
    case Action::Redact:
      return "redact";
    case Action::Local:
      return "local";
    case Action::Block:
      return "block";
  }
  // No enumerator gets here; the line gives a result for a value outside the enum.
  return "redact";
}

Result<std::shared_ptr<const EgressGuard>, std::string> EgressGuard::create(
    const EgressGuardConfig& config) {
  auto default_action = parse_action(config.action);
  if (!default_action)
    return std::string("egress_guard.action must be one of redact, local, block");

  std::vector<Rule> builtin = builtin_rules();
  // Holds the ids of disabled rules too. An extra rule therefore cannot take the id of a disabled
  // one, and a rule_actions entry for a disabled rule is accepted but has no effect.
  std::set<std::string, std::less<>> known;
  for (const Rule& r : builtin) known.insert(r.id);
  for (const std::string& id : config.disabled_rules) {
    if (!known.contains(id))
      return fmt::format("egress_guard.disabled_rules: unknown rule `{}`", id);
  }

  std::vector<Rule> rules;
  for (Rule& r : builtin) {
    if (std::find(config.disabled_rules.begin(), config.disabled_rules.end(), r.id) ==
        config.disabled_rules.end()) {
      // Moving empties the entry in builtin, which is fine because known has its own copies of the
      // ids.
      rules.push_back(std::move(r));
    }
  }
  for (const EgressGuardRuleConfig& extra : config.extra_rules) {
    if (!valid_rule_id(extra.id)) {
      return fmt::format("egress_guard.extra_rules: rule id `{}` must be 1 to 64 of a-z, 0-9, -",
                         extra.id);
    }
    if (known.contains(extra.id)) {
      return fmt::format("egress_guard.extra_rules: rule id `{}` is already defined", extra.id);
    }
    // Adding the id at once catches two extra rules with the same name, and lets rule_actions
    // below refer to extra rules.
    known.insert(extra.id);
    rules.push_back(pattern_rule(extra.id, extra.pattern));
  }

  std::map<std::string, Action, std::less<>> overrides;
  for (const auto& [id, name] : config.rule_actions) {
    if (!known.contains(id)) return fmt::format("egress_guard.rule_actions: unknown rule `{}`", id);
    auto action = parse_action(name);
    if (!action) {
      return fmt::format("egress_guard.rule_actions.{} must be one of redact, local, block", id);
    }
    overrides[id] = *action;
  }

  auto guard = std::make_shared<EgressGuard>();
  // The actions are stored in the order of rules, because a hit names its rule only by index. This
  // has to happen before the rules are moved into the scanner, and the two orders must stay the
  // same.
  for (const Rule& r : rules) {
    auto it = overrides.find(r.id);
    guard->actions_.push_back(it != overrides.end() ? it->second : *default_action);
  }
  // Every path starts switched off, so an empty list gives a guard that applies to none of them.
  for (const std::string& path : config.paths) {
    if (path == "routed")
      guard->paths_[static_cast<std::size_t>(Path::Routed)] = true;
    else if (path == "stream")
      guard->paths_[static_cast<std::size_t>(Path::Stream)] = true;
    else if (path == "bypass")
      guard->paths_[static_cast<std::size_t>(Path::Bypass)] = true;
    else
      return std::string("egress_guard.paths must list only routed, stream, bypass");
  }

  if (config.signed_block_action == "block") {
    guard->signed_block_action_ = Action::Block;
  } else if (config.signed_block_action == "local") {
    guard->signed_block_action_ = Action::Local;
  } else {
    return std::string("egress_guard.signed_block_action must be one of block, local");
  }

  auto scanner = Scanner::compile(std::move(rules));
  if (!scanner.ok()) return "egress_guard.extra_rules: " + scanner.error();
  guard->scanner_ = std::move(scanner).value();
  return std::shared_ptr<const EgressGuard>(std::move(guard));
}

std::vector<Finding> EgressGuard::scan_text(std::string_view text,
                                            std::string_view authorization) const {
  std::vector<Finding> findings;
  for (const Hit& h : scanner_->scan(text)) {
    // Spans are half-open: one from 10 to 30 covers 20 bytes, and byte 30 is not part of the
    // secret.
    const std::size_t length = h.span.end - h.span.begin;
    if (is_own_credential(text.substr(h.span.begin, length), authorization)) continue;
    findings.push_back(Finding{scanner_->rules()[h.rule].id, kOutsideMessages, std::string(),
                               h.span.begin, actions_[h.rule], length});
  }
  return findings;
}

Verdict EgressGuard::inspect(ChatCompletionRequest& request, std::string_view authorization) const {
  auto exempt = [&](std::string_view secret) { return is_own_credential(secret, authorization); };

  std::vector<Located> texts;
  auto hits_in = [&](std::string_view text) {
    std::vector<Hit> hits = scanner_->scan(text);
    // Own credentials are dropped here, before the verdict, so they neither strengthen the action
    // nor use up a placeholder number.
    std::erase_if(hits, [&](const Hit& h) { return exempt(text.substr(h.span.begin, h.span.end - h.span.begin)); });
    return hits;
  };
  auto visit = [&](std::string& text, std::size_t message, std::string field,
                   bool raw_json = false) {
    // Only texts with hits are recorded, so a clean request leaves the list empty and is never
    // rewritten.
    std::vector<Hit> hits = hits_in(text);
    if (!hits.empty())
      texts.push_back(Located{&text, message, std::move(field), std::move(hits), raw_json});
  };
  // Members forwarded as received (only present when forwarding is switched
  // on): their JSON values are scanned as they will be written.
  auto visit_extra = [&](RawMembers& members, std::size_t message, std::string_view prefix) {
    for (RawMember& member : members)
      visit(member.json, message, fmt::format("{}{}", prefix, member.name), true);
  };
  const std::size_t top_level = kOutsideMessages;
  // A tool's parameters (a JSON schema): every string in it, member names
  // too. A name is scanned through a copy and put back under its redacted
  // spelling afterwards.
  struct Renamed {
    // A member name is a key of its object and cannot be edited in place, so the object and the
    // old key are kept to find the member again.
    JsonObject* object;
    std::string original;
    std::string name;
  };
  // A deque, because texts keeps pointers to the name copies inside it. Adding to the end of a
  // deque leaves existing elements where they are, whereas a growing vector would move them.
  std::deque<Renamed> names;
  // `at` grows and shrinks with the walk; a place is written out, and a name
  // copied, only for a text with a finding.
  auto visit_schema = [&](auto& self, JsonValue& value, std::string& at) -> void {
    auto& v = value.variant();
    // Each branch appends to the shared path and cuts it back to this length, so siblings start
    // from the same prefix.
    const std::size_t mark = at.size();
    if (auto* s = std::get_if<std::string>(&v)) {
      std::vector<Hit> hits = hits_in(*s);
      if (!hits.empty()) texts.push_back(Located{s, top_level, at, std::move(hits), false});
    } else if (auto* array = std::get_if<JsonArray>(&v)) {
      // For {"enum":["a","b"]} in the first tool, the string "b" is placed at
      // "tools[0].function.parameters.enum[1]".
      for (std::size_t i = 0; i < array->size(); ++i) {
        fmt::format_to(std::back_inserter(at), "[{}]", i);
        self(self, (*array)[i], at);
        at.resize(mark);
      }
    } else if (auto* object = std::get_if<JsonObject>(&v)) {
      for (auto& [name, member] : *object) {
        if (std::vector<Hit> hits = hits_in(name); !hits.empty()) {
          Renamed& copy = names.emplace_back(Renamed{object, name, name});
          texts.push_back(Located{&copy.name, top_level, at + ".<name>", std::move(hits), false});
        }
        // A name that could hold a credential stays out of the place logged.
        const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
          // Digits, capitals and other characters make a name not plain: "city_name" is written
          // out, while "line1" appears as "<name>".
          return (c >= 'a' && c <= 'z') || c == '_' || c == '-';
        });
        at += '.';
        at += plain ? std::string_view(name) : std::string_view("<name>");
        // The value is walked under its old name even if that name had a hit; renaming now would
        // change the object during its own iteration.
        self(self, member, at);
        at.resize(mark);
      }
    }
  };
  // The walk goes from top-level members to tools and then messages. Findings are listed and
  // placeholders numbered in that order, so the first secret of a rule in a tool comes before one
  // in a message.
  visit_extra(request.extra, top_level, "");
  if (request.tools) {
    for (std::size_t t = 0; t < request.tools->size(); ++t) {
      Tool& tool = (*request.tools)[t];
      if (tool.function.description) {
        visit(*tool.function.description, top_level, fmt::format("tools[{}].function.description", t));
      }
      if (tool.function.parameters) {
        std::string at = fmt::format("tools[{}].function.parameters", t);
        visit_schema(visit_schema, *tool.function.parameters, at);
      }
      visit_extra(tool.extra, top_level, fmt::format("tools[{}].", t));
      visit_extra(tool.function.extra, top_level, fmt::format("tools[{}].function.", t));
    }
  }
  for (std::size_t m = 0; m < request.messages.size(); ++m) {
    ChatMessage& message = request.messages[m];
    if (const std::string* text = std::as_const(message.content).text()) {
      // A clean text is only read, so it keeps the JSON form its writing
      // copies; one with findings is taken for rewriting, which forgets it.
      if (std::vector<Hit> hits = hits_in(*text); !hits.empty())
        texts.push_back(Located{message.content.text(), m, "content", std::move(hits)});
    } else if (auto* parts = message.content.parts()) {
      for (std::size_t p = 0; p < parts->size(); ++p) {
        if (auto* t = std::get_if<ContentPart::Text>(&(*parts)[p].part)) {
          visit(t->text, m, fmt::format("content[{}]", p));
        } else if (auto* image = std::get_if<ContentPart::Image>(&(*parts)[p].part)) {
          // A link can carry a token; inline image data is the image pipeline's.
          std::string& url = image->image_url.url;
          if (!url.starts_with("data:")) visit(url, m, fmt::format("content[{}].image_url.url", p));
        } else if (auto* raw = std::get_if<ContentPart::Raw>(&(*parts)[p].part)) {
          visit(raw->json, m, fmt::format("content[{}]", p), true);
        }
        visit_extra((*parts)[p].extra, m, fmt::format("content[{}].", p));
      }
    }
    if (message.name) visit(*message.name, m, "name");
    if (message.tool_calls) {
      for (std::size_t c = 0; c < message.tool_calls->size(); ++c) {
        ToolCall& call = (*message.tool_calls)[c];
        visit(call.function.arguments, m, fmt::format("tool_calls[{}].arguments", c));
        visit_extra(call.extra, m, fmt::format("tool_calls[{}].", c));
        visit_extra(call.function.extra, m, fmt::format("tool_calls[{}].function.", c));
      }
    }
    visit_extra(message.extra, m, "");
  }

  Verdict verdict;
  for (const Located& located : texts) {
    for (const Hit& hit : located.hits) {
      Action action = actions_[hit.rule];
      verdict.findings.push_back(Finding{scanner_->rules()[hit.rule].id, located.message,
                                         located.field, hit.span.begin, action,
                                         hit.span.end - hit.span.begin});
      // Relies on the order of the enumerators: one Local finding among several Redact ones makes
      // the whole verdict Local, and one Block outranks both.
      verdict.action = std::max(verdict.action, action);
    }
  }
  // Nothing has been edited yet, so a request that is clean, kept local or blocked leaves here as
  // it came. The findings are still returned.
  if (verdict.clean() || verdict.action != Action::Redact) return verdict;

  // Shared by all texts of the request. If one rule finds A, B and then A again, they become #1,
  // #2 and #1, even across messages. A secret found by two rules keeps the placeholder of the
  // first.
  std::map<std::string, std::string, std::less<>> placeholders;  // secret -> placeholder
  std::map<std::string, std::size_t, std::less<>> numbers;       // rule id -> last number
  for (Located& located : texts) {
    // A reference to the text being replaced, so the new text is built separately and moved in
    // only after the last read from the old one.
    const std::string& original = *located.text;
    std::string redacted;
    redacted.reserve(original.size());
    std::size_t pos = 0;
    bool whole_value = false;
    // For "key=abc;" with a hit from 4 to 7, "key=" is copied, the placeholder follows and pos
    // becomes 7; the ";" is added after the loop. This needs hits that are in order and do not
    // overlap.
    for (const Hit& hit : located.hits) {
      std::string secret = original.substr(hit.span.begin, hit.span.end - hit.span.begin);
      // Only forwarded JSON needs this check. A plain string is escaped when the request is
      // written, so any secret can be cut out of it.
      if (located.raw_json && !splices_into_json(secret)) whole_value = true;
      auto it = placeholders.find(secret);
      if (it == placeholders.end()) {
        const std::string& id = scanner_->rules()[hit.rule].id;
        std::size_t n = ++numbers[id];
        it = placeholders.emplace(std::move(secret), fmt::format("[REDACTED:{}#{}]", id, n)).first;
      }
      if (whole_value) {
        // Placeholders hold no character that needs escaping in JSON.
        redacted = "\"" + it->second + "\"";
        // The assignment above discards what was built so far, and later hits in this value vanish
        // with it, so the loop can stop. The value npos marks that no tail is left.
        pos = std::string::npos;
        break;
      }
      redacted.append(original, pos, hit.span.begin - pos);
      redacted.append(it->second);
      pos = hit.span.end;
    }
    // Without this check, append would throw for a start position beyond the end of the text.
    if (pos != std::string::npos) redacted.append(original, pos, std::string::npos);
    *located.text = std::move(redacted);
  }
  // This runs after the rewriting, when the copies hold their redacted spelling, and after the
  // walk, so no object is being iterated.
  for (Renamed& renamed : names) {
    if (renamed.name == renamed.original) continue;
    // Taking out the node changes the key without copying or moving the member's value, so
    // pointers to objects nested inside it stay valid for the renames still to come.
    auto node = renamed.object->extract(renamed.original);
    node.key() = std::move(renamed.name);
    renamed.object->insert(std::move(node));
  }
  return verdict;
}

}  // namespace kestrane::guard
