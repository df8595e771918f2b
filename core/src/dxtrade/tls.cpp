// One OpenSSL client context per session, its trust store read on first use.
#include "dxtrade/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace velk::dxtrade {

TlsContext::TlsContext()
    : context_(std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client)) {
  context_->set_verify_mode(boost::asio::ssl::verify_peer);
}

TlsContext::~TlsContext() = default;

boost::asio::ssl::context& TlsContext::native() {
  std::call_once(loaded_, [this] {
    // OpenSSL honours SSL_CERT_FILE / SSL_CERT_DIR here. A store that cannot be read leaves
    // no trusted authority, and every handshake then names the certificate it refused.
    boost::system::error_code ignored;
    context_->set_default_verify_paths(ignored);
  });
  return *context_;
}

bool expect_peer(ssl_st* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

}  // namespace velk::dxtrade
