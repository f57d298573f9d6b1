// Per-request costs of the server layer, each beside a reference doing the bare minimum:
// SSE scanning vs. copying the same chunks, the /stats document, the local budget,
// and the request's trace (its own coroutine, its record in the ring) vs. none.
#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <vector>

#include "config/config.hpp"
#include "log/request_id.hpp"
#include "core/local_route.hpp"
#include "core/request_trace.hpp"
#include "core/sse.hpp"
#include "fronts/chat/chat_events.hpp"
#include "core/stats.hpp"

namespace {

using namespace kestrane;

// A typical token stream: many small content events, one usage event at the end.
std::vector<std::string> token_stream(int events) {
  std::vector<std::string> chunks;
  for (int i = 0; i < events; ++i) {
    chunks.push_back(
        "data: {\"id\":\"chatcmpl-1\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
        "\"model\":\"m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok" +
        std::to_string(i) + "\"},\"finish_reason\":null}]}\n\n");
  }
  chunks.push_back(
      "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":120,\"completion_tokens\":512}}\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return chunks;
}

// Reference: what relaying alone costs (each chunk copied once, as a transport would).
void BM_RelayOnly(benchmark::State& state) {
  auto chunks = token_stream(512);
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& c : chunks) {
      std::string copy = c;
      benchmark::DoNotOptimize(copy.data());
      bytes += copy.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RelayOnly);

// The relay's own reading of a chat stream: whole events found, usage read
// out of their data lines.
std::uint64_t scan_events(const std::vector<std::string>& chunks, std::size_t& bytes) {
  SseSplitter splitter;
  std::uint64_t tokens = 0;
  for (const auto& c : chunks) {
    std::string copy = c;
    benchmark::DoNotOptimize(copy.data());
    splitter.feed(
        copy,
        [&](std::string_view event) {
          for_each_sse_line(event, [&](std::string_view line) {
            if (auto data = sse_field(line, "data")) {
              if (auto u = read_chat_event_usage(*data).usage) tokens += u->output;
            }
          });
        },
        [](std::string_view) {});
    bytes += copy.size();
  }
  return tokens;
}

void BM_RelayWithSseScan(benchmark::State& state) {
  auto chunks = token_stream(512);
  std::size_t bytes = 0;
  std::uint64_t tokens = 0;
  for (auto _ : state) tokens += scan_events(chunks, bytes);
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RelayWithSseScan);

// Chunks split mid-line (one byte short of each line feed) exercise the held event.
void BM_RelayWithSseScanSplitLines(benchmark::State& state) {
  std::vector<std::string> chunks;
  for (const auto& c : token_stream(512)) {
    chunks.push_back(c.substr(0, c.size() - 2));
    chunks.push_back(c.substr(c.size() - 2));
  }
  std::size_t bytes = 0;
  std::uint64_t tokens = 0;
  for (auto _ : state) tokens += scan_events(chunks, bytes);
  benchmark::DoNotOptimize(tokens);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RelayWithSseScanSplitLines);

void BM_StatsUpdate(benchmark::State& state) {
  StatsCell cell;
  for (auto _ : state) {
    cell.update([](Stats& s) { s.record_remote("gpt-4o-mini", 120, 512); });
  }
}
BENCHMARK(BM_StatsUpdate);

void BM_StatsDocument(benchmark::State& state) {
  Config config;
  Stats stats;
  for (int i = 0; i < state.range(0); ++i) stats.record_remote("model-" + std::to_string(i), 1, 2);
  for (auto _ : state) benchmark::DoNotOptimize(stats_document(config, 42, stats));
}
BENCHMARK(BM_StatsDocument)->Arg(1)->Arg(16);

std::vector<ChatMessage> conversation(int turns) {
  std::vector<ChatMessage> ms;
  ChatMessage sys;
  sys.role = MessageRole::System;
  sys.content = std::string(2000, 's');
  ms.push_back(sys);
  for (int i = 0; i < turns; ++i) {
    ChatMessage m;
    m.role = i % 2 == 0 ? MessageRole::User : MessageRole::Assistant;
    m.content = std::string(800, 'x');
    ms.push_back(m);
  }
  return ms;
}

// Reference: copying the whole conversation once.
void BM_CopyConversation(benchmark::State& state) {
  auto ms = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto copy = ms;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyConversation)->Arg(10)->Arg(100);

void BM_TruncateForLocal(benchmark::State& state) {
  auto ms = conversation(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(truncate_for_local(ms, 6144));
}
BENCHMARK(BM_TruncateForLocal)->Arg(10)->Arg(100);

}  // namespace

namespace {

// A handler that waits once (as every forward waits for its peer) and replies.
boost::asio::awaitable<http::Response> waiting_handler() {
  co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  co_return http::Response::json(200, R"({"ok":true})");
}

// Reference: the handler run directly by the connection's coroutine.
void BM_HandlerUntraced(benchmark::State& state) {
  boost::asio::io_context ioc(1);
  int status = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      http::Response r = co_await waiting_handler();
      status = r.status;
    }, boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  benchmark::DoNotOptimize(status);
}
BENCHMARK(BM_HandlerUntraced);

// The same handler under a trace: a fresh id, its own coroutine on the traced
// executor, a few notes, and the record published into a ring of 500.
void BM_HandlerTraced(benchmark::State& state) {
  boost::asio::io_context ioc(1);
  auto ring = std::make_shared<metrics::RecentRequests>(500);
  int status = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(ioc, [&]() -> boost::asio::awaitable<void> {
      auto trace = std::make_shared<RequestTrace>(log::new_request_id(), metrics::Api::Chat, 2048, ring);
      auto work = [&]() -> boost::asio::awaitable<http::Response> {
        current_trace()->record().model = "gpt-4o-mini-2024-07-18";
        trace_path(metrics::RequestPath::Bypass);
        co_return co_await waiting_handler();
      }();
      http::Response r = co_await run_traced(std::move(trace), std::move(work));
      status = r.status;
    }, boost::asio::detached);
    ioc.run();
    ioc.restart();
  }
  benchmark::DoNotOptimize(status);
}
BENCHMARK(BM_HandlerTraced);

// Records published by two threads at once into one ring: the lock's share.
void BM_RingAdd(benchmark::State& state) {
  static metrics::RecentRequests ring(500);
  for (auto _ : state) {
    metrics::RequestRecord r;
    r.id = "0123456789abcdef";
    r.model = "gpt-4o-mini-2024-07-18";
    r.model_used = r.model;
    r.time = std::chrono::system_clock::now();
    r.first_byte = std::chrono::microseconds(1500);
    ring.add(std::move(r));
  }
}
BENCHMARK(BM_RingAdd)->Threads(1)->Threads(2);

}  // namespace
