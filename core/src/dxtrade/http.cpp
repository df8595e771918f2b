// libcurl adapter. Quirks handled here so callers can think in ordered header lists:
// curl drops an empty header unless it is written "Name;", adds a form Content-Type and
// (above 1 MiB) "Expect: 100-continue" to bodies, and decodes bodies only when
// CURLOPT_ACCEPT_ENCODING is set, which the explicit Accept-Encoding header then overrides.
// Redirects are followed here rather than by curl, which would repeat a POST with its body
// to any origin, also from https to http.
#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>

namespace velk::dxtrade::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxIdleHandles = 4;

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistOwner {
  curl_slist* list = nullptr;
  SlistOwner() = default;
  SlistOwner(const SlistOwner&) = delete;
  SlistOwner& operator=(const SlistOwner&) = delete;
  ~SlistOwner() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// The header list of a redirect hop: the cookie stays with the origin it was meant for,
// and a body's Content-Type goes when the body does.
Headers hop_headers(const Headers& headers, bool same_origin, bool keep_body) {
  Headers out;
  for (const auto& header : headers) {
    if (!same_origin && iequals(header.first, "Cookie")) continue;
    if (!keep_body && iequals(header.first, "Content-Type")) continue;
    out.push_back(header);
  }
  return out;
}

Error timeout_error(long total_ms) {
  return Error::http(fmt::format("no complete answer within {} ms", total_ms));
}

// What the callbacks of one exchange share; `refusal` says why one of them stopped it.
struct Transfer {
  CURL* curl = nullptr;
  std::string* body = nullptr;
  std::size_t limit = 0;
  std::uint64_t wire_bytes = 0;
  std::optional<Error> refusal;

  bool refuse(Result<void> check) {
    if (check) return false;
    refusal = std::move(check).error();
    return true;
  }
};

// Returning less than given makes curl stop with a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // Fresh wire count, so a plain body past the bound is reported as such.
  curl_off_t received = 0;
  if (curl_easy_getinfo(transfer.curl, CURLINFO_SIZE_DOWNLOAD_T, &received) == CURLE_OK) {
    transfer.wire_bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
  }
  if (transfer.refuse(
          check_body_size(transfer.wire_bytes, transfer.body->size() + n, transfer.limit))) {
    return 0;
  }
  transfer.body->append(data, n);
  return n;
}

// Counts the body as it arrives, before decoding: a compressed body that decodes to little
// or nothing must not stream in without end either.
int on_progress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto& transfer = *static_cast<Transfer*>(user);
  transfer.wire_bytes = static_cast<std::uint64_t>(std::max<curl_off_t>(received, 0));
  return transfer.refuse(
             check_body_size(transfer.wire_bytes, transfer.body->size(), transfer.limit))
             ? 1
             : 0;
}

// Sees each header line before curl decodes any of the body.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && iequals(trim(line.substr(0, colon)), "Content-Encoding") &&
      transfer.refuse(check_content_encoding(line.substr(colon + 1)))) {
    return 0;
  }
  return n;
}

// curl ships its own CA bundle path, so make it honour the OpenSSL variables the same way
// OpenSSL's default verify paths do (the WebSocket side gets them from OpenSSL directly).
void apply_trust_store_overrides(CURL* curl) {
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  }
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
  }
}

// One answer, and where it redirects to.
struct Exchange {
  Response response;
  // Set for a redirect status with a Location header: the absolute target, or empty when
  // the Location cannot be resolved.
  std::optional<std::string> location;
};

// One request and its answer, without following redirects, ending by `deadline`.
Result<Exchange> exchange_once(CURL* curl, const Options& options, const Request& request,
                               Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return timeout_error(options.total_timeout_ms);
  // Keeps the handle's open connections but forgets the previous request's options.
  curl_easy_reset(curl);

  char error_text[CURL_ERROR_SIZE] = {};
  Exchange exchange;
  Transfer transfer;
  transfer.curl = curl;
  transfer.body = &exchange.response.body;
  transfer.limit = options.max_body_bytes;
  SlistOwner header_list;

  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!header_list.append(line)) return Error::http("out of memory building headers");
  }
  if (request.body) {
    if (!has_header(request.headers, "Content-Type")) header_list.append("Content-Type:");
    header_list.append("Expect:");
  }

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  // "" switches decoding on; our own Accept-Encoding header replaces what curl would send.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_store_overrides(curl);
  // A Content-Length past the bound is refused before the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(options.max_body_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);

  static const char kEmpty[] = "";
  const char* body_data = request.body ? request.body->data() : kEmpty;
  const auto body_size = static_cast<curl_off_t>(request.body ? request.body->size() : 0);
  switch (request.method) {
    case Method::Get:
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      // A POST without body still sends "Content-Length: 0".
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_data);
      break;
    case Method::Put:
    case Method::Delete:
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST,
                       request.method == Method::Put ? "PUT" : "DELETE");
      if (request.body || request.method == Method::Put) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body_data);
      }
      break;
  }

  const CURLcode rc = curl_easy_perform(curl);
  std::optional<Error> failure;
  if (transfer.refusal) {
    failure = std::move(transfer.refusal);
  } else if (rc == CURLE_FILESIZE_EXCEEDED) {  // the Content-Length alone is past the bound
    failure = check_body_size(std::uint64_t{options.max_body_bytes} + 1, 0, options.max_body_bytes)
                  .error();
  } else if (rc == CURLE_OPERATION_TIMEDOUT &&
             Clock::now() + std::chrono::milliseconds(5) >= deadline) {
    // Whatever phase was running, the overall bound ended it (curl counts whole ms).
    failure = timeout_error(options.total_timeout_ms);
  } else if (rc != CURLE_OK) {
    failure = Error::http(error_text[0] != '\0' ? error_text : curl_easy_strerror(rc));
  }
  if (failure) {
    curl_easy_reset(curl);  // the pooled handle must not keep pointers into this frame
    return std::move(*failure);
  }

  Response& response = exchange.response;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  char* final_url = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &final_url) == CURLE_OK && final_url) {
    response.url = final_url;
  } else {
    response.url = request.url;
  }
  curl_header* header = nullptr;
  for (std::size_t i = 0;; ++i) {
    if (curl_easy_header(curl, "Set-Cookie", i, CURLH_HEADER, -1, &header) != CURLHE_OK) break;
    response.set_cookies.emplace_back(header->value);
    if (i + 1 >= header->amount) break;
  }
  if (is_redirect_status(response.status) &&
      curl_easy_header(curl, "Location", 0, CURLH_HEADER, -1, &header) == CURLHE_OK) {
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    exchange.location = target != nullptr ? target : "";
  }
  curl_easy_reset(curl);
  return exchange;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  Handle() : curl(curl_easy_init()) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

Error status_error(const Response& response) {
  return Error::http_status(response.status, response.url, response.body);
}

Result<void> check_content_encoding(std::string_view value) {
  static constexpr std::string_view kDecoded[] = {"gzip", "deflate", "br", "zstd", "identity"};
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view coding = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (coding.empty()) continue;
    if (std::none_of(std::begin(kDecoded), std::end(kDecoded),
                     [&](std::string_view known) { return iequals(coding, known); })) {
      return Error::http(fmt::format(
          "unsupported Content-Encoding \"{:.40}\" (only gzip, deflate, br and zstd are decoded)",
          coding));
    }
  }
  return {};
}

Result<void> check_body_size(std::uint64_t wire_bytes, std::uint64_t decoded_bytes,
                             std::size_t limit) {
  if (wire_bytes > limit) {
    return Error::http(fmt::format("response body larger than {} bytes", limit));
  }
  if (decoded_bytes > limit) {
    return Error::http(fmt::format("response body larger than {} bytes once decoded", limit));
  }
  return {};
}

std::optional<Origin> origin_of(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(parsed.get(), which, &value, flags) != CURLUE_OK) return std::nullopt;
    std::string out = lower(value);
    curl_free(value);
    return out;
  };
  Origin origin;
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || (*scheme != "http" && *scheme != "https")) return std::nullopt;
  origin.scheme = std::move(*scheme);
  origin.host = std::move(*host);
  origin.port = std::strtol(port->c_str(), nullptr, 10);
  return origin;
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<RedirectHop> follow_redirect(Method method, long status, std::string_view from,
                                           std::string_view to) {
  if (!is_redirect_status(status)) return std::nullopt;
  const auto here = origin_of(from);
  const auto there = origin_of(to);
  if (!here || !there) return std::nullopt;
  if (here->scheme == "https" && there->scheme == "http") return std::nullopt;
  // Not even as a GET: what the platform answers elsewhere is no answer to our POST.
  if (method != Method::Get && !(*here == *there)) return std::nullopt;
  if ((status == 303 && method != Method::Get) ||
      ((status == 301 || status == 302) && method == Method::Post)) {
    return RedirectHop{Method::Get, false};
  }
  return RedirectHop{method, true};
}

Client::Client(Options options) : options_(options) { global_init_once(); }
Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::checkout() {
  {
    std::lock_guard lock(pool_mutex_);
    if (!pool_.empty()) {
      auto handle = std::move(pool_.back());
      pool_.pop_back();
      return handle;
    }
  }
  return std::make_unique<Handle>();
}

void Client::give_back(std::unique_ptr<Handle> handle) {
  std::lock_guard lock(pool_mutex_);
  if (pool_.size() < kMaxIdleHandles) pool_.push_back(std::move(handle));
}

Reach Client::reach(const std::string& url) {
  // A handle of its own: a connect-only handle must not go back to the pool.
  Handle handle;
  if (handle.curl == nullptr) return {Reach::Failure::Other, "failed to create an HTTP handle"};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* curl = handle.curl;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, options_.total_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_store_overrides(curl);
  curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
  const CURLcode rc = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc == CURLE_OK) return {};
  std::string reason = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {Reach::Failure::Resolve, std::move(reason)};
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
      return {Reach::Failure::Connect, std::move(reason)};
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {Reach::Failure::Tls, std::move(reason)};
    default:
      return {Reach::Failure::Other, std::move(reason)};
  }
}

Result<Response> Client::send(const Request& request) {
  // One bound for the request and all its redirect hops.
  const auto deadline = Clock::now() + std::chrono::milliseconds(options_.total_timeout_ms);
  auto handle = checkout();
  if (handle->curl == nullptr) return Error::http("failed to create an HTTP handle");
  const auto first_origin = origin_of(request.url);

  auto result = [&]() -> Result<Response> {
    Request next;  // a redirect hop's request
    const Request* current = &request;
    for (long followed = 0;; ++followed) {
      auto answer = exchange_once(handle->curl, options_, *current, deadline);
      if (!answer) return std::move(answer).error();
      if (!answer->location) return std::move(answer->response);
      const Response& response = answer->response;
      const std::string& target = *answer->location;
      const auto hop =
          target.empty() ? std::nullopt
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
  }();
  give_back(std::move(handle));
  return result;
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
