// The DXtrade connector's HTTP client: libcurl behind a small value interface. One client
// per session; requests may run from several threads at once. Each request checks out an
// easy handle from a small pool (each handle keeps its own connection cache), because
// curl's shared connection cache is not safe across threads in the curl we build against.
#pragma once

#include <velk/result.hpp>

#include <cstddef>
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
  std::string body;                      // already gzip-decoded when the server compressed it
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

// Limits of the client; tests shorten them.
struct Options {
  long connect_timeout_ms = 30'000;
  long max_redirects = 5;
};

// How far a connection to a URL's host got.
struct Reach {
  enum class Failure { None, Resolve, Connect, Tls, Other };
  Failure failure = Failure::None;
  std::string reason;  // curl's description of the failure
};

class Client {
 public:
  explicit Client(Options options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request. Any HTTP answer (also 4xx/5xx) is a value; a failure without an
  // answer (DNS, connection, TLS, timeout, redirect loop) is an HttpError carrying curl's
  // description. Thread-safe.
  Result<Response> send(const Request& request);

  // Resolves the host of `url`, connects and, for https, completes the TLS handshake with
  // the verification send() uses; sends no request. Thread-safe.
  Reach reach(const std::string& url);

 private:
  struct Handle;
  std::unique_ptr<Handle> checkout();
  void give_back(std::unique_ptr<Handle> handle);

  Options options_;
  std::mutex pool_mutex_;
  std::vector<std::unique_ptr<Handle>> pool_;
};

// Percent-encodes a value for a URL query: RFC 3986 unreserved characters stay, every other
// byte becomes %XX, so no value can add or change a parameter.
std::string encode_query_value(std::string_view value);

inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

}  // namespace velk::dxtrade::http
