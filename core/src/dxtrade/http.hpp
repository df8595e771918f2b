// The DXtrade connector's HTTP client: HTTP/1.1 on Beast behind a small value interface.
// One client per session; requests may run from several threads at once. Each request
// checks out a kept-alive connection to its origin from a small pool, or opens one, and
// uses it alone; TLS connections are made from the session's one TlsContext, which the
// push channel shares. Bodies are decoded as they arrive (content_coding.hpp).
#pragma once

#include "dxtrade/tls.hpp"

#include <velk/result.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::dxtrade::http {

// Ordered (name, value) pairs; sent exactly in this order after Host. An empty value is
// still sent, as "Name:" with nothing after it.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class Method { Get, Post, Put, Delete };

struct Response {
  long status = 0;
  std::string url;                       // the URL the client finally used (after redirects)
  std::string body;                      // already decoded when the server compressed it
  std::vector<std::string> set_cookies;  // every Set-Cookie value of the final answer, in order

  bool is_error_status() const { return status >= 400; }
};

// The error for an answer with a 4xx/5xx status: "HTTP {status} from {url}: {body}".
Error status_error(const Response& response);

struct Request {
  Method method = Method::Get;
  std::string url;
  Headers headers;
  std::optional<std::string> body;  // none: no body at all
};

// What a request whose answer never came is reported as: it was written in full, then the
// connection dropped, the answer stopped halfway or time ran out.
enum class Unanswered {
  Failure,  // an HttpError, like any other failure
  // OutcomeUnknown, whose message says what became of the answer: for a request the broker
  // acts on (an order, a close, a cancel), which it may have carried out.
  Unknown,
};

// Bounds of one request. The whole exchange (connection, TLS, every redirect hop and the
// body) ends within kRequestTimeoutMs, twice the connect timeout, so a silent peer cannot
// hold a run for ever. A body may take kMaxBodyBytes on the wire and again once decoded,
// as much as one push-channel message.
inline constexpr long kRequestTimeoutMs = 60'000;
inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;

// Limits of the client; tests shorten them.
struct Options {
  long connect_timeout_ms = 30'000;
  long total_timeout_ms = kRequestTimeoutMs;
  long max_redirects = 5;
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// Accepts a Content-Encoding value whose codings are all ones the header sets advertise
// (gzip, deflate, br, zstd) or identity; anything else is an HttpError naming the coding,
// because we could not decode it.
Result<void> check_content_encoding(std::string_view value);

// An HttpError once a body has passed `limit` bytes on the wire or decoded.
Result<void> check_body_size(std::uint64_t wire_bytes, std::uint64_t decoded_bytes,
                             std::size_t limit);

// Scheme, host and port of an absolute http(s) URL, lower case, the port filled in from
// the scheme when absent.
struct Origin {
  std::string scheme;
  std::string host;
  long port = 0;
  bool operator==(const Origin&) const = default;
};
std::optional<Origin> origin_of(std::string_view url);

// 301, 302, 303, 307 and 308: the answers the client follows when their target is allowed.
bool is_redirect_status(long status);

// The next request after a redirect answer to `method` on URL `from` pointing at `to`.
struct RedirectHop {
  Method method;
  bool keep_body;  // 307 and 308 repeat the request as it was
};
// None when the redirect must not be followed: towards a scheme other than http(s), from
// https down to http, or a request other than GET (a POST with its body, say) towards
// another origin. Within the origin 303 turns any method into GET and 301 and 302 turn
// POST into GET, as browsers do. A GET may go to another origin; the client then drops
// its Cookie header.
std::optional<RedirectHop> follow_redirect(Method method, long status, std::string_view from,
                                           std::string_view to);

// How far a connection to a URL's host got.
struct Reach {
  enum class Failure { None, Resolve, Connect, Tls, Other };
  Failure failure = Failure::None;
  std::string reason;  // what went wrong, in words
};

class Connection;

class Client {
 public:
  // Without `tls` the client makes a context of its own, read on its first https request.
  explicit Client(Options options = {}, std::shared_ptr<TlsContext> tls = nullptr);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request, following redirects as follow_redirect() allows. Any HTTP answer
  // (also 4xx/5xx) is a value; a redirect that is not allowed is the HttpError of its
  // answer; a failure without an answer (DNS, connection, TLS, timeout, redirect loop, a
  // body past its bound, an unknown Content-Encoding, a body that does not decode) is an
  // HttpError describing it, or as `unanswered` says once the request went out in full.
  // A kept connection that the peer closed meanwhile is replaced by a new one, and the
  // request sent again on it only if not a byte of it had gone out (or, for a GET, no
  // answer had begun). Thread-safe.
  Result<Response> send(const Request& request, Unanswered unanswered = Unanswered::Failure);

  // Resolves the host of `url`, connects and, for https, completes the TLS handshake with
  // the verification send() uses; sends no request. Thread-safe.
  Reach reach(const std::string& url);

 private:
  // An idle connection to `origin`, taken out of the pool; null when there is none.
  std::unique_ptr<Connection> checkout(const Origin& origin);
  void give_back(std::unique_ptr<Connection> connection);

  Options options_;
  std::shared_ptr<TlsContext> tls_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Connection>> pool_;  // idle, oldest first
};

// Percent-encodes a value for a URL query: RFC 3986 unreserved characters stay, every other
// byte becomes %XX, so no value can add or change a parameter.
std::string encode_query_value(std::string_view value);

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

// ASCII case-insensitive equality, as header names and content codings compare.
bool iequals(std::string_view a, std::string_view b);

}  // namespace velk::dxtrade::http
