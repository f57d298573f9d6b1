// The egress guard over a request view.
#include "core/body_guard.hpp"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "core/request_trace.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

namespace kestrane {

namespace {

constexpr std::string_view kTarget = "kestrane::guard";

std::string findings_list(const guard::Verdict& verdict, const std::vector<std::size_t>& texts,
                          const RequestView& view) {
  std::set<std::pair<std::string, std::string>> seen;
  std::string list;
  for (const guard::Finding& f : verdict.findings) {
    const std::string& where = view.texts[texts[f.message]].path;
    if (!seen.emplace(where, f.rule).second) continue;
    if (!list.empty()) list += ", ";
    list += fmt::format("{} in {}", f.rule, where);
  }
  return list;
}

}  // namespace

BodyGuard guard_view(const AppState& state, const RequestView& view,
                     const std::optional<std::string>& credential, guard::Path path) {
  const guard::EgressGuard* egress = state.egress_guard.get();
  if (egress == nullptr || !egress->applies_to(path)) return {};
  const std::string_view own = credential ? std::string_view(*credential) : std::string_view();

  // Most requests hold no secret: each text is scanned where it is, and
  // only a request with a finding is inspected as a whole below.
  bool found = false;
  for (const ViewText& t : view.texts) {
    if (t.dropped) continue;
    if (!egress->scan_text(t.text, own).empty()) {
      found = true;
      break;
    }
  }
  if (!found) return {};

  // Each text becomes one message of a chat request that the guard inspects
  // as it would any other; finding indexes point into `texts`.
  std::vector<std::size_t> texts;
  ChatCompletionRequest mirror;
  mirror.model = view.model;
  texts.reserve(view.texts.size());
  mirror.messages.reserve(view.texts.size());
  for (std::size_t i = 0; i < view.texts.size(); ++i) {
    if (view.texts[i].dropped) continue;
    texts.push_back(i);
    ChatMessage m;
    m.content = view.texts[i].text;
    mirror.messages.push_back(std::move(m));
  }
  guard::Verdict verdict = egress->inspect(mirror, credential.value_or(std::string()));
  if (verdict.clean()) return {};

  bool in_signed_block = false;
  for (const guard::Finding& f : verdict.findings) {
    const ViewText& t = view.texts[texts[f.message]];
    in_signed_block = in_signed_block || t.signed_block;
    log::warn(kTarget, "Egress guard finding: rule={} path={} offset={} action={}", f.rule, t.path,
              f.offset, guard::action_name(f.action));
  }
  // A signed block cannot be edited without breaking its signature.
  if (in_signed_block && verdict.action == guard::Action::Redact) {
    verdict.action = egress->signed_block_action();
  }
  count_egress(*state.stats, verdict);

  BodyGuard out;
  switch (verdict.action) {
    case guard::Action::Redact:
      for (std::size_t k = 0; k < texts.size(); ++k) {
        const ViewText& t = view.texts[texts[k]];
        const std::string* now = mirror.messages[k].content.text();
        if (now == nullptr || *now == t.text) continue;
        json::Edit edit;
        edit.span = t.span;
        append_json_string(edit.text, *now);
        for (json::Span more : t.also) out.edits.push_back(json::Edit{more, edit.text});
        out.edits.push_back(std::move(edit));
      }
      return out;
    case guard::Action::Local:
      out.kind = EgressStep::Kind::Local;
      return out;
    case guard::Action::Block:
      out.kind = EgressStep::Kind::Block;
      out.block_message = "Request blocked by the egress guard: credentials found (" +
                          findings_list(verdict, texts, view) + ")";
      return out;
  }
  return out;
}

}  // namespace kestrane
