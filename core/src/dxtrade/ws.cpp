// WebSocket transport on Beast. Reads must time out without closing the stream or losing
// bytes: socket receive timeouts do nothing under Asio and Beast's own timeouts close the
// stream. So each connection owns an io_context, keeps at most one async_read pending and
// drives it until a deadline; a read that times out stays pending and the next call resumes
// it, so a message split across the timeout arrives whole.
#include "dxtrade/ws.hpp"

#include "dxtrade/drive.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <optional>
#include <variant>

namespace velk::dxtrade::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// How long a closing handshake may take before the connection is simply dropped.
constexpr std::chrono::milliseconds kCloseWait{2'000};

Error open_error(std::string_view what) {
  return Error::websocket(fmt::format("Failed to build WS request: {}", what));
}

struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string authority;  // as written, used for the Host header
  std::string target;     // path and query, at least "/"

  // Scheme family, host and port: what decides whether the cookie may go along.
  bool same_origin(const Url& other) const {
    return tls == other.tls && host == other.host && port == other.port;
  }
};

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  const auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  if (scheme == "wss" || scheme == "https") {
    url.tls = true;
  } else if (scheme != "ws" && scheme != "http") {
    return std::nullopt;
  }
  std::string_view rest = text.substr(sep + 3);
  const auto slash = rest.find_first_of("/?");
  url.authority = std::string(rest.substr(0, slash));
  url.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (!url.target.empty() && url.target.front() == '?') url.target.insert(0, "/");
  std::string_view auth = url.authority;
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view port;
  if (!auth.empty() && auth.front() == '[') {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(auth.substr(1, close - 1));
    if (close + 1 < auth.size() && auth[close + 1] == ':') port = auth.substr(close + 2);
  } else {
    const auto colon = auth.rfind(':');
    url.host = std::string(auth.substr(0, colon));
    if (colon != std::string_view::npos) port = auth.substr(colon + 1);
  }
  if (url.host.empty()) return std::nullopt;
  url.port = port.empty() ? (url.tls ? "443" : "80") : std::string(port);
  return url;
}

// Resolves a Location against the URL that answered with it.
std::optional<Url> resolve_location(const Url& from, std::string_view location) {
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  if (location.empty() || location.front() != '/') return std::nullopt;
  if (location.size() > 1 && location[1] == '/') {  // scheme-relative
    return parse_url(std::string(from.tls ? "wss:" : "ws:") + std::string(location));
  }
  Url url = from;
  url.target = std::string(location);
  return url;
}

// The header list of the upgrade request, replacing what Beast would send. Beast checks the
// answer against the key it generated, so the key value must be kept as it is.
// Without a cookie (another origin after a redirect) the Cookie line is left out.
auto make_decorator(std::string host, std::optional<std::string> cookie, std::string origin) {
  return [host = std::move(host), cookie = std::move(cookie),
          origin = std::move(origin)](websocket::request_type& req) {
    const std::string key(req[http::field::sec_websocket_key]);
    req.clear();
    req.insert(http::field::host, host);
    if (cookie) req.insert(http::field::cookie, *cookie);
    req.insert(http::field::origin, origin);
    req.insert(http::field::connection, "Upgrade");
    req.insert(http::field::upgrade, "websocket");
    req.insert(http::field::sec_websocket_version, "13");
    req.insert(http::field::sec_websocket_key, key);
  };
}

}  // namespace

struct Socket::Impl {
  virtual ~Impl() = default;
  virtual ReadResult read(Clock::time_point limit) = 0;
  virtual void close() = 0;
  std::chrono::milliseconds read_timeout{15'000};
};

namespace {

using PlainStream = websocket::stream<tcp::socket>;
using TlsStream = websocket::stream<asio::ssl::stream<tcp::socket>>;

template <class Stream>
class Connection final : public Socket::Impl {
 public:
  // The io_context and TLS context must outlive the stream, so they are held here.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::shared_ptr<TlsContext> tls;
  std::unique_ptr<Stream> ws;

  ~Connection() override {
    boost::system::error_code ec;
    if (ws) beast::get_lowest_layer(*ws).close(ec);
    // Let a pending read finish as aborted while the state its handler touches still exists.
    ioc->restart();
    ioc->poll();
  }

  ReadResult read(Clock::time_point limit) override {
    if (closed_) return {ReadStatus::Error, {}};
    if (!read_pending_) {
      buffer_.clear();
      read_done_ = false;
      read_pending_ = true;
      ws->async_read(buffer_, [this](boost::system::error_code ec, std::size_t) {
        read_done_ = true;
        read_ec_ = ec;
      });
    }
    if (!drive(*ioc, read_done_, std::min(Clock::now() + read_timeout, limit))) {
      return {ReadStatus::Timeout, {}};
    }
    read_pending_ = false;
    if (read_ec_ == websocket::error::closed) return {ReadStatus::Closed, {}};
    if (read_ec_) return {ReadStatus::Error, read_ec_.message()};
    if (!ws->got_text()) return {ReadStatus::Other, {}};
    return {ReadStatus::Text, beast::buffers_to_string(buffer_.data())};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    bool close_done = false;
    ws->async_close(websocket::close_code::none,
                    [&close_done](boost::system::error_code) { close_done = true; });
    const auto deadline = Clock::now() + kCloseWait;
    drive(*ioc, close_done, deadline);
    if (read_pending_) drive(*ioc, read_done_, deadline);
    boost::system::error_code ec;
    beast::get_lowest_layer(*ws).close(ec);
    // Run what the cancellation queued, so no handler outlives this call.
    ioc->restart();
    ioc->poll();
  }

 private:
  beast::flat_buffer buffer_;
  bool read_pending_ = false;
  bool read_done_ = false;
  bool closed_ = false;
  boost::system::error_code read_ec_;
};

// One connection attempt to `url`. On a declined upgrade, `redirect` receives the Location
// of a 3xx answer.
template <class Stream>
Result<std::unique_ptr<Socket::Impl>> connect_once(const Url& url,
                                                   const std::optional<std::string>& cookie,
                                                   std::string_view origin,
                                                   const std::shared_ptr<TlsContext>& tls,
                                                   Clock::time_point deadline,
                                                   std::optional<std::string>& redirect) {
  // What the handlers below write to. Declared before the connection, whose destructor runs
  // the handlers still pending when an early return leaves: they must find these alive.
  boost::system::error_code ec;
  tcp::resolver::results_type endpoints;
  bool resolved = false;
  bool connected = false;
  bool shaken = false;
  bool upgraded = false;
  websocket::response_type answer;

  auto conn = std::make_unique<Connection<Stream>>();
  auto& ioc = *conn->ioc;

  tcp::resolver resolver(ioc);
  resolver.async_resolve(url.host, url.port,
                         [&](boost::system::error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           resolved = true;
                         });
  if (!drive(ioc, resolved, deadline)) return open_error("timed out resolving the host");
  if (ec) return open_error(ec.message());

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    conn->tls = tls;
    conn->ws = std::make_unique<Stream>(ioc, conn->tls->native());
    // Without the name to check, any certificate the trust store vouches for would pass.
    if (!expect_peer(conn->ws->next_layer().native_handle(), url.host)) {
      return open_error(fmt::format("TLS set-up for {} failed", url.host));
    }
  } else {
    conn->ws = std::make_unique<Stream>(ioc);
  }
  auto& ws = *conn->ws;
  auto& socket = beast::get_lowest_layer(ws);

  asio::async_connect(socket, endpoints, [&](boost::system::error_code e, const tcp::endpoint&) {
    ec = e;
    connected = true;
  });
  if (!drive(ioc, connected, deadline)) return open_error("timed out connecting");
  if (ec) return open_error(ec.message());
  socket.set_option(tcp::no_delay(true), ec);

  if constexpr (std::is_same_v<Stream, TlsStream>) {
    ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                    [&](boost::system::error_code e) {
                                      ec = e;
                                      shaken = true;
                                    });
    if (!drive(ioc, shaken, deadline)) return open_error("timed out in the TLS handshake");
    if (ec) return open_error(ec.message());
  }

  ws.set_option(websocket::stream_base::decorator(
      make_decorator(url.authority, cookie, std::string(origin))));
  ws.async_handshake(answer, url.authority, url.target, [&](boost::system::error_code e) {
    ec = e;
    upgraded = true;
  });
  if (!drive(ioc, upgraded, deadline)) return open_error("timed out waiting for the upgrade");
  if (ec) {
    const unsigned status = answer.result_int();
    if (ec == websocket::error::upgrade_declined && status >= 300 && status < 400 &&
        answer.count(http::field::location) > 0) {
      redirect = std::string(answer[http::field::location]);
    }
    // The status says why (401 not logged in, 503 unavailable, ...).
    if (ec == websocket::error::upgrade_declined && status != 0) {
      return open_error(fmt::format("{} (HTTP {})", ec.message(), status));
    }
    return open_error(ec.message());
  }
  return std::unique_ptr<Socket::Impl>(std::move(conn));
}

}  // namespace

Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::~Socket() = default;
ReadResult Socket::read() { return impl_->read(Clock::time_point::max()); }
ReadResult Socket::read_until(Clock::time_point limit) { return impl_->read(limit); }
void Socket::set_read_timeout(std::chrono::milliseconds timeout) { impl_->read_timeout = timeout; }
void Socket::close() { impl_->close(); }

Result<std::unique_ptr<Socket>> open(std::string_view url_text, std::string_view cookie,
                                     std::string_view origin, const OpenOptions& options) {
  auto first = parse_url(url_text);
  if (!first) return open_error(fmt::format("unsupported URL {}", url_text));
  const auto deadline = Clock::now() + options.open_timeout;
  const auto tls = options.tls ? options.tls : std::make_shared<TlsContext>();
  Url url = *first;
  for (int hop = 0;; ++hop) {
    // A cookie set for the platform never goes to another origin.
    std::optional<std::string> hop_cookie;
    if (url.same_origin(*first)) hop_cookie = std::string(cookie);
    std::optional<std::string> location;
    auto impl = url.tls
                    ? connect_once<TlsStream>(url, hop_cookie, origin, tls, deadline, location)
                    : connect_once<PlainStream>(url, hop_cookie, origin, tls, deadline, location);
    if (impl) return std::make_unique<Socket>(std::move(*impl));
    if (!location) return std::move(impl).error();
    if (hop >= options.max_redirects) return open_error("too many redirects");
    auto next = resolve_location(url, *location);
    if (!next) return open_error(fmt::format("bad redirect location {}", *location));
    // The cookie and everything pushed would then travel in the clear.
    if (url.tls && !next->tls) {
      return open_error(fmt::format("refused a redirect from wss to {}",
                                    location->substr(0, location->find("://"))));
    }
    url = std::move(*next);
  }
}

std::string push_url(std::string_view base_url) {
  std::string base(base_url);
  auto replace_all = [&base](std::string_view from, std::string_view to) {
    for (auto at = base.find(from); at != std::string::npos; at = base.find(from, at + to.size())) {
      base.replace(at, from.size(), to);
    }
  };
  replace_all("https://", "wss://");
  replace_all("http://", "ws://");
  return fmt::format(
      "{}/client/connector?X-Atmosphere-tracking-id={}&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
      "&sessionState=dx-new&guest-mode=false",
      base, "0");
}

std::string_view authority(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return url;
  const std::string_view rest = url.substr(sep + 3);
  return rest.substr(0, rest.find('/'));
}

}  // namespace velk::dxtrade::ws
