// The chat stream's events.
#include "fronts/chat/chat_events.hpp"

#include "core/sse.hpp"
#include "json/codec.hpp"

namespace kestrane {

ChatEventUsage read_chat_event_usage(std::string_view data) {
  ChatEventUsage out;
  // Without the word (or an escape that could spell it) there is no usage member.
  if (data.find("usage") == std::string_view::npos && data.find("\\u") == std::string_view::npos) {
    return out;
  }
  std::optional<UsageCounts> counts = scan_usage(data);
  if (!counts) return out;
  out.usage_only = counts->usage_object && counts->choices_empty;
  if (counts->prompt_tokens && counts->completion_tokens &&
      (*counts->prompt_tokens != 0 || *counts->completion_tokens != 0)) {
    out.usage = StreamUsage{counts->tokens(), true};
  }
  return out;
}

namespace {

class ChatEvents : public StreamEvents {
 public:
  explicit ChatEvents(bool drop_usage_event) : drop_usage_event_(drop_usage_event) {}

  void event(std::string_view event, std::string& out) override {
    bool relay = true;
    for_each_sse_line(event, [&](std::string_view line) {
      std::optional<std::string_view> data = sse_field(line, "data");
      if (!data) return;
      if (*data == "[DONE]") {
        done_ = true;
        return;
      }
      ChatEventUsage read = read_chat_event_usage(*data);
      // Usage is cumulative: the last report is the stream's.
      if (read.usage) usage_ = *read.usage;
      if (read.usage_only && drop_usage_event_) relay = false;
    });
    if (relay) out.append(event);
  }

  bool finished() const override { return done_; }
  // Chat servers may close without "[DONE]": a clean end after whole events is an end.
  bool end(std::string&) override { return true; }

  void error_event(std::string_view message, std::string& out) override {
    out.append(R"(data: {"error":{"message":)");
    append_json_string(out, message);
    out.append(R"(,"type":"upstream_error","code":"stream_broken","param":null}})");
    out.append("\n\n");
  }

  StreamUsage usage() const override { return usage_; }

 private:
  bool drop_usage_event_;
  bool done_ = false;
  StreamUsage usage_;
};

}  // namespace

std::unique_ptr<StreamEvents> chat_stream_events(bool drop_usage_event) {
  return std::make_unique<ChatEvents>(drop_usage_event);
}

}  // namespace kestrane
