// DXtrade short locates: ask for a locate, accept or decline an offer. The outcome arrives
// as SHORT_LOCATE_* pushes.
#include "dxtrade/session.hpp"
#include "dxtrade/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

namespace velk::dxtrade {

namespace {

// Posts an empty body; on failure writes "[sls] {what} failed: ..." in debug mode and returns
// "{label} failed: ...".
template <class Send>
Result<http::Response> locate_post(Send&& send, const std::string& url, std::string_view what,
                                   std::string_view label) {
  // The sender comes in as a callable because this free function has no handle to send with; each
  // caller's lambda captures its own.
  auto answer = send(url);
  if (!answer) {
    if (debug_enabled()) {
      debug::write_line(fmt::format("[sls] {} failed: {}", what, answer.error().detail()));
    }
    // A new error replaces the original, so callers see only the original's detail() text behind
    // the label, as in "Short locate accept failed: ...".
    return Error::http(fmt::format("{} failed: {}", label, answer.error().detail()));
  }
  return answer;
}

}  // namespace

// Success means only that the request went through: the answer body is used for the debug line
// alone, and no locate id is returned to the caller.
Result<void> DxTradeHandle::request_short_locate(std::string_view symbol, std::int64_t quantity) {
  // Without a known account id the request is still sent, with an empty text in its place.
  const std::string account = account_id().value_or("");
  const std::string url = fmt::format(
      "{}/api/shortlocate/issue?accountId={}&symbol={}&quantity={}", base_url_,
      http::encode_query_value(account), http::encode_query_value(symbol), quantity);
  if (debug_enabled()) debug::write_line(fmt::format("[sls] POST {}", url));
  // The body is an empty string rather than the std::nullopt the lookups pass, so send_checked is
  // given a body that has no bytes. auth_headers() runs when the lambda is called, not when it is
  // made.
  auto send = [&](const std::string& u) {
    return send_checked(http::Method::Post, u, std::string(), auth_headers());
  };
  auto answer = locate_post(send, url, "issue", "Short locate issue");
  if (!answer) return std::move(answer).error();
  if (debug_enabled()) {
    debug::write_line(
        fmt::format("[sls] issue response: {}", debug::cut_chars(answer->body, 500)));
  }
  return {};
}

// The locate id travels as shortLocateOrderId. The answer body is dropped on success, so the
// caller learns nothing about the locate's new state from the return value.
Result<void> DxTradeHandle::accept_short_locate(std::string_view locate_id) {
  const std::string account = account_id().value_or("");
  const std::string url =
      fmt::format("{}/api/shortlocate/accept?accountId={}&shortLocateOrderId={}", base_url_,
                  http::encode_query_value(account), http::encode_query_value(locate_id));
  if (debug_enabled()) debug::write_line(fmt::format("[sls] POST {} (accept)", url));
  auto send = [&](const std::string& u) {
    return send_checked(http::Method::Post, u, std::string(), auth_headers());
  };
  auto answer = locate_post(send, url, "accept", "Short locate accept");
  if (!answer) return std::move(answer).error();
  return {};
}

// The platform names the id differently here than in accept.
Result<void> DxTradeHandle::decline_short_locate(std::string_view locate_id) {
  const std::string account = account_id().value_or("");
  const std::string url =
      fmt::format("{}/api/shortlocate/decline?accountId={}&locateId={}", base_url_,
                  http::encode_query_value(account), http::encode_query_value(locate_id));
  if (debug_enabled()) debug::write_line(fmt::format("[sls] POST {} (decline)", url));
  auto send = [&](const std::string& u) {
    return send_checked(http::Method::Post, u, std::string(), auth_headers());
  };
  // The short word goes into the debug line and the long label into the returned error, so the two
  // texts can be changed independently.
  auto answer = locate_post(send, url, "decline", "Short locate decline");
  if (!answer) return std::move(answer).error();
  return {};
}

}  // namespace velk::dxtrade
