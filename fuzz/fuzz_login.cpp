// Drives arbitrary text through what session set-up reads from the login answers: the
// login page's CSRF token and the login reply's verdict with the failure text it shows.
#include "dxtrade/auth.hpp"

#include <velk/error.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view page(reinterpret_cast<const char*>(data), size);

  // The token is text of the page, up to its closing quote.
  const std::string token = velk::dxtrade::auth::scrape_csrf_token(page);
  if (token.find('"') != std::string::npos) __builtin_trap();
  if (!token.empty() && page.find(token) == std::string_view::npos) __builtin_trap();

  const auto verdict = velk::dxtrade::auth::read_login_reply(page);
  if (!verdict) {
    const auto kind = verdict.error().kind();
    if (kind != velk::ErrorKind::IoError && kind != velk::ErrorKind::LoginFailed) __builtin_trap();
    (void)verdict.error().message();
  }

  // A large reply is shown as an excerpt of at most 500 characters (4 bytes each) and its
  // size; a small one indented, two spaces per level for at most 32 levels.
  const std::string shown = velk::dxtrade::auth::describe_login_reply(page);
  const std::size_t bound = size > 4096 ? 500 * 4 + 40 : 4096 * (2 * 32 + 4) + 40;
  if (shown.size() > bound) __builtin_trap();
  return 0;
}
