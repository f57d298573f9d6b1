// Reading an HTTP/1.1 request: the parser that fills the Request handed to
// the handler, and the time limits on a kept-alive connection's wait for its
// next request and on a request body. Internal to h1_session.cpp.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>

#include "http/moving_deadline.hpp"
#include "http/session.hpp"

namespace kestrane::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// Reads a request straight into the Request handed to the handler: header
// names lower-cased as they come, the body appended as it comes, each piece
// taken from the listener's body budget first. Framing, limits and keep-alive
// are the base parser's.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(BodyBudget* budget) : reservation_(budget) { request_.headers.reserve(16); }

  Request& request() { return request_; }
  bhttp::verb method() const { return method_; }
  int version() const { return version_; }
  // The body did not fit the budget; parsing stopped there.
  bool over_budget() const { return over_budget_; }
  // The body's bytes no longer count against the budget.
  void release_body() { reservation_.release(); }

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_str, beast::string_view target, int version,
                       boost::system::error_code&) override {
    method_ = method;
    version_ = version;
    request_.method.assign(method_str.data(), method_str.size());
    request_.target = origin_form({target.data(), target.size()});
    request_.path = path_of(request_.target);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    request_.headers.push_back({ascii_lowercase({name.data(), name.size()}), std::string(value.data(), value.size())});
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::system::error_code&) override {
    // The declared length is only a claim: room for the first bytes, the
    // rest grows as it comes.
    if (length) request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReadChunk * 4)));
  }
  std::size_t on_body_impl(beast::string_view body, boost::system::error_code& ec) override {
    return append(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, boost::system::error_code& ec) override {
    return append(body, ec);
  }
  std::size_t append(beast::string_view body, boost::system::error_code& ec) {
    if (!reservation_.take(body.size())) {
      over_budget_ = true;
      ec = asio::error::no_buffer_space;
      return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  BodyReservation reservation_;
  Request request_;
  bhttp::verb method_ = bhttp::verb::unknown;
  int version_ = 11;
  bool over_budget_ = false;
};

using Clock = std::chrono::steady_clock;

// The time limit on a kept-alive connection waiting for its next request;
// the socket is closed at the deadline.
class IdleDeadline {
 public:
  IdleDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, &socket)) {}
  IdleDeadline(const IdleDeadline&) = delete;
  IdleDeadline& operator=(const IdleDeadline&) = delete;
  ~IdleDeadline() {
    state_->socket = nullptr;
    state_->deadline.cancel();
  }

  void set(Clock::time_point at) { state_->deadline.move_to(at, Wait{state_}); }
  void clear() { state_->deadline.clear(); }

 private:
  struct State {
    State(const asio::any_io_executor& executor, tcp::socket* s) : deadline(executor), socket(s) {}
    MovingDeadline deadline;
    tcp::socket* socket;
  };

  struct Wait {
    std::shared_ptr<State> state;
    void operator()(asio::steady_timer& timer) const {
      timer.async_wait([state = state](boost::system::error_code ec) {
        if (ec || !state->socket) return;  // re-armed, or the session ended
        if (!state->deadline.struck(Wait{state})) return;
        boost::system::error_code ignored;
        state->socket->close(ignored);
      });
    }
  };

  std::shared_ptr<State> state_;
};

// The time limit on a request body: the pending read is cancelled at the
// deadline, and the session answers 408.
class BodyDeadline {
 public:
  BodyDeadline(const asio::any_io_executor& executor, tcp::socket& socket)
      : state_(std::make_shared<State>(executor, &socket)) {}
  BodyDeadline(const BodyDeadline&) = delete;
  BodyDeadline& operator=(const BodyDeadline&) = delete;
  ~BodyDeadline() { disarm(); }

  void arm(Clock::time_point at) {
    state_->armed = true;
    state_->fired = false;
    const std::uint64_t round = ++state_->round;
    state_->timer.expires_at(at);
    state_->timer.async_wait([state = state_, round](boost::system::error_code ec) {
      // Disarmed, or a run that struck as its read completed, seen late.
      if (ec || !state->armed || state->round != round) return;
      state->fired = true;
      boost::system::error_code ignored;
      state->socket->cancel(ignored);
    });
  }
  // True when the deadline struck.
  bool disarm() {
    const bool fired = state_->fired;
    state_->armed = false;
    state_->fired = false;
    state_->timer.cancel();
    return fired;
  }

 private:
  struct State {
    State(const asio::any_io_executor& executor, tcp::socket* s) : timer(executor), socket(s) {}
    asio::steady_timer timer;
    tcp::socket* socket;
    bool armed = false;
    bool fired = false;
    std::uint64_t round = 0;  // which arm() a run belongs to
  };
  std::shared_ptr<State> state_;
};

}  // namespace kestrane::http::detail
