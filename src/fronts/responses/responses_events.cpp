// The two event streams of the Responses front: the remote stream relayed, and
// the local model's chat stream converted.
#include "fronts/responses/responses_handler.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/relay_stream.hpp"
#include "core/sse.hpp"
#include "responses/answer.hpp"
#include "responses/events.hpp"

namespace kestrane {

namespace {

// A missing usage gives a default StreamUsage; a present one gives its tokens with the second
// member set to true.
StreamUsage usage_of(const std::optional<responses::ResponsesUsage>& u) {
  if (!u) return {};
  return StreamUsage{u->tokens(), true};
}

// The four counts are printed even when no usage was seen; they then come from a default
// ResponsesUsage.
std::string summary_of(const std::optional<responses::ResponsesUsage>& usage) {
  responses::ResponsesUsage u = usage.value_or(responses::ResponsesUsage{});
  return fmt::format(" input={} output={} cached={} reasoning={}", u.input_tokens, u.output_tokens,
                     u.cached_tokens, u.reasoning_tokens);
}

// Watches the remote events without altering them: the scanner reads each line for the end, the
// sequence number and the usage, while the event's bytes are appended to the output as they came.
class RelayEvents : public StreamEvents {
 public:
  void event(std::string_view event, std::string& out) override {
    for_each_sse_line(event, [this](std::string_view line) { scanner_.line(line); });
    out.append(event);
  }
  bool finished() const override { return scanner_.ended(); }
  void error_event(std::string_view message, std::string& out) override {
    // The added error event continues the upstream's numbering: after a last sequence of 7 it gets
    // 8, and with no sequence seen it gets 0.
    std::uint64_t sequence = scanner_.last_sequence() ? *scanner_.last_sequence() + 1 : 0;
    out += responses::error_event(sequence, "stream_error", message);
  }
  StreamUsage usage() const override { return usage_of(scanner_.usage()); }
  std::string summary() const override { return summary_of(scanner_.usage()); }

 private:
  responses::EventScanner scanner_;
};

// Turns the local model's chat events into Responses events. The converter holds all the state:
// at_start() gives the opening events, event() feeds it one chat event at a time, and end() or
// error_event() closes it.
class LocalEvents : public StreamEvents {
 public:
  explicit LocalEvents(responses::ResponseIdentity identity) : converter_(std::move(identity)) {}

  std::string at_start() override { return converter_.start(); }
  void event(std::string_view event, std::string& out) override {
    // Once the converter has finished, later chat events are dropped, so nothing follows the
    // closing events.
    if (converter_.finished()) return;
    // An event without data yields no output.
    std::optional<std::string> data = sse_data(event);
    if (!data) return;
    // "[DONE]" is the chat stream's end mark and not JSON, so it closes the converter instead of
    // being fed to it.
    if (*data == "[DONE]") {
      out += converter_.finish();
      return;
    }
    out += converter_.feed(*data);
  }
  bool finished() const override { return converter_.finished(); }
  // Tells whether the input ended in a complete state. It returns false, adding nothing to the
  // output, when neither the converter had finished nor a finish reason was seen; a stream that
  // only lacks "[DONE]" is completed here.
  bool end(std::string& out) override {
    if (converter_.finished()) return true;
    // A chat stream that gave its finish reason has said all it will say.
    if (!converter_.saw_finish_reason()) return false;
    out += converter_.finish();
    return true;
  }
  void error_event(std::string_view message, std::string& out) override {
    out += converter_.fail(message);
  }
  StreamUsage usage() const override { return usage_of(converter_.usage()); }
  std::string summary() const override { return summary_of(converter_.usage()); }

 private:
  responses::StreamConverter converter_;
};

}  // namespace

std::unique_ptr<StreamEvents> responses_relay_events() { return std::make_unique<RelayEvents>(); }

// Pairs the remote body with RelayEvents. The options leave `local` and the keepalive at their
// defaults, unlike those of the local stream below.
std::unique_ptr<http::BodyStream> make_relay_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    Clock::time_point sent_at,
                                                    PricingConfig prices) {
  RelayOptions options;
  options.prices = std::move(prices);
  options.model = std::move(model);
  options.label = "Responses stream";
  options.sent_at = sent_at;
  return std::make_unique<RelayStream>(std::move(inner), responses_relay_events(),
                                       std::move(stats), std::move(options));
}

std::unique_ptr<http::BodyStream> make_local_stream(std::unique_ptr<http::BodyStream> inner,
                                                    std::string model,
                                                    std::shared_ptr<StatsCell> stats,
                                                    std::string response_id, PricingConfig prices,
                                                    std::shared_ptr<ToolCallSides> local_calls,
                                                    Clock::time_point sent_at,
                                                    std::chrono::seconds keepalive) {
  // The creation time in whole seconds since the system clock's epoch; it needs the system clock
  // because sent_at serves for measuring elapsed time.
  const auto created = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  RelayOptions options;
  // Copied, not moved: the same string is moved into the response identity further down, which
  // would otherwise receive an emptied name.
  options.model = model;
  options.local = true;
  options.label = "Local LLM Responses stream";
  options.prices = std::move(prices);
  options.local_calls = std::move(local_calls);
  options.sent_at = sent_at;
  options.keepalive = keepalive;
  auto events = std::make_unique<LocalEvents>(
      responses::ResponseIdentity{std::move(response_id), std::move(model), created});
  return std::make_unique<RelayStream>(std::move(inner), std::move(events), std::move(stats),
                                       std::move(options));
}

}  // namespace kestrane
