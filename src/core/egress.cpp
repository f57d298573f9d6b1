// The egress guard where a request leaves for the remote API.
#include "core/egress.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "error/error.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "core/request_trace.hpp"

namespace kestrane {

namespace {

// Runs the egress guard over a chat request and turns its verdict into the caller's next step:
// send, answer locally, or refuse with a 403. guard_egress inspects the request, logs and counts
// the findings, then acts on the verdict's one overall action. The refusal carries its reason as
// JSON, which reply_error_message and reply_error_code read back through error_member.
constexpr std::string_view kTarget = "kestrane::guard";

// "message 2", or "member metadata" for a member outside the messages.
std::string place(const guard::Finding& f) {
  if (f.message == guard::kOutsideMessages) return fmt::format("member {}", f.field);
  return fmt::format("message {}", f.message);
}

http::Response blocked_reply(const guard::Verdict& verdict) {
  std::set<std::pair<std::string, std::string>> seen;
  std::string list;
  for (const guard::Finding& f : verdict.findings) {
    std::string where = place(f);
    // The set only filters repeats; the list keeps the order of the findings. Rule r found twice
    // in message 2 and then in message 0 reads "r in message 2, r in message 0".
    if (!seen.emplace(where, f.rule).second) continue;
    if (!list.empty()) list += ", ";
    list += fmt::format("{} in {}", f.rule, where);
  }
  return http::Response::json(
      403, error_reply_body(403, "EGRESS_BLOCKED",
                            "Request blocked by the egress guard: credentials found (" + list + ")"));
}

}  // namespace

namespace {

std::optional<std::string> error_member(const http::Response& reply, std::string_view name) {
  if (auto parsed = read_json_value(reply.body); parsed.ok()) {
    if (const JsonValue* error = parsed.value().find("error")) {
      if (const JsonValue* m = error->find(name); m != nullptr && m->as_string() != nullptr) {
        // Copied out, because the parsed value it points into ends with the outer if.
        return *m->as_string();
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::string reply_error_message(const http::Response& reply) {
  return error_member(reply, "message").value_or("Request blocked by the egress guard");
}

std::string reply_error_code(const http::Response& reply) {
  return error_member(reply, "code").value_or(std::string());
}

EgressStep guard_egress(const AppState& state, ChatCompletionRequest& request,
                        const std::optional<std::string>& authorization, guard::Path path) {
  const guard::EgressGuard* egress = state.egress_guard.get();
  if (egress == nullptr || !egress->applies_to(path)) return {};
  guard::Verdict verdict = egress->inspect(request, authorization.value_or(std::string()));
  if (verdict.clean()) return {};

  for (const guard::Finding& f : verdict.findings) {
    // kOutsideMessages is a marker, not an index, so it is kept out of the log line's message
    // number.
    if (f.message == guard::kOutsideMessages) {
      log::warn(kTarget, "Egress guard finding: rule={} field={} offset={} action={}", f.rule,
                f.field, f.offset, guard::action_name(f.action));
    } else {
      log::warn(kTarget, "Egress guard finding: rule={} message={} field={} offset={} action={}",
                f.rule, f.message, f.field, f.offset, guard::action_name(f.action));
    }
  }
  // Counted before the switch, so redacted, local and blocked requests are all included.
  count_egress(*state.stats, verdict);

  switch (verdict.action) {
    case guard::Action::Redact:
      // The inspection worked on the request itself, so the default step, Send without a reply, is
      // all that is left to give.
      return {};
    case guard::Action::Local:
      // Overwrites the model in the caller's request; a caller that still needs the requested name
      // must copy it before the call.
      request.model = state.config.llm.model;
      return {EgressStep::Kind::Local, std::nullopt};
    case guard::Action::Block:
      return {EgressStep::Kind::Block, blocked_reply(verdict)};
  }
  return {};
}

}  // namespace kestrane
