// Streaming probe for the side-by-side load benchmark.
//
//   sse_probe upstream --port-file F [--events N] [--interval-us U] [--drip-ms D]
//       A fake chat-completions upstream answering every POST with server-sent
//       events. Each event carries its send time (CLOCK_MONOTONIC, ns) as "t".
//       A request whose body names the model "bench-hold" gets a slow drip (one
//       event at once, then one every D ms until the peer goes away); any other
//       gets N events U microseconds apart, a usage event and "data: [DONE]".
//   sse_probe latency --target HOST:PORT [--path P] [--requests R] [--header "K: V"]...
//       Sends R streaming requests one after the other and prints the delay
//       between each event's send time and its arrival (p50/p90/p99/max, us).
//   sse_probe hold --target HOST:PORT [--path P] --streams N [--hold-secs T]
//       Opens N streams, prints "ready K" once K of them have their first event,
//       keeps them open for T seconds, then prints a summary line.
//
// Both sides use the same monotonic clock, so run them on one machine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// The seconds are widened to 64 bits before the multiplication, which would overflow a 32-bit type
// after about two seconds.
std::int64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Reports the current errno, so call it straight after the failing call. Status 2 keeps setup
// errors apart from status 1, with which the client modes report a completed run with bad results.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sse_probe: %s: %s\n", what.c_str(), errno ? std::strerror(errno) : "failed");
  std::exit(2);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Without this, Nagle's algorithm could hold a small event back until earlier data is
// acknowledged, and that wait would show up as delay.
void set_nodelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// HTTP header names ignore case, so both parsers search a lowered copy. The cast matters because
// std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct Options {
  std::string mode;
  std::string port_file;
  std::string target = "127.0.0.1:8080";
  std::string path = "/v1/chat/completions";
  std::vector<std::string> headers;
  int events = 200;
  int interval_us = 1000;
  int drip_ms = 1000;
  int requests = 10;
  int streams = 1000;
  int hold_secs = 5;
};

Options parse_options(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sse_probe upstream|latency|hold [options]\n");
    std::exit(2);
  }
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string_view a = argv[i];
    // Each option takes a value, so an option in last place is an error. The check must come
    // before argv[++i] reads the value; after that step the option's name is argv[i - 1].
    if (i + 1 >= argc) {
      std::fprintf(stderr, "sse_probe: option %s needs a value\n", argv[i]);
      std::exit(2);
    }
    const char* v = argv[++i];
    if (a == "--port-file") o.port_file = v;
    else if (a == "--target") o.target = v;
    else if (a == "--path") o.path = v;
    else if (a == "--header") o.headers.emplace_back(v);
    else if (a == "--events") o.events = std::atoi(v);
    else if (a == "--interval-us") o.interval_us = std::atoi(v);
    else if (a == "--drip-ms") o.drip_ms = std::atoi(v);
    else if (a == "--requests") o.requests = std::atoi(v);
    else if (a == "--streams") o.streams = std::atoi(v);
    else if (a == "--hold-secs") o.hold_secs = std::atoi(v);
    else {
      std::fprintf(stderr, "sse_probe: unknown option %s\n", argv[i - 1]);
      std::exit(2);
    }
  }
  return o;
}

// ---------------------------------------------------------------------------
// Fake upstream.

std::string chunk(std::string_view payload) {
  // Frames the payload as one HTTP chunk: size in hex, CRLF, data, CRLF. The 14 bytes of "data:
  // [DONE]\n\n" get the size line "e". The payload must not be empty, as a chunk of size 0 ends
  // the body.
  char size[32];
  int n = std::snprintf(size, sizeof size, "%zx\r\n", payload.size());
  std::string out(size, static_cast<std::size_t>(n));
  out.append(payload);
  out.append("\r\n");
  return out;
}

// The clock is read while the event is formatted, so time spent in the send queue counts as delay.
// "t" stands last because run_latency searches for it from the end of the line.
std::string stamped_event(int index, const char* content) {
  char buf[512];
  int n = std::snprintf(buf, sizeof buf,
                        "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\","
                        "\"created\":1700000000,\"model\":\"bench-model\",\"choices\":[{\"index\":0,"
                        "\"delta\":{\"content\":\"%s%d \"},\"finish_reason\":null}],\"t\":%lld}\n\n",
                        content, index, static_cast<long long>(now_ns()));
  return chunk(std::string_view(buf, static_cast<std::size_t>(n)));
}

// One thread serves all connections from an epoll loop. A connection goes from Headers to Body to
// Streaming and, after its last event, back to Headers for the next request. Reading only starts a
// stream; its events are sent from the due_ queue. The options are held by reference and must
// outlive the object.
class Upstream {
 public:
  explicit Upstream(const Options& o) : opt_(o) {}

  void run() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) die("socket");
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port. getsockname then reads the number back, which works
    // only after bind.
    addr.sin_port = 0;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
    if (listen(listen_fd_, 4096) < 0) die("listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // accept_all() calls accept until it fails; on a blocking socket its last call would hang the
    // whole loop.
    set_nonblocking(listen_fd_);

    const std::string port = std::to_string(ntohs(addr.sin_port));
    // The port is published only after listen(), so a client that reads it can connect at once.
    if (!opt_.port_file.empty()) {
      // Written to a temporary name first so a reader never sees a partial port.
      const std::string tmp = opt_.port_file + ".tmp";
      FILE* f = std::fopen(tmp.c_str(), "w");
      if (!f) die("port file");
      std::fprintf(f, "%s\n", port.c_str());
      std::fclose(f);
      std::rename(tmp.c_str(), opt_.port_file.c_str());
    }
    std::printf("listening 127.0.0.1:%s\n", port.c_str());
    std::fflush(stdout);

    epoll_fd_ = epoll_create1(0);
    add(listen_fd_, EPOLLIN);
    std::vector<epoll_event> ready(256);
    for (;;) {
      int timeout_ms = -1;
      if (!due_.empty()) {
        std::int64_t wait = due_.top().at - now_ns();
        // Rounds up to whole milliseconds: 300,000 ns becomes 1. Rounding down would give 0 and
        // spin until the event is due. Events may go out slightly late, but each is stamped when
        // it is sent.
        timeout_ms = wait <= 0 ? 0 : static_cast<int>((wait + 999'999) / 1'000'000);
      }
      int n = epoll_wait(epoll_fd_, ready.data(), static_cast<int>(ready.size()), timeout_ms);
      if (n < 0 && errno != EINTR) die("epoll_wait");
      for (int i = 0; i < n; ++i) {
        int fd = ready[i].data.fd;
        if (fd == listen_fd_) {
          accept_all();
          continue;
        }
        auto it = conns_.find(fd);
        if (it == conns_.end()) continue;
        if (ready[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) on_readable(*it->second);
        // on_readable() may have closed the connection and destroyed its Conn, so the old iterator
        // cannot be used and the lookup is repeated.
        it = conns_.find(fd);
        if (it != conns_.end() && (ready[i].events & EPOLLOUT)) flush(*it->second);
      }
      fire_due_events();
    }
  }

 private:
  enum class State { Headers, Body, Streaming };

  struct Conn {
    int fd = -1;
    // The kernel reuses descriptor numbers. This number is never reused, so it tells a new
    // connection from an old one with the same fd.
    std::uint64_t generation = 0;
    State state = State::Headers;
    std::string in;
    // Bytes the socket has not yet accepted. While it is not empty, EPOLLOUT is registered and
    // flush() does the writing.
    std::string out;
    std::size_t body_needed = 0;
    bool chunked_body = false;
    bool hold = false;
    int sent = 0;
  };

  // Refers to its connection by fd and generation, not by pointer, so an entry may outlive the
  // connection and is dropped when it comes due.
  struct Due {
    std::int64_t at;
    int fd;
    std::uint64_t generation;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void add(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }

  void modify(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev);
  }

  void accept_all() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK);
      if (fd < 0) return;
      set_nodelay(fd);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->generation = ++generation_;
      add(fd, EPOLLIN);
      conns_[fd] = std::move(c);
    }
  }

  // The fd is copied first because the erase destroys c. Callers must not touch c afterwards.
  // Entries left in due_ need no cleanup, since their generation no longer matches.
  void close_conn(Conn& c) {
    int fd = c.fd;
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    conns_.erase(fd);  // destroys c
  }

  // Reads until the socket is empty. During a stream the bytes are dropped and reading serves to
  // notice that the peer has gone. EINTR passes both tests below and simply tries again.
  void on_readable(Conn& c) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(c.fd, buf, sizeof buf);
      if (n > 0) {
        if (c.state != State::Streaming) c.in.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_conn(c);
        return;
      }
      if (errno == EAGAIN) break;
    }
    if (c.state != State::Streaming) parse_request(c);
  }

  // May be called with any part of a request: it returns until enough has arrived, and the state
  // records that the headers are done, so they are not parsed twice.
  void parse_request(Conn& c) {
    if (c.state == State::Headers) {
      std::size_t end = c.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = lower(std::string_view(c.in).substr(0, end));
      c.in.erase(0, end + 4);
      c.body_needed = 0;
      c.chunked_body = head.find("transfer-encoding: chunked") != std::string::npos;
      if (auto p = head.find("content-length:"); p != std::string::npos) {
        // 15 is the length of "content-length:"; strtoull skips the space after it.
        c.body_needed = std::strtoull(head.c_str() + p + 15, nullptr, 10);
      }
      // A client that sends this header may hold its body back until the interim answer arrives.
      // If send() fails, c is already destroyed, hence the return before the state is set.
      if (head.find("expect: 100-continue") != std::string::npos &&
          !send(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
        return;
      }
      c.state = State::Body;
    }
    std::size_t body_end = 0;
    if (c.chunked_body) {
      std::size_t p = c.in.find("0\r\n\r\n");
      if (p == std::string::npos || (p != 0 && c.in.compare(p - 2, 2, "\r\n") != 0)) return;
      // 5 is the length of the end marker "0\r\n\r\n". The chunks are not decoded, as the body is
      // only searched for a name.
      body_end = p + 5;
    } else {
      if (c.in.size() < c.body_needed) return;
      body_end = c.body_needed;
    }
    // The search stops at body_end, so bytes of a following request cannot decide this one. What
    // is left after the erase is the start of that request.
    c.hold = std::string_view(c.in).substr(0, body_end).find("bench-hold") != std::string_view::npos;
    c.in.erase(0, body_end);
    c.state = State::Streaming;
    c.sent = 0;
    if (!send(c,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
              "Transfer-Encoding: chunked\r\n\r\n")) {
      return;
    }
    // The first event is due at once, but it goes out through fire_due_events() like the others.
    due_.push({now_ns(), c.fd, c.generation});
  }

  void fire_due_events() {
    while (!due_.empty() && due_.top().at <= now_ns()) {
      Due d = due_.top();
      due_.pop();
      auto it = conns_.find(d.fd);
      // Drops entries of closed connections. If fd 9 was closed and given to a new peer, the entry
      // still carries the old generation and does not send into the new stream.
      if (it == conns_.end() || it->second->generation != d.generation) continue;
      Conn& c = *it->second;
      if (c.state != State::Streaming) continue;
      if (c.hold) {
        // The next drip counts from now, so a late one is not caught up. As below, an event is
        // queued only if send() kept the connection.
        if (send(c, stamped_event(c.sent++, "drip"))) due_.push({now_ns() + std::int64_t{opt_.drip_ms} * 1'000'000, d.fd, d.generation});
        continue;
      }
      if (c.sent < opt_.events) {
        // Counts from the planned time and not from now, so lateness does not add up: with 1000
        // us, events are due at 1, 2 and 3 ms even if the first goes out at 1.4 ms.
        if (send(c, stamped_event(c.sent++, "tok"))) due_.push({d.at + std::int64_t{opt_.interval_us} * 1000, d.fd, d.generation});
        continue;
      }
      std::string tail = chunk(
          "data: {\"id\":\"chatcmpl-bench\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,"
          "\"model\":\"bench-model\",\"choices\":[],\"usage\":{\"prompt_tokens\":12,"
          "\"completion_tokens\":" + std::to_string(opt_.events) + ",\"total_tokens\":" +
          std::to_string(opt_.events + 12) + "}}\n\n");
      tail += chunk("data: [DONE]\n\n");
      tail += "0\r\n\r\n";
      // Set before parse_request() runs, which would otherwise not look for new headers. Nothing
      // is pushed to due_ here; the next request does that.
      c.state = State::Headers;
      // A keep-alive peer may already have sent its next request.
      if (send(c, tail) && !c.in.empty()) parse_request(c);
    }
  }

  // Returns false when the connection failed and was closed (c is gone).
  bool send(Conn& c, std::string_view data) {
    // Older bytes are still waiting, so new ones must queue behind them; writing directly would
    // break their order.
    if (!c.out.empty()) {
      c.out.append(data);
      return true;
    }
    while (!data.empty()) {
      ssize_t n = write(c.fd, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        // Keeps the unsent rest and asks for EPOLLOUT. The result is true because the bytes are
        // queued and the connection lives on.
        c.out.assign(data);
        modify(c.fd, EPOLLIN | EPOLLOUT);
        return true;
      }
      close_conn(c);
      return false;
    }
    return true;
  }

  void flush(Conn& c) {
    while (!c.out.empty()) {
      ssize_t n = write(c.fd, c.out.data(), c.out.size());
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      close_conn(c);
      return;
    }
    // With nothing left to write, EPOLLOUT must go: epoll is level-triggered here, and a writable
    // socket would wake the loop without end.
    modify(c.fd, EPOLLIN);
  }

  const Options& opt_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::uint64_t generation_ = 0;
  std::unordered_map<int, std::unique_ptr<Conn>> conns_;
  // std::greater<> uses Due::operator>, which puts the earliest time on top; the default order
  // would put the latest there.
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
};

// ---------------------------------------------------------------------------
// Clients.

int connect_to(const std::string& target) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos) die("target must be HOST:PORT");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(target.c_str() + colon + 1)));
  if (inet_pton(AF_INET, target.substr(0, colon).c_str(), &addr.sin_addr) != 1) die("target address");
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect " + target);
  set_nodelay(fd);
  return fd;
}

// The model name selects the behaviour of the fake upstream: "bench-hold" asks for the slow drip,
// other names for the finite stream. The body is built first because Content-Length needs its
// size.
std::string build_request(const Options& o, const char* model) {
  std::string body = std::string("{\"model\":\"") + model +
                     "\",\"messages\":[{\"role\":\"user\",\"content\":\"Stream a long answer, please.\"}],"
                     "\"stream\":true}";
  std::string req = "POST " + o.path + " HTTP/1.1\r\nHost: " + o.target +
                    "\r\nContent-Type: application/json\r\nAuthorization: Bearer sk-bench\r\n"
                    "Accept: text/event-stream\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  for (const auto& h : o.headers) req += h + "\r\n";
  req += "\r\n" + body;
  return req;
}

// Needs a blocking socket: on a non-blocking one, a full send buffer would count as an error and
// end the program.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("write");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Incremental HTTP/1.1 response reader: headers, then the body decoded from
// chunked, length-delimited or close-delimited framing, handed on in pieces.
class ResponseReader {
 public:
  // Feeds raw bytes; returns decoded body bytes available so far.
  std::string feed(std::string_view raw) {
    // A read can end inside the headers, a size line or a chunk, so whatever cannot be decoded yet
    // stays in buf_ for the next call.
    buf_.append(raw);
    std::string body;
    if (!headers_done_) {
      auto end = buf_.find("\r\n\r\n");
      if (end == std::string::npos) return body;
      std::string head = lower(std::string_view(buf_).substr(0, end));
      // In "http/1.1 200 ok" the first space is at index 8, so the number is read from index 9.
      status_ = std::atoi(head.c_str() + head.find(' ') + 1);
      chunked_ = head.find("transfer-encoding: chunked") != std::string::npos;
      buf_.erase(0, end + 4);
      headers_done_ = true;
    }
    if (!chunked_) {
      // Without chunks everything is body. finished_ stays false here, so the caller must find the
      // end by other means.
      body.swap(buf_);
      return body;
    }
    for (;;) {
      if (chunk_left_ == 0) {
        auto eol = buf_.find("\r\n");
        if (eol == std::string::npos) break;
        if (eol == 0) {  // CRLF after a chunk's data
          buf_.erase(0, 2);
          continue;
        }
        std::size_t size = 0;
        // The size is hexadecimal: "1a" means 26 bytes. from_chars stops at the first other
        // character, so a chunk extension after ";" is ignored.
        std::from_chars(buf_.data(), buf_.data() + eol, size, 16);
        buf_.erase(0, eol + 2);
        if (size == 0) {
          finished_ = true;
          break;
        }
        chunk_left_ = size;
      }
      // A chunk may arrive in parts: with 300 bytes left and 120 buffered, 120 are handed on and
      // 180 remain for later calls.
      std::size_t take = std::min(chunk_left_, buf_.size());
      if (take == 0) break;
      body.append(buf_, 0, take);
      buf_.erase(0, take);
      chunk_left_ -= take;
    }
    return body;
  }
  bool headers_done() const { return headers_done_; }
  int status() const { return status_; }
  bool finished() const { return finished_; }

 private:
  std::string buf_;
  bool headers_done_ = false;
  bool chunked_ = false;
  bool finished_ = false;
  int status_ = 0;
  std::size_t chunk_left_ = 0;
};

// Takes the value at the nearest rank. With 11 values, p = 90 gives 0.9 * 10 + 0.5 = 9.5, cut to
// index 9, the tenth smallest; p = 100 gives the maximum. nth_element reorders v but keeps its
// values, so repeated calls in any order agree.
double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

int run_latency(const Options& o) {
  std::vector<double> delays_us;
  int bad_status = 0;
  int incomplete = 0;
  const std::string request = build_request(o, "bench-latency");
  for (int r = 0; r < o.requests; ++r) {
    int fd = connect_to(o.target);
    write_all(fd, request);
    ResponseReader reader;
    std::string lines;
    bool done = false;
    const std::int64_t deadline = now_ns() + 30'000'000'000LL;
    char buf[65536];
    while (!done) {
      pollfd p{fd, POLLIN, 0};
      int left_ms = static_cast<int>((deadline - now_ns()) / 1'000'000);
      // The time left is tested first because poll() takes a negative timeout as "wait forever".
      if (left_ms <= 0 || poll(&p, 1, left_ms) <= 0) break;
      ssize_t n = read(fd, buf, sizeof buf);
      // Taken before any parsing, so that decoding does not count as delay. Events that arrive in
      // one read share this time.
      const std::int64_t arrived = now_ns();
      if (n <= 0) break;
      lines += reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
      std::size_t start = 0;
      for (std::size_t eol; (eol = lines.find('\n', start)) != std::string::npos; start = eol + 1) {
        std::string_view line(lines.data() + start, eol - start);
        if (line.substr(0, 6) != "data: ") continue;
        if (line == "data: [DONE]") {
          done = true;
          continue;
        }
        // 4 is the length of "\"t\":". The usage event carries no stamp and is skipped here.
        auto t = line.rfind("\"t\":");
        if (t == std::string_view::npos) continue;
        long long sent = 0;
        std::from_chars(line.data() + t + 4, line.data() + line.size(), sent);
        delays_us.push_back(static_cast<double>(arrived - sent) / 1000.0);
      }
      // Removes the finished lines and keeps a partial last one, which the next read completes.
      lines.erase(0, start);
    }
    // The status stays 0 when no complete headers arrived, so such a request counts as bad and as
    // incomplete.
    if (reader.status() != 200) ++bad_status;
    if (!done) ++incomplete;
    close(fd);
  }
  const std::size_t events = delays_us.size();
  double mean = 0;
  for (double d : delays_us) mean += d;
  if (events) mean /= static_cast<double>(events);
  std::printf("RESULT events=%zu requests=%d bad_status=%d incomplete=%d mean_us=%.1f p50_us=%.1f "
              "p90_us=%.1f p99_us=%.1f max_us=%.1f\n",
              events, o.requests, bad_status, incomplete, mean, percentile(delays_us, 50),
              percentile(delays_us, 90), percentile(delays_us, 99), percentile(delays_us, 100));
  return bad_status || incomplete ? 1 : 0;
}

int run_hold(const Options& o) {
  const std::string request = build_request(o, "bench-hold");
  int ep = epoll_create1(0);
  struct Stream {
    ResponseReader reader;
    bool first_event = false;
    bool open = true;
  };
  std::map<int, Stream> streams;
  int opened = 0;
  int with_event = 0;
  const std::int64_t open_deadline = now_ns() + 60'000'000'000LL;
  std::vector<epoll_event> ready(512);
  char buf[65536];

  // Waits for one batch of ready sockets and drains each of them. It is used both while opening
  // and while holding, so drips are always read and closed streams noticed.
  auto pump = [&](int timeout_ms) {
    int n = epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      int fd = ready[i].data.fd;
      Stream& s = streams[fd];
      for (;;) {
        ssize_t got = read(fd, buf, sizeof buf);
        if (got > 0) {
          std::string body = s.reader.feed(std::string_view(buf, static_cast<std::size_t>(got)));
          if (!s.first_event && body.find("data: ") != std::string::npos) {
            s.first_event = true;
            ++with_event;
          }
          continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          s.open = false;
          // A closed socket stays readable, so leaving it registered would wake epoll again and
          // again. The fd itself is closed only at the end of the run, which keeps its number from
          // being reused as a key in `streams`.
          epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        }
        break;
      }
    }
  };

  // Open in batches so no listener backlog overflows.
  while (opened < o.streams && now_ns() < open_deadline) {
    // For 250 streams the batches are 100, 100 and 50. The next one starts when at most 20 open
    // streams still lack their first event, or when the deadline has passed.
    int batch = std::min(100, o.streams - opened);
    for (int i = 0; i < batch; ++i) {
      int fd = connect_to(o.target);
      write_all(fd, request);
      // Only now, since connect_to() and write_all() rely on a blocking socket, while pump() reads
      // until EAGAIN.
      set_nonblocking(fd);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
      // Creates the entry, so that a stream that never receives anything is still counted and
      // closed at the end.
      streams[fd];
      ++opened;
    }
    while (with_event < opened - 20 && now_ns() < open_deadline) pump(100);
  }
  while (with_event < opened && now_ns() < open_deadline) pump(100);
  std::printf("ready %d\n", with_event);
  std::fflush(stdout);

  // The hold starts after the "ready" line. Pumping in steps of 100 ms can stretch it by about
  // that much.
  const std::int64_t hold_end = now_ns() + std::int64_t{o.hold_secs} * 1'000'000'000;
  while (now_ns() < hold_end) pump(100);
  int alive = 0;
  for (auto& [fd, s] : streams) alive += s.open ? 1 : 0;
  std::printf("RESULT streams=%d ready=%d alive_at_end=%d\n", opened, with_event, alive);
  for (auto& [fd, s] : streams) close(fd);
  // Succeeds only if each requested stream was opened, got an event and was still open at the end.
  return with_event == o.streams && alive == o.streams ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any output. Line buffering lets a process reading through a pipe see each
  // line as soon as it is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Options o = parse_options(argc, argv);
  if (o.mode == "upstream") {
    // run() loops until the process is stopped or die() ends it.
    Upstream(o).run();
    return 0;
  }
  if (o.mode == "latency") return run_latency(o);
  if (o.mode == "hold") return run_hold(o);
  std::fprintf(stderr, "sse_probe: unknown mode %s\n", o.mode.c_str());
  return 2;
}
