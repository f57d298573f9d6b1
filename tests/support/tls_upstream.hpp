// TLS test fixtures on 127.0.0.1: a throw-away certificate authority and a
// server certificate made with the openssl program, a TLS upstream answering
// every POST with a JSON body over keep-alive, and a forward proxy that opens
// CONNECT tunnels and records what it was asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrane::testing {

// Files of a fresh CA and of a certificate it signed for 127.0.0.1, in a temporary folder.
struct TestCertificates {
  std::string dir;
  std::string ca_file;       // the CA certificate (PEM)
  std::string cert_file;     // the server certificate followed by the CA certificate
  std::string key_file;
  bool ok = false;

  static TestCertificates make();
  ~TestCertificates();
};

class TlsUpstream {
 public:
  TlsUpstream(const std::string& cert_file, const std::string& key_file, std::string body = R"({"tls":true})");
  ~TlsUpstream();
  void start();
  void stop();
  std::uint16_t port() const;
  std::string url(const std::string& path = "/") const;  // https://127.0.0.1:PORT/path
  // https://upstream.test:PORT/path: a name the certificate holds, for a
  // client that reaches it through ConnectProxy.
  std::string named_url(const std::string& path = "/") const;
  std::size_t requests() const;
  std::size_t handshakes() const;   // completed TLS handshakes
  std::size_t resumed() const;      // of which resumed a session

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class ConnectProxy {
 public:
  ConnectProxy();
  ~ConnectProxy();
  void start();
  void stop();
  std::uint16_t port() const;
  std::string url() const;  // http://127.0.0.1:PORT; tunnels to any host name go to 127.0.0.1
  std::vector<std::string> requests() const;  // request lines received

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrane::testing
