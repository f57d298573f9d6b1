// The Messages stream's events.
#include "fronts/messages/messages_events.hpp"

#include "core/sse.hpp"

namespace kestrane {

namespace {

// `seen` travels beside the counts so that a usage of zero tokens can be told from a usage that
// was never reported.
StreamUsage usage_of(const messages::MessagesUsage& usage, bool seen) {
  return StreamUsage{usage.tokens(), seen};
}

// Passes each event on byte for byte and lets the scanner read the same lines on the side. The
// scanner's state alone then answers finished() and usage(), so every event has to go through
// event() for those to be right.
class RelayEvents : public StreamEvents {
 public:
  void event(std::string_view event, std::string& out) override {
    for_each_sse_line(event, [this](std::string_view line) { scanner_.on_line(line); });
    out.append(event);
  }
  bool finished() const override { return scanner_.saw_stop() || scanner_.saw_error(); }
  void error_event(std::string_view message, std::string& out) override {
    // An upstream that sent its own error event has said why already.
    if (scanner_.saw_error()) return;
    out += messages::sse_event("error", messages::error_body("api_error", message));
  }
  StreamUsage usage() const override { return usage_of(scanner_.usage(), scanner_.saw_usage()); }

 private:
  messages::UsageScanner scanner_;
};

// Holds one converter for the whole stream. What event(), end() and error_event() write comes from
// that converter, so they must all act on the same instance.
class ConvertedEvents : public StreamEvents {
 public:
  ConvertedEvents(messages::StreamConverter converter, bool start_at_once)
      : converter_(std::move(converter)), start_at_once_(start_at_once) {}

  // With start_at_once false this returns an empty string and the converter is not started here.
  std::string at_start() override { return start_at_once_ ? converter_.start() : std::string(); }
  std::string keepalive() const override {
    return messages::sse_event("ping", R"({"type":"ping"})");
  }

  void event(std::string_view event, std::string& out) override { out += converter_.feed(event); }
  // The chat stream's end ([DONE] or a finish reason) is its final event.
  bool finished() const override { return converter_.finished() || converter_.saw_end(); }
  bool end(std::string& out) override {
    // Before the chat stream's end this returns false and writes nothing, so a stream that was cut
    // short gets no closing events from here.
    if (!finished()) return false;
    out += converter_.finish();
    return true;
  }
  void error_event(std::string_view message, std::string& out) override {
    out += converter_.fail(message);
  }
  StreamUsage usage() const override { return usage_of(converter_.usage(), converter_.saw_usage()); }

 private:
  messages::StreamConverter converter_;
  bool start_at_once_ = false;
};

}  // namespace

std::unique_ptr<StreamEvents> messages_relay_events() { return std::make_unique<RelayEvents>(); }

std::unique_ptr<StreamEvents> messages_converted_events(messages::StreamConverter converter,
                                                        bool start_at_once) {
  return std::make_unique<ConvertedEvents>(std::move(converter), start_at_once);
}

}  // namespace kestrane
