// libcurl adapter. Quirks handled here so callers can think in ordered header lists:
// curl drops an empty header unless it is written "Name;", adds a form Content-Type and
// (above 1 MiB) "Expect: 100-continue" to bodies, and decodes gzip only when
// CURLOPT_ACCEPT_ENCODING is set, which the explicit Accept-Encoding header then overrides.
#include "dxtrade/http.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace velk::dxtrade::http {

namespace {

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

bool has_header(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return h.first.size() == name.size() &&
           std::equal(h.first.begin(), h.first.end(), name.begin(), [](char a, char b) {
             return std::tolower(static_cast<unsigned char>(a)) ==
                    std::tolower(static_cast<unsigned char>(b));
           });
  });
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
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

// The options every transfer shares: URL, error buffer, timeouts, no proxy, TLS checks.
void set_common_options(CURL* curl, const Options& options, const std::string& url,
                        char* error_text) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  apply_trust_store_overrides(curl);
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
  global_init_once();
  // A handle of its own: a connect-only handle must not go back to the pool.
  Handle handle;
  if (handle.curl == nullptr) return {Reach::Failure::Other, "failed to create an HTTP handle"};
  char error_text[CURL_ERROR_SIZE] = {};
  set_common_options(handle.curl, options_, url, error_text);
  curl_easy_setopt(handle.curl, CURLOPT_CONNECT_ONLY, 1L);
  const CURLcode rc = curl_easy_perform(handle.curl);
  curl_easy_setopt(handle.curl, CURLOPT_ERRORBUFFER, nullptr);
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
  auto handle = checkout();
  CURL* curl = handle->curl;
  if (curl == nullptr) return Error::http("failed to create an HTTP handle");
  // Keeps the handle's open connections but forgets the previous request's options.
  curl_easy_reset(curl);

  char error_text[CURL_ERROR_SIZE] = {};
  Response response;
  SlistOwner header_list;

  for (const auto& [name, value] : request.headers) {
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    if (!header_list.append(line)) return Error::http("out of memory building headers");
  }
  if (request.body) {
    if (!has_header(request.headers, "Content-Type")) header_list.append("Content-Type:");
    header_list.append("Expect:");
  }

  set_common_options(curl, options_, request.url, error_text);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, kUserAgent.data());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, header_list.list);
  // "" switches decoding on; our own Accept-Encoding header replaces what curl would send.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, options_.max_redirects);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);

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
  // The pooled handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    give_back(std::move(handle));
    return Error::http(std::move(text));
  }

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
  give_back(std::move(handle));
  return response;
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
