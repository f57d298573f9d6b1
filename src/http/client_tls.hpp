// TLS for outbound connections: the verifying context, per-connection set-up
// (server name, host check) and the text of a failed handshake.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <string>

#include "error/result.hpp"

namespace kestrane::http {

// A client context that verifies peers against the system's trust store
// (SSL_CERT_FILE and SSL_CERT_DIR override its places) and, when given, the
// certificates of a PEM bundle. Fails with a reason when the bundle cannot be read.
Result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_context(const std::string& ca_file);

// Names the server (SNI) and requires the certificate to match the host.
bool prepare_tls(SSL* ssl, const std::string& host);

// Why a handshake failed: the certificate problem when verification failed
// ("certificate verify failed: ..."), the TLS library's reason otherwise.
std::string tls_failure_text(SSL* ssl, const boost::system::error_code& ec);

}  // namespace kestrane::http
