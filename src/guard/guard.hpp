// The egress guard: finds credentials in every text of a chat request that is
// about to leave the machine, and redacts them or reports what to do instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "guard/guard_config.hpp"
#include "error/result.hpp"
#include "guard/scanner.hpp"
#include "types/chat.hpp"

namespace kestrane::guard {

// Ordered by strength: a request takes the strongest action among its findings.
enum class Action : std::uint8_t { Redact, Local, Block };
// "redact", "local", "block".
std::string_view action_name(Action action);

// The roads by which a request reaches the remote API.
enum class Path : std::uint8_t { Routed, Stream, Bypass };

// Finding::message of a member forwarded at the request's top level or in a tool.
inline constexpr std::size_t kOutsideMessages = static_cast<std::size_t>(-1);

struct Finding {
  std::string rule;     // rule id
  std::size_t message;  // index in the request's messages, or kOutsideMessages
  std::string field;    // "content", "content[1]", "tool_calls[0].arguments"
  std::size_t offset;   // byte offset of the secret in that text
  Action action;
  std::size_t length = 0;  // bytes of the secret in that text
};

struct Verdict {
  std::vector<Finding> findings;
  // The strongest action of the findings; Redact when there are none.
  Action action = Action::Redact;
  bool clean() const { return findings.empty(); }
};

class EgressGuard {
 public:
  // The built-in rules less the disabled ones, plus the configured ones.
  // The error is a validation message naming the offending setting.
  static Result<std::shared_ptr<const EgressGuard>, std::string> create(
      const EgressGuardConfig& config);

  bool applies_to(Path path) const { return paths_[static_cast<std::size_t>(path)]; }

  // What a request takes when a finding lies inside a signed block, which
  // cannot be edited: Block or Local (egress-guard.signed-block-action).
  Action signed_block_action() const { return signed_block_action_; }

  // Scans every text of the request that is sent on: message texts and text
  // parts, tool call arguments (tool results are the tool messages' texts),
  // and the JSON values of members forwarded as received. In a forwarded value
  // a secret that contains a quote or backslash replaces the whole value with
  // its placeholder as a JSON string, so the value stays valid JSON.
  // When the verdict's action is Redact, each secret is replaced in place by
  // "[REDACTED:<rule>#<n>]", n counting the distinct secrets of that rule in
  // this request, so one secret keeps one placeholder. Otherwise the request
  // is left as it was. `authorization`, the client's own header value, is
  // never a finding, with or without its "Bearer " scheme.
  Verdict inspect(ChatCompletionRequest& request, std::string_view authorization = {}) const;

  // The findings of one decoded text (a string value of a request body),
  // ordered by offset and never overlapping, each with its rule's action;
  // `message` and `field` are left for the caller to fill in. A match of
  // `authorization` (see inspect) is not a finding.
  std::vector<Finding> scan_text(std::string_view text, std::string_view authorization = {}) const;

  // The secrets of one text, for callers that scan texts of their own.
  std::vector<Hit> scan(std::string_view text) const { return scanner_->scan(text); }
  const std::string& rule_id(const Hit& hit) const { return scanner_->rules()[hit.rule].id; }

 private:
  std::shared_ptr<const Scanner> scanner_;
  std::vector<Action> actions_;  // by rule index
  bool paths_[3] = {false, false, false};
  Action signed_block_action_ = Action::Block;
};

}  // namespace kestrane::guard
