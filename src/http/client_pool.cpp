// The outbound client's keep-alive pool.
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>

#include "http/client_connection.hpp"

namespace kestrane::http {

namespace {

// Idle connections kept per target; more are closed when they come back.
constexpr std::size_t kMaxIdlePerKey = 256;

// An idle connection is usable when the peer has neither closed it nor sent
// anything unasked. Bytes waiting on a TLS connection may be session tickets.
bool still_usable(Connection& c) {
  if (c.begin != c.end) return false;
  char byte;
  const ssize_t n = ::recv(c.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return false;
  if (n > 0) return static_cast<bool>(c.tls);
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// A connection that has been reused before and came back moments ago is taken
// without that look at its socket (a system call per request). A server closes
// an idle connection after its keep-alive time, seconds at the least; a close
// it decides on at another moment (a reload) may as well be on its way while
// the look is taken, for as long as a packet takes to a remote API. One that
// closes after every reply without saying so is never reused, so it is always
// looked at.
constexpr auto kJustBack = std::chrono::milliseconds(10);

bool just_back(const Connection& c, std::chrono::steady_clock::time_point now) {
  return c.served >= 2 && c.begin == c.end && now - c.pooled_at < kJustBack;
}

}  // namespace

ConnectionPool::~ConnectionPool() {
  for (auto& [key, list] : idle_)
    for (auto& c : list) c->close();
  for (auto& [key, session] : sessions_) SSL_SESSION_free(session);
}

std::shared_ptr<Connection> ConnectionPool::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = idle_.find(key);
  if (it == idle_.end()) return nullptr;
  auto& list = it->second;
  const auto now = std::chrono::steady_clock::now();
  while (!list.empty()) {
    std::shared_ptr<Connection> c = std::move(list.back());
    list.pop_back();
    c->idle.clear();  // its timer, if pending, finds it in use
    if (just_back(*c, now) || still_usable(*c)) return c;
    c->close();
  }
  return nullptr;
}

void ConnectionPool::put(std::shared_ptr<Connection> connection) {
  std::lock_guard lock(mutex_);
  auto& list = idle_[connection->key];
  if (list.size() >= kMaxIdlePerKey) {
    connection->close();
    return;
  }
  connection->release_buffer();
  connection->pooled_at = std::chrono::steady_clock::now();
  connection->idle.move_to(connection->pooled_at + idle_close_,
                           [&](asio::steady_timer& timer) { wait_idle(connection, timer); });
  list.push_back(std::move(connection));
}

// Called with the mutex held.
void ConnectionPool::wait_idle(const std::shared_ptr<Connection>& connection, asio::steady_timer& timer) {
  timer.async_wait(
      [weak_pool = weak_from_this(), weak = std::weak_ptr<Connection>(connection)](boost::system::error_code ec) {
        if (ec) return;  // re-armed, or the connection is gone
        auto pool = weak_pool.lock();
        auto c = weak.lock();
        if (pool && c) pool->on_idle_timer(c);
      });
}

void ConnectionPool::on_idle_timer(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (!connection->idle.struck([&](asio::steady_timer& timer) { wait_idle(connection, timer); })) return;
  auto it = idle_.find(connection->key);
  if (it == idle_.end()) return;
  auto& list = it->second;
  for (auto i = list.begin(); i != list.end(); ++i) {
    if (*i != connection) continue;
    connection->close();
    list.erase(i);
    break;
  }
}

void ConnectionPool::keep_session(const std::string& key, SSL_SESSION* session) {
  std::lock_guard lock(mutex_);
  auto& slot = sessions_[key];
  if (slot) SSL_SESSION_free(slot);
  slot = session;
}

SSL_SESSION* ConnectionPool::session(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end() || !it->second) return nullptr;
  SSL_SESSION_up_ref(it->second);
  return it->second;
}

}  // namespace kestrane::http
