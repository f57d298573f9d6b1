// The settings of the egress guard.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrane {

// One rule given in the configuration: every match of `pattern` (Hyperscan
// syntax) is a secret reported under `id`.
struct EgressGuardRuleConfig {
  std::string id;
  std::string pattern;
  friend bool operator==(const EgressGuardRuleConfig&, const EgressGuardRuleConfig&) = default;
};

// The scan of outgoing requests for credentials. Actions are "redact",
// "local" or "block"; paths are "routed", "stream" and "bypass".
struct EgressGuardConfig {
  bool enabled = true;
  std::string action = "redact";
  // Rule id and the action for its findings, in document order.
  std::vector<std::pair<std::string, std::string>> rule_actions;
  std::vector<std::string> disabled_rules;
  std::vector<EgressGuardRuleConfig> extra_rules;
  std::vector<std::string> paths = {"routed", "stream", "bypass"};
  // A finding inside a signed block (thinking with a signature) cannot be
  // edited without breaking the signature: "block" refuses the request,
  // "local" keeps it on this machine.
  std::string signed_block_action = "block";
  friend bool operator==(const EgressGuardConfig&, const EgressGuardConfig&) = default;
};

}  // namespace kestrane
