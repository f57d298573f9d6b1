// The outbound client against libcurl on loopback. Both send the same POSTs
// (chat bodies of 2 KB and 100 KB, a fresh copy of the body for every request,
// as the proxy hands over a body it has just written) to a small keep-alive
// HTTP/1.1 server running in a child process, and read the whole reply:
//   sequential   one request after the other on one kept-alive connection:
//                one coroutine on the client, one reused easy handle with curl;
//   concurrent   M requests in flight on one thread: M coroutines sharing the
//                client on one io_context, M easy handles in one curl multi
//                handle driven through curl_multi_socket_action from an epoll
//                loop. Both keep M connections.
// Every run builds a fresh client, warms its connections up with M requests
// (one when sequential), then times N requests. Runs alternate (ours first in
// odd rounds, curl first in even ones); the table shows the medians of the
// rounds and the ratios ours/curl of requests per second and of CPU time per
// request. CPU time is this process's (all its threads: getrusage); the
// server's is not in it. On a shared machine the ratios are indicative.
//
//   kestrane_client_bench [--rounds R] [--requests N] [--large-requests N] [--concurrency M]
//                         [--only ours|curl]   (one side alone, to profile it; no ratios)
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/client.hpp"

namespace {

namespace asio = boost::asio;
using kestrane::http::Client;
using kestrane::http::ClientOptions;
using kestrane::http::ClientRequest;

// ---------------------------------------------------------------------------
// The server: one thread, epoll, keep-alive, a fixed reply to every request.
// Request bodies are counted, not kept.

const std::string kReplyBody =
    R"({"id":"chatcmpl-bench","object":"chat.completion","created":1700000000,"model":"bench-model",)"
    R"("choices":[{"index":0,"message":{"role":"assistant","content":"A short answer from the loopback )"
    R"(server, long enough to look like a real reply: the function reads the file, splits it into lines )"
    R"(and returns the number of non-empty lines."},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":512,"completion_tokens":48,"total_tokens":560}})";

const std::string kReply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(kReplyBody.size()) + "\r\n\r\n" + kReplyBody;

struct ServerConnection {
  std::string head;           // bytes of the request head seen so far
  std::size_t body_left = 0;  // body bytes still to read
  bool in_body = false;
};

std::size_t content_length(std::string_view head) {
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos;) {
    pos += 2;
    constexpr std::string_view name = "content-length:";
    if (head.size() - pos < name.size()) break;
    bool match = true;
    for (std::size_t i = 0; i < name.size() && match; ++i)
      match = static_cast<char>(std::tolower(static_cast<unsigned char>(head[pos + i]))) == name[i];
    if (match) return std::strtoull(head.data() + pos + name.size(), nullptr, 10);
  }
  return 0;
}

// Writes the whole reply; the socket is blocking for this (the reply is far
// smaller than a socket buffer, so it never waits in practice).
bool send_reply(int fd) {
  std::string_view rest = kReply;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Consumes received bytes; answers every complete request. False: close.
bool serve_bytes(int fd, ServerConnection& c, const char* data, std::size_t size) {
  while (size > 0) {
    if (c.in_body) {
      const std::size_t take = std::min(size, c.body_left);
      c.body_left -= take;
      data += take;
      size -= take;
      if (c.body_left == 0) {
        c.in_body = false;
        if (!send_reply(fd)) return false;
      }
      continue;
    }
    const std::size_t before = c.head.size();
    c.head.append(data, size);
    const std::size_t end = c.head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
    if (end == std::string::npos) {
      if (c.head.size() > 64 * 1024) return false;
      return true;
    }
    const std::size_t used = end + 4 - before;
    c.body_left = content_length(std::string_view(c.head).substr(0, end + 2));
    c.head.clear();
    data += used;
    size -= used;
    if (c.body_left == 0) {
      if (!send_reply(fd)) return false;
    } else {
      c.in_body = true;
    }
  }
  return true;
}

[[noreturn]] void run_server(int listener) {
  const int ep = epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::unordered_map<int, ServerConnection> connections;
  std::vector<epoll_event> ready(256);
  std::vector<char> buf(256 * 1024);
  for (;;) {
    const int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[static_cast<std::size_t>(i)].data.fd;
      if (fd == listener) {
        const int c = ::accept4(listener, nullptr, nullptr, 0);
        if (c < 0) continue;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event cev{};
        cev.events = EPOLLIN;
        cev.data.fd = c;
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        connections[c];
        continue;
      }
      const ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
      if (got > 0 && serve_bytes(fd, connections[fd], buf.data(), static_cast<std::size_t>(got))) continue;
      if (got < 0 && errno == EINTR) continue;
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
      ::close(fd);
      connections.erase(fd);
    }
  }
}

struct Server {
  pid_t pid = -1;
  int port = 0;
};

// Forks the server before this process starts any thread.
Server start_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1024) != 0) {
    std::perror("client_bench: listen");
    std::exit(2);
  }
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  Server server;
  server.port = ntohs(addr.sin_port);
  const pid_t parent = getpid();
  server.pid = fork();
  if (server.pid < 0) {
    std::perror("client_bench: fork");
    std::exit(2);
  }
  if (server.pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(0);
    run_server(listener);
  }
  ::close(listener);
  return server;
}

// ---------------------------------------------------------------------------
// The same chat body the load benchmark sends: source-code-like lines with
// quotes, backslashes and line feeds.

std::string chat_body(std::size_t size) {
  std::string content = "Please review this module and explain what could be improved:\\n";
  for (int i = 0; content.size() + 200 < size; ++i) {
    content += "    let value_" + std::to_string(i) + " = parse(\\\"field_" + std::to_string(i) + "\\\", \\\"\\\\t" +
               std::to_string(i) + "\\\\n\\\") + table[" + std::to_string(i % 17) + "]; // step " +
               std::to_string(i) + "\\n";
  }
  return R"({"model":"bench-model","messages":[{"role":"system","content":"You are a careful senior engineer."},)"
         R"({"role":"user","content":")" +
         content + R"("}],"temperature":0.2,"max_tokens":512})";
}

// ---------------------------------------------------------------------------
// One timed run.

struct RunResult {
  double seconds = 0;
  double cpu_seconds = 0;
  int requests = 0;
  int failures = 0;
};

double cpu_now() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Times `body` (which runs `requests` requests and counts failures).
RunResult timed(int requests, const std::function<int()>& body) {
  RunResult r;
  r.requests = requests;
  const double cpu0 = cpu_now();
  const auto t0 = std::chrono::steady_clock::now();
  r.failures = body();
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu_seconds = cpu_now() - cpu0;
  return r;
}

const std::string kAuthorization = "Bearer sk-bench-0123456789";

bool good_reply(int status, const std::string& body) { return status == 200 && body.size() == kReplyBody.size(); }

// Ours: `concurrency` coroutines on one io_context share one client; together
// they send `warmup` untimed requests and then `requests` timed ones.
RunResult run_ours(const std::string& url, const std::string& body, int concurrency, int warmup, int requests) {
  asio::io_context io;
  auto created = Client::create(io.get_executor(), ClientOptions{});
  if (!created.ok()) {
    std::fprintf(stderr, "client_bench: %s\n", created.error().c_str());
    std::exit(2);
  }
  std::shared_ptr<Client> client = std::move(created).value();
  int failures = 0;
  // Runs until the workers are done; the pool's idle timers stay pending, so
  // the loop is stopped rather than left to run dry.
  auto batch = [&](int count) {
    int next = 0;
    int working = concurrency;
    for (int w = 0; w < concurrency; ++w) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            struct Done {
              asio::io_context& io;
              int& working;
              ~Done() {
                if (--working == 0) io.stop();
              }
            } done{io, working};
            while (next < count) {
              ++next;
              kestrane::http::Headers headers{{"authorization", kAuthorization}};
              auto response = co_await client->post(ClientRequest(url, std::move(headers), std::string(body)));
              if (!response.ok()) {
                ++failures;
                continue;
              }
              auto all = co_await response->read_all();
              if (!all.ok() || !good_reply(response->status, all.value())) ++failures;
            }
          },
          asio::detached);
    }
    io.run();
    io.restart();
  };
  batch(warmup);
  failures = 0;
  return timed(requests, [&] {
    batch(requests);
    return failures;
  });
}

// curl: one easy handle per connection, configured once and reused.
struct CurlTransfer {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  std::string reply;

  CurlTransfer(const std::string& url) : easy(curl_easy_init()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    headers = curl_slist_append(headers, ("Authorization: " + kAuthorization).c_str());
    headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip on large bodies
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* self) {
      static_cast<CurlTransfer*>(self)->reply.append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  }
  ~CurlTransfer() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  void prepare(const std::string& body) {
    request_body = body;
    reply.clear();
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body.size()));
  }
  bool succeeded(CURLcode code) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return code == CURLE_OK && good_reply(static_cast<int>(status), reply);
  }
};

RunResult run_curl(const std::string& url, const std::string& body, int concurrency, int warmup, int requests) {
  if (concurrency == 1) {
    CurlTransfer t(url);
    auto batch = [&](int count) {
      int failures = 0;
      for (int i = 0; i < count; ++i) {
        t.prepare(body);
        if (!t.succeeded(curl_easy_perform(t.easy))) ++failures;
      }
      return failures;
    };
    batch(warmup);
    return timed(requests, [&] { return batch(requests); });
  }
  // Concurrent: the multi handle driven through its socket interface from an
  // epoll loop (the event-driven way libcurl serves many connections on one
  // thread; curl_multi_perform would walk every transfer on every wake-up).
  struct Loop {
    int ep = epoll_create1(0);
    long timeout_ms = -1;
    ~Loop() { ::close(ep); }
  } loop;
  CURLM* multi = curl_multi_init();
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, +[](CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto* l = static_cast<Loop*>(data);
    if (what == CURL_POLL_REMOVE) {
      epoll_ctl(l->ep, EPOLL_CTL_DEL, fd, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = (what & CURL_POLL_IN ? EPOLLIN : 0u) | (what & CURL_POLL_OUT ? EPOLLOUT : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(l->ep, EPOLL_CTL_MOD, fd, &ev) != 0) epoll_ctl(l->ep, EPOLL_CTL_ADD, fd, &ev);
    return 0;
  });
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &loop);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, +[](CURLM*, long timeout_ms, void* data) {
    static_cast<Loop*>(data)->timeout_ms = timeout_ms;
    return 0;
  });
  std::vector<std::unique_ptr<CurlTransfer>> transfers;
  for (int i = 0; i < concurrency; ++i) transfers.push_back(std::make_unique<CurlTransfer>(url));
  auto batch = [&](int count) {
    int started = 0;
    int finished = 0;
    int failures = 0;
    int running = 0;
    auto start = [&](CurlTransfer& t) {
      t.prepare(body);
      curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
      curl_multi_add_handle(multi, t.easy);
      ++started;
    };
    for (auto& t : transfers)
      if (started < count) start(*t);
    std::vector<epoll_event> ready(64);
    while (finished < count) {
      const int n = epoll_wait(loop.ep, ready.data(), static_cast<int>(ready.size()),
                               static_cast<int>(std::min(loop.timeout_ms, 1000L)));
      if (n <= 0) {
        loop.timeout_ms = -1;
        curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
      }
      for (int i = 0; i < n; ++i) {
        const auto& ev = ready[static_cast<std::size_t>(i)];
        const int flags = (ev.events & EPOLLIN ? CURL_CSELECT_IN : 0) | (ev.events & EPOLLOUT ? CURL_CSELECT_OUT : 0) |
                          (ev.events & (EPOLLERR | EPOLLHUP) ? CURL_CSELECT_ERR : 0);
        curl_multi_socket_action(multi, ev.data.fd, flags, &running);
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CurlTransfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        const CURLcode code = msg->data.result;
        curl_multi_remove_handle(multi, t->easy);
        ++finished;
        if (!t->succeeded(code)) ++failures;
        if (started < count) start(*t);
      }
    }
    return failures;
  };
  batch(warmup);
  RunResult r = timed(requests, [&] { return batch(requests); });
  transfers.clear();
  curl_multi_cleanup(multi);
  return r;
}

// ---------------------------------------------------------------------------

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

struct Options {
  int rounds = 5;
  int requests = 10000;       // per run, 2 KB bodies
  int large_requests = 2000;  // per run, 100 KB bodies
  int concurrency = 16;
  std::string only;  // "ours" or "curl": run one side alone (to profile it)
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--only" && v && (std::string(v) == "ours" || std::string(v) == "curl")) {
      o.only = v;
      ++i;
      continue;
    }
    int* target = a == "--rounds" ? &o.rounds
                  : a == "--requests" ? &o.requests
                  : a == "--large-requests" ? &o.large_requests
                  : a == "--concurrency" ? &o.concurrency
                  : nullptr;
    if (!target || !v || std::atoi(v) <= 0) {
      std::fprintf(stderr,
                   "usage: %s [--rounds R] [--requests N] [--large-requests N] [--concurrency M] "
                   "(all positive) [--only ours|curl]\n",
                   argv[0]);
      std::exit(2);
    }
    *target = std::atoi(v);
    ++i;
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // Straight to the loopback server: no proxy from the environment in between.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
    unsetenv(name);
  const Server server = start_server();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/v1/chat/completions";

  struct Scenario {
    const char* name;
    std::size_t size;
    int concurrency;
    int requests;
  };
  const Scenario scenarios[] = {
      {"2 KB, sequential", 2048, 1, o.requests},
      {"100 KB, sequential", 100 * 1024, 1, o.large_requests},
      {"2 KB, concurrent", 2048, o.concurrency, o.requests},
      {"100 KB, concurrent", 100 * 1024, o.concurrency, o.large_requests},
  };
  double load[3] = {0, 0, 0};
  getloadavg(load, 3);
  std::printf("outbound client against libcurl on loopback: %d alternating rounds, %d requests of 2 KB and %d of "
              "100 KB per run, %d in flight when concurrent; load average %.2f %.2f %.2f\n\n",
              o.rounds, o.requests, o.large_requests, o.concurrency, load[0], load[1], load[2]);
  std::printf("%-28s %12s %12s %12s %12s %8s %8s\n", "scenario", "ours req/s", "curl req/s", "ours us/req",
              "curl us/req", "req/s", "cpu/req");
  int failures = 0;
  for (const Scenario& s : scenarios) {
    const std::string body = chat_body(s.size);
    std::vector<double> rps[2], cpu[2];  // [0] ours, [1] curl
    for (int round = 0; round < o.rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        const bool ours = (k == 0) == (round % 2 == 0);
        if (!o.only.empty() && ours != (o.only == "ours")) continue;
        const RunResult r = ours ? run_ours(url, body, s.concurrency, s.concurrency, s.requests)
                                 : run_curl(url, body, s.concurrency, s.concurrency, s.requests);
        failures += r.failures;
        rps[ours ? 0 : 1].push_back(r.requests / r.seconds);
        cpu[ours ? 0 : 1].push_back(r.cpu_seconds * 1e6 / r.requests);
      }
    }
    const std::string label = std::string(s.name) + (s.concurrency > 1 ? " (" + std::to_string(s.concurrency) + ")" : "");
    const double r0 = median(rps[0]), r1 = median(rps[1]), c0 = median(cpu[0]), c1 = median(cpu[1]);
    if (o.only.empty())
      std::printf("%-28s %12.0f %12.0f %12.1f %12.1f %8.2f %8.2f\n", label.c_str(), r0, r1, c0, c1, r0 / r1, c0 / c1);
    else  // one side alone: its figures, no ratios
      std::printf("%-28s %12.0f %12.0f %12.1f %12.1f\n", label.c_str(), r0, r1, c0, c1);
    std::fflush(stdout);
  }
  std::printf("\nratios are ours/curl of the medians: above 1 for req/s and below 1 for cpu/req favour ours\n");
  if (failures) std::printf("FAILED: %d requests did not get the expected reply\n", failures);

  curl_global_cleanup();
  kill(server.pid, SIGTERM);
  waitpid(server.pid, nullptr, 0);
  return failures ? 1 : 0;
}
