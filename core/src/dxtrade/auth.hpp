// The DXtrade web session: the browser header sets, the cookie jar we keep ourselves, the
// login-page token scrape, the JSON login and the account-switch request.
#pragma once

#include "dxtrade/http.hpp"

#include <velk/result.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dxtrade {

// Session cookies by name. No domain, path or expiry is kept: the platform is one origin.
// Not synchronised; the handle keeps it behind its own mutex.
class CookieJar {
 public:
  // Stores name=value of every Set-Cookie header, later values replacing earlier ones.
  // Values without "=" are ignored; a cookie is never removed.
  void merge_from_response(const http::Response& response);
  void merge_set_cookie(std::string_view header_value);
  // "a=1; b=2" in name order; empty when the jar is.
  std::string to_header_string() const;

 private:
  std::map<std::string, std::string> cookies_;
};

namespace auth {

// The request header sets of the browser front end, in the order it sends them.
http::Headers page_headers();
http::Headers login_headers(std::string_view base_url, std::string_view cookie);
http::Headers switch_headers(std::string_view base_url, std::string_view csrf_token,
                             std::string_view cookie);
http::Headers api_headers(std::string_view base_url, std::string_view csrf_token,
                          std::string_view tracking_id, std::string_view cookie);

// The content of the login page's csrf meta tag; empty when the page has none.
std::string scrape_csrf_token(std::string_view page);

// Loads the login page, merging its cookies into `jar`; returns its CSRF token (possibly
// empty). Fails with HttpError (transport or 4xx/5xx).
Result<std::string> load_login_page(http::Client& client, std::string_view base_url,
                                    CookieJar& jar);

// The JSON login, merging the answer's cookies into `jar`. Fails with HttpError (transport
// or 4xx/5xx), IoError (reply not JSON) or LoginFailed (reply without success).
Result<void> submit_login(http::Client& client, std::string_view base_url,
                          std::string_view username, std::string_view password, CookieJar& jar);

// Loads the login page and logs in, merging the cookies of both answers into `jar`.
// Returns the page's CSRF token (possibly empty). Fails with HttpError (transport or
// 4xx/5xx), IoError (reply not JSON) or LoginFailed (reply without success).
Result<std::string> login(http::Client& client, std::string_view base_url,
                          std::string_view username, std::string_view password, CookieJar& jar);

// The login reply's verdict: IoError when it is not JSON, LoginFailed (showing the reply as
// describe_login_reply does) unless it says loginInfoTO.successful = true.
Result<void> read_login_reply(std::string_view reply);

// A rejected login's reply as its failure message shows it: indented JSON when the reply is
// ordinary (up to 4 KB of text and 32 levels of nesting), else its first 500 characters and
// its size in bytes, because the indented form grows with the square of the nesting depth.
std::string describe_login_reply(std::string_view reply);

// Asks the platform to make `account_id` the active account. Fails without an answer or
// with an error status (the HttpError carries the status and the body); a success only
// means the platform took the request: the account list says when the switch is done.
// `refused`, when given, is set to whether the failure is the platform's error status.
Result<void> switch_account(http::Client& client, std::string_view base_url,
                            std::string_view csrf_token, std::string_view account_id,
                            CookieJar& jar, bool* refused = nullptr);

}  // namespace auth
}  // namespace velk::dxtrade
