// Verifying TLS client set-up on OpenSSL.
#include "http/client_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include <cstdlib>
#include <map>
#include <mutex>

namespace kestrane::http {

namespace asio = boost::asio;

namespace {

Result<std::shared_ptr<asio::ssl::context>, std::string> new_tls_context(const std::string& ca_file) {
  auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                           asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                           asio::ssl::context::no_tlsv1_1,
                       ec);
  // The system store; OpenSSL reads SSL_CERT_FILE and SSL_CERT_DIR here.
  context->set_default_verify_paths(ec);
  if (!ca_file.empty()) {
    context->load_verify_file(ca_file, ec);
    if (ec) return std::string("cannot load CA bundle " + ca_file + ": " + ec.message());
  }
  context->set_verify_mode(asio::ssl::verify_peer, ec);
  SSL_CTX_set_session_cache_mode(context->native_handle(), SSL_SESS_CACHE_CLIENT);
  return context;
}

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

Result<std::shared_ptr<asio::ssl::context>, std::string> make_tls_context(const std::string& ca_file) {
  // Loading the system store takes a good part of start-up, and every client
  // of the process trusts the same authorities: clients made while one
  // context is alive share it, as long as the same files are named.
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<asio::ssl::context>> contexts;
  const std::string key = ca_file + '\n' + environment("SSL_CERT_FILE") + '\n' + environment("SSL_CERT_DIR");
  std::lock_guard lock(mutex);
  if (auto shared = contexts[key].lock()) return shared;
  auto made = new_tls_context(ca_file);
  if (made.ok()) contexts[key] = made.value();
  return made;
}

bool prepare_tls(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) return false;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1;
}

std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  if (ec.category() == asio::error::get_ssl_category()) {
    const auto code = static_cast<unsigned long>(ec.value());
    if (const char* reason = ERR_reason_error_string(code)) return reason;
  }
  return ec.message();
}

}  // namespace kestrane::http
