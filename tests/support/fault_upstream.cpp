// The fault-injecting chat upstream; see the header for its use.
#include "support/fault_upstream.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace kestrane::testing {

namespace {

// Plays a chat-completions server that misbehaves on command. The fake HTTP server hands a request
// to Impl::answer, which derives a key, stream flag and model from the body, asks the script for a
// Fault, and turns that into a raw reply, a drop or a generated answer from reply_for. One mutex
// guards the script, the predicate and the records, because tests may change and read them while
// the server runs. Arrivals are counted before the script runs, and the record is stored once the
// reply has been built.
std::string json_string_member(std::string_view body, std::string_view name) {
  // Matches compact JSON with no space after the colon: {"model":"m1"} gives m1, {"model": "m1"}
  // gives an empty string. The first match wins at whatever depth, and the value ends at the next
  // quote.
  const std::string needle = "\"" + std::string(name) + "\":\"";
  auto at = body.find(needle);
  if (at == std::string_view::npos) return {};
  at += needle.size();
  auto end = body.find('"', at);
  return std::string(body.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
}

std::string usage_json(const Fault& f) {
  // The total is derived from its parts, so the defaults 7 and 3 report 10.
  return "{\"prompt_tokens\":" + std::to_string(f.prompt_tokens) +
         ",\"completion_tokens\":" + std::to_string(f.completion_tokens) +
         ",\"total_tokens\":" + std::to_string(f.prompt_tokens + f.completion_tokens) + "}";
}

bool cut_before(Fault::Cut c) { return c == Fault::Cut::FinBeforeUsage || c == Fault::Cut::RstBeforeUsage; }
bool cut_reset(Fault::Cut c) { return c == Fault::Cut::RstBeforeUsage || c == Fault::Cut::RstAfterUsage; }

}  // namespace

struct FaultUpstream::Impl {
  explicit Impl(Script s) : script(std::move(s)) {}

  mutable std::mutex mutex;
  Script script;
  std::function<bool(const RecordedRequest&)> uncounted;
  std::vector<Served> served;
  std::map<std::string, std::size_t, std::less<>> arrivals;
  std::map<std::size_t, std::size_t> per_connection;  // requests seen on each connection
  // Declared last and so destroyed first, because its handler uses the members above.
  std::unique_ptr<FakeHttpServer> server;

  FakeReply answer(const RecordedRequest& request) {
    FaultContext context{request, key_of(request.body),
                         request.body.find("\"stream\":true") != std::string::npos,
                         json_string_member(request.body, "model")};
    // The script is copied under the lock and run after its release, so it may call deliveries()
    // or set_script() without deadlocking on this non-recursive mutex. State held by value inside
    // the callable changes in the copy and is lost; a counter has to be captured by reference or
    // shared pointer.
    Script s;
    bool counted = true;
    {
      std::lock_guard lock(mutex);
      // Uncounted requests advance this too, so they also make a connection count as reused for
      // drop_if_reused.
      context.nth_on_connection = ++per_connection[request.connection];
      // The predicate runs with the mutex held and must not call methods that lock it.
      counted = !uncounted || !uncounted(request);
      // Counting on arrival makes a dropped request a delivery as well, and lets the script find
      // its own counted request in deliveries().
      if (counted) ++arrivals[context.key];
      s = script;
    }
    const Fault fault = s ? s(context) : Fault{};
    Served record{context.key, context.stream, context.model, fault, false, false, request.connection};
    FakeReply reply;
    // A raw reply takes precedence over a drop, and its record keeps usage_sent false whatever the
    // reply contains.
    if (fault.raw) {
      reply = *fault.raw;
    } else if (fault.drop || (fault.drop_if_reused && context.nth_on_connection > 1)) {
      record.dropped = true;
      reply = FakeReply::dropped(fault.drop_with_reset);
    } else {
      reply = reply_for(fault, context.stream, context.model);
      record.usage_sent = fault.status == 200 && !cut_before(fault.cut);
    }
    std::lock_guard lock(mutex);
    // Stored before the server receives the reply, so a test can see the entry before the client
    // has its answer. Concurrent requests are listed in the order they get here, not by arrival.
    if (counted) served.push_back(std::move(record));
    return reply;
  }
};

FaultUpstream::FaultUpstream(Script script) : impl_(std::make_unique<Impl>(std::move(script))) {
  // The handler keeps a plain pointer to the heap-allocated Impl, which must therefore outlive the
  // handler's calls.
  impl_->server = std::make_unique<FakeHttpServer>(
      [impl = impl_.get()](const RecordedRequest& r) { return impl->answer(r); });
}

// Stops the server while the state its handler uses still exists; this also runs after an explicit
// stop() by the test.
FaultUpstream::~FaultUpstream() { stop(); }

void FaultUpstream::start() { impl_->server->start(); }
void FaultUpstream::stop() { impl_->server->stop(); }
std::string FaultUpstream::url(std::string_view path) const { return impl_->server->url(path); }
std::uint16_t FaultUpstream::port() const { return impl_->server->port(); }
FakeHttpServer& FaultUpstream::server() { return *impl_->server; }

void FaultUpstream::set_script(Script script) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(script);
}

void FaultUpstream::set_uncounted(std::function<bool(const RecordedRequest&)> predicate) {
  std::lock_guard lock(impl_->mutex);
  impl_->uncounted = std::move(predicate);
}

std::vector<Served> FaultUpstream::served() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->served;
}

std::size_t FaultUpstream::deliveries(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->arrivals.find(key);
  return it == impl_->arrivals.end() ? 0 : it->second;
}

std::size_t FaultUpstream::max_deliveries() const {
  std::lock_guard lock(impl_->mutex);
  std::size_t most = 0;
  // Unmarked bodies are their own key, so identical ones add up as repeats of one request.
  for (const auto& [key, n] : impl_->arrivals) most = std::max(most, n);
  return most;
}

std::optional<std::chrono::steady_clock::time_point> FaultUpstream::let_go_at(std::string_view key) const {
  std::size_t connection = 0;
  {
    std::lock_guard lock(impl_->mutex);
    // There is no early exit: for a key served several times, the last record decides. Connection
    // 0 stands for no match.
    for (const auto& s : impl_->served)
      if (s.key == key) connection = s.connection;
  }
  if (connection == 0) return std::nullopt;
  return impl_->server->disconnected_at(connection);
}

std::string FaultUpstream::key_of(std::string_view body) {
  auto at = body.find("req-");
  if (at == std::string_view::npos) return std::string(body);
  // Skips the four characters of "req-" and takes the whole run of digits, so "ask req-42, please"
  // gives req-42, and req-1 stays distinct from req-12.
  auto end = at + 4;
  while (end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]))) ++end;
  return std::string(body.substr(at, end - at));
}

// Ignores the drop members and raw, which answer() handles before it gets here.
FakeReply FaultUpstream::reply_for(const Fault& fault, bool stream, std::string_view model) {
  const std::string head = "{\"id\":\"chatcmpl-fault\",\"created\":0,\"model\":\"" + std::string(model) + "\",";
  FakeReply reply;
  // An error status gets this JSON body even for a streamed request, and the cut is not applied.
  if (fault.status != 200) {
    reply = FakeReply::json(fault.status, R"({"error":{"message":"injected","type":"fault"}})");
  } else if (!stream) {
    const std::string body = head +
                             "\"object\":\"chat.completion\",\"choices\":[{\"index\":0,\"message\":"
                             "{\"role\":\"assistant\",\"content\":\"ok\"},\"finish_reason\":\"stop\"}],"
                             "\"usage\":" + usage_json(fault) + "}";
    if (fault.cut == Fault::Cut::None) {
      reply = FakeReply::json(200, body);
    } else {
      // Announced in full, cut short: before the usage member, or one byte short of the end.
      std::vector<FakeChunk> chunks;
      if (cut_before(fault.cut)) {
        const auto split = body.find("\"usage\"");
        chunks = {{body.substr(0, split), {}}, {body.substr(split), {}}};
      } else {
        // The extra space is counted in the announced length but not sent, so the client holds the
        // complete JSON, usage included, and still waits for one byte.
        chunks = {{body, {}}, {" ", {}}};
      }
      reply = FakeReply::stream(std::move(chunks), FakeReply::Framing::ContentLength);
      reply.headers = {{"content-type", "application/json"}};
      reply.break_after_chunks(1, cut_reset(fault.cut));
    }
  } else {
    const std::string chunk = head + "\"object\":\"chat.completion.chunk\",";
    std::vector<FakeChunk> chunks = {
        {"data: " + chunk + R"("choices":[{"index":0,"delta":{"role":"assistant","content":"ok"},"finish_reason":null}]})" + "\n\n", {}},
        {"data: " + chunk + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" + "\n\n", {}},
        {"data: " + chunk + "\"choices\":[],\"usage\":" + usage_json(fault) + "}\n\n", fault.pause},
        {"data: [DONE]\n\n", {}},
    };
    // A reset discards what the peer has not read yet: the usage is given time
    // to be read before a cut after it.
    if (fault.cut == Fault::Cut::RstAfterUsage || fault.cut == Fault::Cut::FinAfterUsage)
      chunks.insert(chunks.begin() + 3, FakeChunk{"", std::chrono::milliseconds(100)});
    reply = FakeReply::stream(std::move(chunks));
    // Two chunks are the content and finish events, which stops short of the usage. Four are
    // those, the usage and the empty delayed chunk inserted above, so the cut comes 100 ms after
    // the usage and [DONE] is not sent.
    if (fault.cut != Fault::Cut::None) reply.break_after_chunks(cut_before(fault.cut) ? 2 : 4, cut_reset(fault.cut));
  }
  reply.delay = fault.stall;
  return reply;
}

}  // namespace kestrane::testing
