// The TLS client settings of one DXtrade session: the peer's certificate is verified
// against the system trust store, or SSL_CERT_FILE / SSL_CERT_DIR when set. The store is
// read once per context, however many connections the requests and the push channel open.
// Only the OpenSSL types are named here; Beast stays in the .cpp files.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}
struct ssl_st;

namespace velk::dxtrade {

// Shared by the HTTP client and the push channel of a session. Thread-safe: connections on
// several threads may be set up from one context at once (OpenSSL locks what they share).
class TlsContext {
 public:
  TlsContext();
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // The context with peer verification on; the first call reads the trust store, so a
  // session that only speaks plain http never does.
  boost::asio::ssl::context& native();

 private:
  std::once_flag loaded_;
  std::unique_ptr<boost::asio::ssl::context> context_;
};

// Makes the connection `ssl` (made from a TlsContext) accept only a certificate for
// `host`: an address check for an IP literal, otherwise SNI and a host-name check.
// False when OpenSSL could not take the name.
bool expect_peer(ssl_st* ssl, const std::string& host);

}  // namespace velk::dxtrade
