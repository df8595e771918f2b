// The one error type of the core library: a kind plus the values its message needs.
// Every message template lives in error.cpp so a reviewer sees them all in one place.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// Order and ordinals are part of the interface.
enum class ErrorKind {
  ConfigError,
  LoginFailed,
  HttpError,
  WebSocketError,
  JsonError,
  IoError,
  LiveAccountGuard,
  // A request that was written in full but got no answer: the broker may or may not have
  // acted on it, so it must never be retried or reported as failed.
  OutcomeUnknown,
  // velk itself declined to send (not the account shown, a live account not confirmed):
  // nothing went out.
  Refused,
};

class Error {
 public:
  static Error config(std::string message);
  static Error login_failed(std::string message);
  static Error http(std::string message);
  // An HTTP answer with an error status: "HTTP {status} from {url}: {body}".
  static Error http_status(long status, std::string_view url, std::string_view body);
  static Error websocket(std::string message);
  static Error json(std::string message);
  static Error io(std::string message);
  static Error live_account_guard(std::string account, std::optional<bool> paper_money);
  // `message` says what was sent and that no answer came; it is rendered as it is.
  static Error outcome_unknown(std::string message);
  // `message` says why and that nothing was sent; rendered as it is.
  static Error refused(std::string message);

  ErrorKind kind() const { return kind_; }
  // The payload text (for LiveAccountGuard, the account id).
  const std::string& detail() const { return detail_; }
  std::optional<bool> paper_money() const { return paper_money_; }

  // The user-facing rendering, e.g. "config error: Config file not found: ...".
  std::string message() const;

  bool operator==(const Error&) const = default;

 private:
  Error(ErrorKind kind, std::string detail, std::optional<bool> paper = std::nullopt)
      : kind_(kind), detail_(std::move(detail)), paper_money_(paper) {}

  ErrorKind kind_;
  std::string detail_;
  std::optional<bool> paper_money_;
};

}  // namespace velk
