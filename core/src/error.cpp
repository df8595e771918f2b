/*
 * Builds Error values and turns them into text. A factory stores a kind with the bare detail, and
 * message() puts that kind's prefix in front only when the text is asked for, so a detail that
 * already carries the prefix would show it twice.
 */
#include <velk/error.hpp>

#include <fmt/format.h>

namespace velk {

Error Error::config(std::string message) { return {ErrorKind::ConfigError, std::move(message)}; }
Error Error::login_failed(std::string message) {
  return {ErrorKind::LoginFailed, std::move(message)};
}
Error Error::http(std::string message) { return {ErrorKind::HttpError, std::move(message)}; }
// Shares HttpError with http(), so the status survives only inside the text: status 404 reads
// "HTTP error: HTTP 404 from {url}: {body}".
Error Error::http_status(long status, std::string_view url, std::string_view body) {
  return {ErrorKind::HttpError, fmt::format("HTTP {} from {}: {}", status, url, body)};
}
Error Error::websocket(std::string message) {
  return {ErrorKind::WebSocketError, std::move(message)};
}
Error Error::json(std::string message) { return {ErrorKind::JsonError, std::move(message)}; }
Error Error::io(std::string message) { return {ErrorKind::IoError, std::move(message)}; }
// The detail is the bare account here, because message() builds the whole sentence around it.
Error Error::live_account_guard(std::string account, std::optional<bool> paper_money) {
  return {ErrorKind::LiveAccountGuard, std::move(account), paper_money};
}
Error Error::outcome_unknown(std::string message) {
  return {ErrorKind::OutcomeUnknown, std::move(message)};
}
Error Error::refused(std::string message) { return {ErrorKind::Refused, std::move(message)}; }

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::ConfigError:
      return fmt::format("config error: {}", detail_);
    case ErrorKind::LoginFailed:
      return fmt::format("login failed: {}", detail_);
    case ErrorKind::HttpError:
      return fmt::format("HTTP error: {}", detail_);
    case ErrorKind::WebSocketError:
      return fmt::format("WebSocket error: {}", detail_);
    case ErrorKind::JsonError:
      return fmt::format("JSON error: {}", detail_);
    case ErrorKind::IoError:
      return fmt::format("IO error: {}", detail_);
    case ErrorKind::LiveAccountGuard: {
      // An empty optional means the paper flag was not known, which is kept apart from a known
      // false.
      const char* paper = !paper_money_ ? "None" : *paper_money_ ? "Some(true)" : "Some(false)";
      return fmt::format(
          "live account guard: account {} is not a paper account (paperMoney={}). "
          "Set allow_live = true to trade on live accounts.",
          detail_, paper);
    }
    // These details go out unprefixed, so whoever creates them must write text that stands alone.
    case ErrorKind::OutcomeUnknown:
    case ErrorKind::Refused:
      return detail_;
  }
  return detail_;
}

}  // namespace velk
