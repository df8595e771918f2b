// HTTP/1.1 client on Beast. Each connection owns an io_context that the calling thread
// drives until the operation completes or its deadline passes (the pattern ws.cpp uses),
// so every phase has a bound and a timed-out connection is simply closed. Idle keep-alive
// connections wait in a small pool for the next request to the same origin, from any
// thread. The request head is written here rather than by Beast's serializer, which puts
// a space after every colon: the browser header sets send an empty header as "Name:".
// Redirects are followed here, by follow_redirect()'s rules.
#include "dxtrade/http.hpp"

#include "dxtrade/content_coding.hpp"
#include "dxtrade/drive.hpp"
#include "dxtrade/url.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <poll.h>

namespace velk::dxtrade::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::size_t kMaxIdleConnections = 4;
// Room for many Set-Cookie lines; Beast's default is 8 KiB.
constexpr std::uint32_t kMaxHeaderBytes = 100 * 1024;
constexpr std::size_t kReadPieceBytes = 64 * 1024;
// What a request without its own Accept-Encoding offers: every coding decoded here.
constexpr std::string_view kDefaultAcceptEncoding = "deflate, gzip, br, zstd";
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

Error timeout_error(long total_ms) {
  return Error::http(fmt::format("no complete answer within {} ms", total_ms));
}

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get:
      return "GET";
    case Method::Post:
      return "POST";
    case Method::Put:
      return "PUT";
    case Method::Delete:
      return "DELETE";
  }
  return "GET";
}

// The body a request sends: POST and PUT always (an empty one as "Content-Length: 0"),
// DELETE when it has one, GET never.
std::optional<std::string_view> body_sent(const Request& request) {
  static const std::string kEmpty;
  switch (request.method) {
    case Method::Get:
      return std::nullopt;
    case Method::Delete:
      if (!request.body) return std::nullopt;
      return *request.body;
    case Method::Post:
    case Method::Put:
      break;
  }
  return request.body ? std::string_view(*request.body) : std::string_view(kEmpty);
}

// Request line, Host, User-Agent, Accept and Accept-Encoding unless the request brings its
// own, the request's headers in order, and Content-Length for a body.
Result<std::string> request_head(const Target& target, const Request& request,
                                 std::optional<std::string_view> body) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\n", method_name(request.method), target.resource);
  auto add = [&head](std::string_view name, std::string_view value) {
    head += name;
    head += value.empty() ? ":" : ": ";
    head += value;
    head += "\r\n";
  };
  const Headers& given = request.headers;
  if (!has_header(given, "Host")) add("Host", target.host_header);
  if (!has_header(given, "User-Agent")) add("User-Agent", kUserAgent);
  if (!has_header(given, "Accept")) add("Accept", "*/*");
  if (!has_header(given, "Accept-Encoding")) add("Accept-Encoding", kDefaultAcceptEncoding);
  for (const auto& [name, value] : given) {
    // A line break would start a header of the value's choosing.
    if (name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      return Error::http(fmt::format("header {:.40} has a line break in it", name));
    }
    add(name, value);
  }
  if (body) add("Content-Length", std::to_string(body->size()));
  head += "\r\n";
  return head;
}

struct Outcome {
  error_code ec;
  bool done = false;
  bool timed_out = false;
};

// What became of one exchange besides its answer.
struct ExchangeNotes {
  // A kept connection had been closed by the peer before a byte of the request went out
  // (or, for a GET, before any answer), so the request may go out again on another.
  bool stale = false;
  bool keep = false;     // the connection can serve another request
  bool written = false;  // the whole request went out
};

// One exchange's answer, and where it redirects to.
struct Exchange {
  Response response;
  // Set for a redirect status with a Location header: the absolute target, or empty when
  // the Location cannot be resolved.
  std::optional<std::string> location;
};

}  // namespace

// One connection to one origin. Used by one thread at a time: the one that checked it out.
class Connection {
 public:
  explicit Connection(Origin origin) : origin_(std::move(origin)) {}
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const Origin& origin() const { return origin_; }
  void mark_reused() { reused_ = true; }

  // Resolves, connects and for https completes the TLS handshake, within the connect bound
  // and the request's `deadline`.
  Reach open(const Target& target, const std::shared_ptr<TlsContext>& tls, const Options& options,
             Clock::time_point deadline);

  // Sends one request and reads its answer.
  Result<Exchange> exchange(const Target& target, const Request& request, const Options& options,
                            Clock::time_point deadline, ExchangeNotes& notes);

  // Whether a connection between requests can take the next one: open, and nothing, not
  // even its end, has arrived; bytes already read into Beast's buffer or the TLS layer
  // (decrypted or not) count too, since the next read would take them as its answer.
  bool nothing_pending() {
    if (!socket_ || !socket_->is_open() || buffer_.size() != 0) return false;
    if (secure_) {
      SSL* ssl = secure_->native_handle();
      if (SSL_has_pending(ssl) != 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) != 0) return false;
    }
    pollfd p{socket_->native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  }

 private:
  template <class Stream>
  Result<Exchange> exchange_on(Stream& stream, const Target& target, const Request& request,
                               const Options& options, Clock::time_point deadline,
                               ExchangeNotes& notes);

  // Starts an operation with a handler that records its outcome, and drives it. On
  // timeout the socket is closed and the cancelled handler run, so no handler outlives
  // the caller's frame.
  template <class Start>
  Outcome await(Start&& start, Clock::time_point deadline) {
    Outcome out;
    start([&out](error_code ec, auto&&...) {
      out.ec = ec;
      out.done = true;
    });
    if (!drive(ioc_, out.done, deadline)) {
      out.timed_out = true;
      close();
      ioc_.restart();
      while (!out.done && ioc_.run_one() > 0) {
      }
    }
    return out;
  }

  void close() {
    error_code ignored;
    if (socket_) socket_->close(ignored);
  }

  Origin origin_;
  // Declared first so that it outlives the sockets that use it.
  asio::io_context ioc_{1};
  std::shared_ptr<TlsContext> tls_;  // the OpenSSL context `secure_` was made from
  tcp::socket* socket_ = nullptr;    // the TCP layer of whichever stream is in use
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> secure_;
  beast::flat_buffer buffer_;  // bytes read past the previous answer
  std::vector<char> piece_;    // where the body is read into before decoding
  bool reused_ = false;
};

Reach Connection::open(const Target& target, const std::shared_ptr<TlsContext>& tls,
                       const Options& options, Clock::time_point deadline) {
  const std::string port = std::to_string(target.origin.port);
  const auto by =
      std::min(Clock::now() + std::chrono::milliseconds(options.connect_timeout_ms), deadline);
  auto too_slow = [&]() -> Reach {
    if (Clock::now() >= deadline) {
      return {Reach::Failure::Connect, timeout_error(options.total_timeout_ms).detail()};
    }
    return {Reach::Failure::Connect, fmt::format("No connection to {} port {} within {} ms",
                                                 target.address, port, options.connect_timeout_ms)};
  };

  // The handler may outlive this call when name resolution overruns its bound, so what it
  // writes is shared with it rather than kept on this frame.
  struct Resolved {
    error_code ec;
    tcp::resolver::results_type endpoints;
    bool done = false;
  };
  auto resolved = std::make_shared<Resolved>();
  tcp::resolver resolver(ioc_);
  resolver.async_resolve(target.address, port,
                         [resolved](error_code ec, tcp::resolver::results_type endpoints) {
                           resolved->ec = ec;
                           resolved->endpoints = std::move(endpoints);
                           resolved->done = true;
                         });
  if (!drive(ioc_, resolved->done, by)) {
    resolver.cancel();
    return too_slow();
  }
  if (resolved->ec) {
    return {Reach::Failure::Resolve,
            fmt::format("Could not resolve host {}: {}", target.address, resolved->ec.message())};
  }

  plain_.emplace(ioc_);
  socket_ = &*plain_;
  const Outcome connected = await(
      [&](auto handler) { asio::async_connect(*plain_, resolved->endpoints, std::move(handler)); },
      by);
  if (connected.timed_out) return too_slow();
  if (connected.ec) {
    return {Reach::Failure::Connect, fmt::format("Failed to connect to {} port {}: {}",
                                                 target.address, port, connected.ec.message())};
  }
  error_code ignored;
  plain_->set_option(tcp::no_delay(true), ignored);
  if (target.origin.scheme != "https") return {};

  tls_ = tls;
  secure_.emplace(std::move(*plain_), tls_->native());
  plain_.reset();
  socket_ = &secure_->next_layer();
  SSL* ssl = secure_->native_handle();
  if (!expect_peer(ssl, target.address) ||
      SSL_set_alpn_protos(ssl, kAlpnHttp11, sizeof kAlpnHttp11) != 0) {
    return {Reach::Failure::Tls, fmt::format("TLS set-up for {} failed", target.address)};
  }
  const Outcome shaken = await(
      [&](auto handler) {
        secure_->async_handshake(asio::ssl::stream_base::client, std::move(handler));
      },
      by);
  if (shaken.timed_out) return too_slow();
  if (shaken.ec) {
    // A refused certificate is the common case; OpenSSL says which check failed.
    const long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      return {Reach::Failure::Tls, fmt::format("SSL certificate of {} rejected: {}", target.address,
                                               X509_verify_cert_error_string(verdict))};
    }
    return {Reach::Failure::Tls,
            fmt::format("TLS handshake with {} failed: {}", target.address, shaken.ec.message())};
  }
  return {};
}

Result<Exchange> Connection::exchange(const Target& target, const Request& request,
                                      const Options& options, Clock::time_point deadline,
                                      ExchangeNotes& notes) {
  if (secure_) return exchange_on(*secure_, target, request, options, deadline, notes);
  return exchange_on(*plain_, target, request, options, deadline, notes);
}

template <class Stream>
Result<Exchange> Connection::exchange_on(Stream& stream, const Target& target,
                                         const Request& request, const Options& options,
                                         Clock::time_point deadline, ExchangeNotes& notes) {
  notes = {};
  const auto body = body_sent(request);
  auto head = request_head(target, request, body);
  if (!head) return std::move(head).error();
  // A connection the peer closed while it sat idle fails at once and without an answer.
  const auto hung_up = [this](const error_code& ec) {
    return reused_ && (ec == asio::error::eof || ec == asio::error::connection_reset ||
                       ec == asio::error::broken_pipe || ec == bhttp::error::end_of_stream ||
                       ec == asio::ssl::error::stream_truncated);
  };
  const auto failed = [&](const Outcome& got, std::string_view doing) -> Error {
    if (got.timed_out) return timeout_error(options.total_timeout_ms);
    if (got.ec == bhttp::error::body_limit) {
      return check_body_size(std::uint64_t{options.max_body_bytes} + 1, 0, options.max_body_bytes)
          .error();
    }
    if (got.ec == bhttp::error::header_limit) {
      return Error::http(fmt::format("answer headers from {} larger than {} bytes", target.address,
                                     kMaxHeaderBytes));
    }
    if (got.ec == bhttp::error::end_of_stream) {
      return Error::http(fmt::format("{} closed the connection without an answer", target.address));
    }
    if (got.ec == bhttp::error::partial_message) {
      return Error::http(
          fmt::format("{} closed the connection in the middle of its answer", target.address));
    }
    return Error::http(fmt::format("{} {}: {}", doing, target.address, got.ec.message()));
  };

  const std::array<asio::const_buffer, 2> out = {asio::buffer(*head),
                                                 asio::buffer(body.value_or(std::string_view()))};
  // Over TLS this counts only whole records handed to the socket: a partial one cannot be
  // read by the peer.
  std::size_t went_out = 0;
  const Outcome sent = await(
      [&](auto handler) {
        asio::async_write(
            stream, out,
            [&went_out, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
              went_out = n;
              handler(ec);
            });
      },
      deadline);
  // Sent again only when the peer cannot have seen any of it.
  if (!sent.timed_out && sent.ec && hung_up(sent.ec) && went_out == 0) notes.stale = true;
  if (sent.timed_out || sent.ec) return failed(sent, "error sending the request to");
  notes.written = true;

  // Interim answers (100 Continue and the like) come before the real one.
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  for (;;) {
    parser.emplace();
    parser->body_limit(options.max_body_bytes);
    parser->header_limit(kMaxHeaderBytes);
    const Outcome got = await(
        [&](auto handler) {
          bhttp::async_read_header(stream, buffer_, *parser, std::move(handler));
        },
        deadline);
    // Only a GET may go out again: the peer may have acted on an order before it hung up.
    if (!got.timed_out && got.ec && hung_up(got.ec) && !parser->got_some() &&
        request.method == Method::Get) {
      notes.stale = true;
    }
    if (got.timed_out || got.ec) return failed(got, "error reading the answer from");
    const unsigned status = parser->get().result_int();
    if (status < 100 || status >= 200 || status == 101) break;
  }

  Exchange answer;
  Response& response = answer.response;
  const auto& fields = parser->get();
  response.status = static_cast<long>(fields.result_int());
  response.url = target.url;
  std::string codings;
  for (const auto& field : fields) {
    if (field.name() == bhttp::field::set_cookie) {
      response.set_cookies.emplace_back(field.value());
    } else if (field.name() == bhttp::field::content_encoding) {
      if (!codings.empty()) codings += ", ";
      codings += field.value();
    }
  }
  // Checked before any of the body is read.
  auto decoder = BodyDecoder::make(codings, options.max_body_bytes);
  if (!decoder) return std::move(decoder).error();
  if (is_redirect_status(response.status)) {
    if (const auto location = fields.find(bhttp::field::location); location != fields.end()) {
      answer.location = resolve_location(target.url, location->value());
    }
  }

  piece_.resize(kReadPieceBytes);
  while (!parser->is_done()) {
    auto& reader = parser->get().body();
    reader.data = piece_.data();
    reader.size = piece_.size();
    Outcome got = await(
        [&](auto handler) { bhttp::async_read(stream, buffer_, *parser, std::move(handler)); },
        deadline);
    const std::size_t n = piece_.size() - parser->get().body().size;
    if (n > 0) {
      if (auto kept = decoder->feed({piece_.data(), n}, response.body); !kept) {
        return std::move(kept).error();
      }
    }
    if (got.ec == bhttp::error::need_buffer) got.ec = {};
    // A body that runs to the end of the connection may end without TLS's closing message.
    if (got.ec == asio::ssl::error::stream_truncated && parser->need_eof()) {
      parser->put_eof(got.ec);
    }
    if (got.timed_out || got.ec) return failed(got, "error reading the answer from");
  }
  notes.keep = parser->get().keep_alive() && !parser->need_eof();
  return answer;
}

Error status_error(const Response& response) {
  return Error::http_status(response.status, response.url, response.body);
}

Client::Client(Options options, std::shared_ptr<TlsContext> tls)
    : options_(options), tls_(tls ? std::move(tls) : std::make_shared<TlsContext>()) {}
Client::~Client() = default;

std::unique_ptr<Connection> Client::checkout(const Origin& origin) {
  std::lock_guard lock(pool_mutex_);
  // Newest first: the one least likely to have timed out at the server.
  for (auto it = pool_.rbegin(); it != pool_.rend(); ++it) {
    if ((*it)->origin() == origin) {
      auto connection = std::move(*it);
      pool_.erase(std::next(it).base());
      return connection;
    }
  }
  return nullptr;
}

void Client::give_back(std::unique_ptr<Connection> connection) {
  // Anything that came after the answer is nobody's: the connection is closed instead.
  if (!connection->nothing_pending()) return;
  connection->mark_reused();
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() >= kMaxIdleConnections) pool_.erase(pool_.begin());
  pool_.push_back(std::move(connection));
}

Reach Client::reach(const std::string& url) {
  const auto target = parse_target(url);
  if (!target) return {Reach::Failure::Other, fmt::format("not an http or https URL: {}", url)};
  Connection connection(target->origin);
  return connection.open(*target, tls_, options_,
                         Clock::now() + std::chrono::milliseconds(options_.total_timeout_ms));
}

Result<Response> Client::send(const Request& request, Unanswered unanswered) {
  // One bound for the request and all its redirect hops.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.total_timeout_ms);
  const auto first_origin = origin_of(request.url);

  // One request and its answer on a kept connection to its origin, or a new one.
  auto exchange_once = [&](const Request& hop) -> Result<Exchange> {
    const auto target = parse_target(hop.url);
    if (!target) return Error::http(fmt::format("not an http or https URL: {}", hop.url));
    for (;;) {
      if (Clock::now() >= deadline) return timeout_error(options_.total_timeout_ms);
      std::unique_ptr<Connection> connection;
      while ((connection = checkout(target->origin)) && !connection->nothing_pending()) {
      }
      const bool kept = connection != nullptr;
      if (!connection) {
        connection = std::make_unique<Connection>(target->origin);
        const Reach reached = connection->open(*target, tls_, options_, deadline);
        if (reached.failure != Reach::Failure::None) return Error::http(reached.reason);
      }
      ExchangeNotes notes;
      auto answer = connection->exchange(*target, hop, options_, deadline, notes);
      // The peer closed a kept connection just as it was used: once more on a new one when
      // the request cannot have been acted on (none of it went out) or is a GET.
      if (!answer && notes.stale && kept) continue;
      if (!answer && notes.written && unanswered == Unanswered::Unknown) {
        return Error::outcome_unknown(answer.error().detail());
      }
      if (answer && notes.keep) give_back(std::move(connection));
      return answer;
    }
  };

  Request next;  // a redirect hop's request
  const Request* current = &request;
  for (long followed = 0;; ++followed) {
    auto answer = exchange_once(*current);
    if (!answer) return std::move(answer).error();
    if (!answer->location) return std::move(answer->response);
    const Response& response = answer->response;
    const std::string& target = *answer->location;
    const auto hop = target.empty()
                         ? std::nullopt
                         : follow_redirect(current->method, response.status, response.url, target);
    if (!hop) return status_error(response);
    if (followed >= options_.max_redirects) {
      return Error::http(fmt::format("Maximum ({}) redirects followed", options_.max_redirects));
    }
    const bool same_origin = first_origin && origin_of(target) == first_origin;
    Request hop_request{hop->method, target,
                        hop_headers(current->headers, same_origin, hop->keep_body),
                        hop->keep_body ? current->body : std::nullopt};
    next = std::move(hop_request);
    current = &next;
  }
}

std::string encode_query_value(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    const bool unreserved = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                            (b >= '0' && b <= '9') || b == '-' || b == '.' || b == '_' || b == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0x0F]);
    }
  }
  return out;
}

}  // namespace velk::dxtrade::http
