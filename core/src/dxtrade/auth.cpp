// Session set-up requests. The header sets mimic the platform's own browser front end byte
// for byte, because the platform tells its web client apart from scripts by them.
#include "dxtrade/auth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::dxtrade {

namespace {

constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";
constexpr std::string_view kAcceptEncoding = "gzip, deflate, br, zstd";
constexpr std::string_view kSecChUa =
    R"("Not(A:Brand";v="99", "Google Chrome";v="133", "Chromium";v="133")";
constexpr std::string_view kSecChUaMobile = "?0";
constexpr std::string_view kSecChUaPlatform = R"("Linux")";

void insert_after(http::Headers& headers, std::string_view after, std::string name,
                  std::string value) {
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (it->first == after) {
      headers.insert(it + 1, {std::move(name), std::move(value)});
      return;
    }
  }
}

}  // namespace

namespace auth {

http::Headers page_headers() {
  return {
      {"Accept",
       "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
       "image/apng,*/*;q=0.8"},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Accept-Encoding", std::string(kAcceptEncoding)},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", std::string(kSecChUaMobile)},
      {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

http::Headers login_headers(std::string_view base_url, std::string_view cookie) {
  return {
      {"Content-Type", "application/json; charset=UTF-8"},
      {"Accept", "*/*"},
      {"Accept-Language", std::string(kAcceptLanguage)},
      {"Accept-Encoding", std::string(kAcceptEncoding)},
      {"X-Requested-With", "XMLHttpRequest"},
      {"Sec-CH-UA", std::string(kSecChUa)},
      {"Sec-CH-UA-Mobile", std::string(kSecChUaMobile)},
      {"Sec-CH-UA-Platform", std::string(kSecChUaPlatform)},
      {"Sec-Fetch-Dest", "empty"},
      {"Sec-Fetch-Mode", "cors"},
      {"Sec-Fetch-Site", "same-origin"},
      {"Origin", std::string(base_url)},
      {"Referer", std::string(base_url) + "/"},
      {"Cookie", std::string(cookie)},
  };
}

http::Headers switch_headers(std::string_view base_url, std::string_view csrf_token,
                             std::string_view cookie) {
  auto headers = login_headers(base_url, cookie);
  insert_after(headers, "X-Requested-With", "X-CSRF-Token", std::string(csrf_token));
  return headers;
}

http::Headers api_headers(std::string_view base_url, std::string_view csrf_token,
                          std::string_view tracking_id, std::string_view cookie) {
  auto headers = switch_headers(base_url, csrf_token, cookie);
  insert_after(headers, "X-CSRF-Token", "X-Atmosphere-tracking-id", std::string(tracking_id));
  return headers;
}

Result<std::string> load_login_page(http::Client& client, std::string_view base_url,
                                    CookieJar& jar) {
  auto page = client.send({http::Method::Get, std::string(base_url), page_headers(), {}});
  if (!page) return std::move(page).error();
  if (page->is_error_status()) return http::status_error(*page);
  jar.merge_from_response(*page);
  return scrape_csrf_token(page->body);
}

Result<std::string> login(http::Client& client, std::string_view base_url,
                          std::string_view username, std::string_view password, CookieJar& jar) {
  auto csrf = load_login_page(client, base_url, jar);
  if (!csrf) return csrf;
  auto logged_in = submit_login(client, base_url, username, password, jar);
  if (!logged_in) return std::move(logged_in).error();
  return csrf;
}

Result<void> submit_login(http::Client& client, std::string_view base_url,
                          std::string_view username, std::string_view password, CookieJar& jar) {
  // Member order matters to the platform: password first.
  nlohmann::ordered_json credentials;
  credentials["password"] = password;
  credentials["username"] = username;
  auto reply =
      client.send({http::Method::Post, std::string(base_url) + "/api/auth/login",
                   login_headers(base_url, jar.to_header_string()),
                   credentials.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
  if (!reply) return std::move(reply).error();
  if (reply->is_error_status()) return http::status_error(*reply);
  jar.merge_from_response(*reply);

  return read_login_reply(reply->body);
}

Result<void> switch_account(http::Client& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar, bool* refused) {
  if (refused != nullptr) *refused = false;
  auto answer =
      client.send({http::Method::Post,
                   fmt::format("{}/api/accounts/switch?accountId={}", base_url,
                               http::encode_query_value(account_id)),
                   switch_headers(base_url, csrf_token, jar.to_header_string()), std::string()});
  if (!answer) return std::move(answer).error();
  jar.merge_from_response(*answer);
  // Only a 2xx is a yes, and even that waits for the account list to name the account.
  if (answer->status < 200 || answer->status >= 300) {
    if (refused != nullptr) *refused = true;
    return http::status_error(*answer);
  }
  return {};
}

}  // namespace auth
}  // namespace velk::dxtrade
