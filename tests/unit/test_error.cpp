// Error renderings: one fixed template per kind.
#include <velk/error.hpp>

#include <gtest/gtest.h>

namespace velk {
namespace {

// Each row pairs a factory call with the kind it must report and the exact text message() must
// return. The caller's text follows the kind's prefix unchanged: the braces in "Login failed: {}"
// are not taken as a placeholder, and an empty text leaves just "HTTP error: " with its trailing
// space.
TEST(Error, RendersEachKindWithItsTemplate) {
  struct Case {
    Error error;
    ErrorKind kind;
    const char* expected;
  };
  // http_status reports the same kind as http and puts status, URL and body behind the shared
  // prefix; an empty body still leaves the colon and space. The live account guard tells an
  // unknown paper flag (None) from a known false one (Some(false)).
  const Case cases[] = {
      {Error::config("Config file not found: x.toml"), ErrorKind::ConfigError,
       "config error: Config file not found: x.toml"},
      {Error::login_failed("Login failed: {}"), ErrorKind::LoginFailed,
       "login failed: Login failed: {}"},
      {Error::http(""), ErrorKind::HttpError, "HTTP error: "},
      {Error::http_status(401, "https://127.0.0.1:8443/api/auth/login", "denied"),
       ErrorKind::HttpError,
       "HTTP error: HTTP 401 from https://127.0.0.1:8443/api/auth/login: denied"},
      {Error::http_status(500, "http://localhost/x", ""), ErrorKind::HttpError,
       "HTTP error: HTTP 500 from http://localhost/x: "},
      {Error::websocket("Failed to build WS request: refused"), ErrorKind::WebSocketError,
       "WebSocket error: Failed to build WS request: refused"},
      {Error::json("duplicate key 'a'"), ErrorKind::JsonError, "JSON error: duplicate key 'a'"},
      {Error::io("Failed to read JSON: eof"), ErrorKind::IoError,
       "IO error: Failed to read JSON: eof"},
      {Error::live_account_guard("unknown", std::nullopt), ErrorKind::LiveAccountGuard,
       "live account guard: account unknown is not a paper account (paperMoney=None). "
       "Set allow_live = true to trade on live accounts."},
      {Error::live_account_guard("LIVE1", false), ErrorKind::LiveAccountGuard,
       "live account guard: account LIVE1 is not a paper account (paperMoney=Some(false)). "
       "Set allow_live = true to trade on live accounts."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.expected);
  }
}

}  // namespace
}  // namespace velk
