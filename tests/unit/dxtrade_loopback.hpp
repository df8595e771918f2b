// A scriptable loopback peer for the DXtrade transport tests: a raw TCP listener on
// 127.0.0.1 that hands each connection's first request, byte for byte, to a test callback,
// which answers with raw bytes (HTTP) or takes over the socket (WebSocket frames).
// One connection at a time; the callback must finish in bounded time. TlsLoopbackServer does
// the same behind TLS, with a certificate for 127.0.0.1 from a throw-away CA.
#pragma once

#include <velk/sim/dx_tls.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velk::testing {

// LoopbackServer hands one of these to its handler and keeps a copy for requests(). raw_head ends
// with the CRLF of the last header line but leaves out the blank line that closes the head, so a
// test can compare the bytes as they arrived.
struct RawRequest {
  std::string raw_head;  // request line and headers, as received
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  // Names match without regard to case, as HTTP requires, and the first match wins; repeats are
  // visible only in headers. The sizes are compared first because strncasecmp over name.size()
  // characters would otherwise accept a mere prefix.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (n.size() == name.size() && strncasecmp(n.data(), name.data(), n.size()) == 0) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// Hang-ups and errors also make poll return a positive count, so this gives true and the caller's
// next recv or accept meets the condition itself. A timeout and a failed poll both give false.
inline bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) > 0;
}

// send may take only part of the bytes, so the loop drops what went out and tries again with the
// rest. MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
// SIGPIPE; the remaining bytes are then dropped without a report.
inline void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads exactly n bytes or gives up after timeout_ms without progress.
inline std::optional<std::string> read_exact(int fd, std::size_t n, int timeout_ms = 5000) {
  std::string out;
  while (out.size() < n) {
    if (!wait_readable(fd, timeout_ms)) return std::nullopt;
    char buf[4096];
    // Never asks for more than is missing, so the bytes of the next frame stay in the socket. For
    // n = 5000 the first call asks for 4096 and, if it gets them all, the second for 904.
    const ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

// Reads one request through `read_some(buffer, n)`, which returns the bytes read or <= 0.
template <class ReadSome>
std::optional<RawRequest> read_request_with(ReadSome&& read_some) {
  std::string data;
  std::size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Bounds a head whose blank line never comes.
    if (data.size() > 65536) return std::nullopt;
    char c;
    if (read_some(&c, 1) != 1) return std::nullopt;  // byte-wise: never read past the head
    data.push_back(c);
  }
  RawRequest req;
  // The + 2 keeps the last header line's CRLF, so the loop below can cut every line the same way.
  // For "GET / HTTP/1.1\r\nA: b\r\n\r\n" head_end is 20 and raw_head holds 22 bytes.
  req.raw_head = data.substr(0, head_end + 2);
  // rest and line are views into req.raw_head, which must not change while they are in use; the
  // parsed fields are copied out as strings.
  std::string_view rest(req.raw_head);
  auto line_end = rest.find("\r\n");
  std::string_view line = rest.substr(0, line_end);
  // In "GET /x HTTP/1.1" sp1 is 3 and sp2 is 6, so the target starts at 4 and is 6 - 3 - 1 = 2
  // bytes long. The version is kept only in raw_head.
  const auto sp1 = line.find(' ');
  const auto sp2 = line.find(' ', sp1 + 1);
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  rest.remove_prefix(line_end + 2);
  while (!rest.empty()) {
    line_end = rest.find("\r\n");
    line = rest.substr(0, line_end);
    rest.remove_prefix(line_end + 2);
    const auto colon = line.find(':');
    // Only leading spaces are removed; trailing blanks stay in the value as the client sent them.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  // Content-Length alone decides whether a body is read. A chunked body is not decoded and stays
  // unread.
  if (auto len = req.header("Content-Length"); len && std::stoul(*len) > 0) {
    const std::size_t n = std::stoul(*len);
    while (req.body.size() < n) {
      char buf[4096];
      // Limited to the rest of the body, so data sent right behind the request is left for the
      // handler.
      const long got = read_some(buf, std::min(sizeof buf, n - req.body.size()));
      if (got <= 0) return std::nullopt;
      req.body.append(buf, static_cast<std::size_t>(got));
    }
  }
  return req;
}

// The timeout covers each wait for data, not the whole request, so a slow but steady client may
// take longer in all.
inline std::optional<RawRequest> read_request(int fd, int timeout_ms = 5000) {
  return read_request_with([&](char* buf, std::size_t n) -> long {
    if (!wait_readable(fd, timeout_ms)) return -1;
    return ::recv(fd, buf, n, 0);
  });
}

// A complete HTTP/1.1 answer that closes the connection afterwards.
inline std::string http_answer(int status, std::string_view body,
                               const std::vector<std::string>& extra_headers = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  // An entry is a whole "Name: value" line without its CRLF, which is added here.
  for (const auto& h : extra_headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

// Server side of the WebSocket upgrade.
inline std::string ws_accept_answer(const RawRequest& req) {
  // RFC 6455 has the server hash the client's key as the base64 text it sent, not decoded,
  // followed by this fixed GUID. The client works out the same value and compares.
  const std::string key =
      req.header("Sec-WebSocket-Key").value_or("") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
  // The 20-byte digest becomes 28 base64 characters plus the NUL that EVP_EncodeBlock appends,
  // which is where the string built below ends.
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Accept: " +
         std::string(reinterpret_cast<char*>(encoded)) + "\r\n\r\n";
}

// An unmasked server frame.
inline std::string ws_frame(unsigned char opcode, std::string_view payload, bool fin = true) {
  std::string out;
  // The top bit marks the last fragment and the low four bits are the opcode: a complete text
  // frame starts with 0x81, an unfinished one with 0x01.
  out.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const auto n = payload.size();
  // Up to 125 the length fits in the second byte; 126 and 127 there announce a 2-byte or 8-byte
  // length, high byte first. A payload of 300 gives 126, 1, 44. The mask bit stays 0, as servers
  // send unmasked.
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    out.push_back(126);
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  out += payload;
  return out;
}

// The payload is already unmasked. The FIN bit is not kept, so fragments arrive as separate
// frames, with opcode 0 on the continuations.
struct ClientFrame {
  unsigned char opcode;
  std::string payload;
};

// Reads one masked client frame.
inline std::optional<ClientFrame> read_client_frame(int fd, int timeout_ms = 5000) {
  auto head = read_exact(fd, 2, timeout_ms);
  if (!head) return std::nullopt;
  const auto b0 = static_cast<unsigned char>((*head)[0]);
  const auto b1 = static_cast<unsigned char>((*head)[1]);
  std::uint64_t len = b1 & 0x7F;
  if (len >= 126) {
    auto ext = read_exact(fd, len == 126 ? 2 : 8, timeout_ms);
    if (!ext) return std::nullopt;
    len = 0;
    // The cast matters where char is signed: a byte of 0x80 or more would otherwise set all the
    // higher bits of len. Bytes 1 and 44 give 1 * 256 + 44 = 300.
    for (char c : *ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  std::string mask = "\0\0\0\0";
  if (b1 & 0x80) {
    auto m = read_exact(fd, 4, timeout_ms);
    if (!m) return std::nullopt;
    mask = *m;
  }
  auto payload = read_exact(fd, len, timeout_ms);
  if (!payload) return std::nullopt;
  for (std::size_t i = 0; i < payload->size(); ++i) (*payload)[i] ^= mask[i % 4];
  return ClientFrame{static_cast<unsigned char>(b0 & 0x0F), std::move(*payload)};
}

// A listening socket on 127.0.0.1 at a port the system chose, written to `port`.
inline int listen_on_loopback(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zeroing the address leaves the port at 0, which asks the kernel for a free one; getsockname
  // reads the choice back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  // The caller owns the descriptor and must close it.
  return fd;
}

// The accept loop and the handler run on thread_, while the test uses the public methods from its
// own thread. requests_ is shared under mutex_; port_ and listen_fd_ are set before the thread
// starts and stay fixed while it runs.
class LoopbackServer {
 public:
  // Called once per connection with its first request; the connection closes afterwards.
  using Handler = std::function<void(const RawRequest&, int fd)>;

  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // Must come before the thread, which polls listen_fd_. Clients may connect as soon as the
    // constructor returns, because the kernel queues them until accept.
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~LoopbackServer() {
    // The flag, the join and the close must keep this order, or run could poll a closed
    // descriptor. The join also waits for a handler still at work.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void run() {
    while (!stop_) {
      // The short wait sets how soon an idle loop notices stop_, about 20 ms.
      if (!wait_readable(listen_fd_, 20)) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Turns off Nagle's algorithm, so small writes by the handler go out at once instead of
      // waiting for earlier ones to be acknowledged.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      if (auto req = read_request(fd)) {
        {
          // Recorded before the handler answers, so a client that has its answer already finds the
          // request in requests(). The lock ends before the handler runs, which may therefore
          // block or call requests() itself.
          std::lock_guard lock(mutex_);
          requests_.push_back(*req);
        }
        handler_(*req, fd);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// A TLS peer on 127.0.0.1: each connection's handshake is done (with a certificate for
// 127.0.0.1 and localhost), then the connection goes to the handler, one at a time. Clients
// trust it through the CA file ca_file(), for SSL_CERT_FILE.
class TlsLoopbackServer {
 public:
  using Handler = std::function<void(SSL* ssl, int fd)>;

  explicit TlsLoopbackServer(Handler handler) : handler_(std::move(handler)) {
    // OpenSSL writes to the socket with write(): a client that left must not kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    auto material = sim::generate_dx_tls();
    // Leaves port_ at 0 and no thread running; ready() is then false, and the destructor's checks
    // skip whatever was not created.
    if (!material) return;
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* chain =
        BIO_new_mem_buf(material->cert_pem.data(), static_cast<int>(material->cert_pem.size()));
    bool first = true;
    while (X509* cert = PEM_read_bio_X509(chain, nullptr, nullptr, nullptr)) {
      // The first certificate is the server's own and the others form its chain. The context takes
      // its own reference to the first, so the local one is freed.
      if (first) {
        SSL_CTX_use_certificate(ctx_, cert);
        X509_free(cert);
        first = false;
      } else {
        SSL_CTX_add_extra_chain_cert(ctx_, cert);  // takes it over
      }
    }
    // The loop ends when no further certificate can be read, which leaves an error in this
    // thread's OpenSSL queue; a later call could mistake it for its own.
    ERR_clear_error();
    BIO_free(chain);
    BIO* key_bio =
        BIO_new_mem_buf(material->key_pem.data(), static_cast<int>(material->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    SSL_CTX_use_PrivateKey(ctx_, key);
    EVP_PKEY_free(key);
    BIO_free(key_bio);
    // The process id and the object's address keep servers that exist at the same time from
    // sharing a file.
    ca_file_ = "/tmp/velk-tls-peer-" + std::to_string(::getpid()) + "-" +
               std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".pem";
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // client can be pointed at it.
    std::ofstream(ca_file_) << material->ca_pem;

    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this] { run(); });
  }
  ~TlsLoopbackServer() {
    stop_ = true;
    // Joining a thread that was never started would throw. The context is freed only after the
    // join, since run uses it for each connection.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (!ca_file_.empty()) ::unlink(ca_file_.c_str());
  }
  TlsLoopbackServer(const TlsLoopbackServer&) = delete;
  TlsLoopbackServer& operator=(const TlsLoopbackServer&) = delete;

  bool ready() const { return port_ != 0; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      if (!wait_readable(listen_fd_, 20)) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // Counted before the handshake, so clients that reject the certificate are included.
      ++connections_;
      timeval bound{5, 0};  // a stuck client cannot hold the peer for ever
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        handler_(ssl, fd);
        SSL_shutdown(ssl);
      }
      // SSL_set_fd leaves the descriptor with its caller, so freeing ssl does not close fd and the
      // close below is still needed.
      SSL_free(ssl);
      ERR_clear_error();
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  std::string ca_file_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The time limit here is the socket's own, set in TlsLoopbackServer::run; when it expires SSL_read
// returns a value below 1 and the read ends in nullopt.
inline std::optional<RawRequest> read_request(SSL* ssl) {
  return read_request_with(
      [ssl](char* buf, std::size_t n) -> long { return SSL_read(ssl, buf, static_cast<int>(n)); });
}

// Each piece goes out as its own TLS record.
inline void write_records(SSL* ssl, const std::vector<std::string>& pieces) {
  // Holds for pieces of up to 16384 bytes, the most a TLS record carries; a longer one is split
  // over several.
  for (const auto& piece : pieces) SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
}

}  // namespace velk::testing
