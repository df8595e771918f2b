// The DXtrade connector's entry point.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>
#include <velk/state.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace velk::dxtrade {

// Logs in, opens the push channel, gathers the first snapshot and selects the account.
Result<BrokerSession> connect(const Config& config);

// connect, one step at a time, for a setup check (velk-cli doctor). Each step needs the
// ones before it. Nothing here changes anything on the platform: no account switch, no
// order.
class SetupProbe {
 public:
  enum class ReachFailure { None, Resolve, Connect, Tls, Other };
  struct Reach {
    ReachFailure failure = ReachFailure::None;
    std::string reason;  // the HTTP client's description of the failure
  };

  // `base_url` as configured; trailing "/" are cut as connect does.
  explicit SetupProbe(std::string base_url);
  ~SetupProbe();
  SetupProbe(const SetupProbe&) = delete;
  SetupProbe& operator=(const SetupProbe&) = delete;

  const std::string& base_url() const;
  // Resolves the host, connects and, for https, completes the TLS handshake with the
  // certificate checks of every request. Sends nothing.
  Reach reach();
  // Loads the login page: its CSRF token, empty when the page has none.
  Result<std::string> login_page();
  // The JSON login, as connect sends it.
  Result<void> login(std::string_view username, std::string_view password);
  // Opens the push channel with the session's cookies and collects until the first account
  // list arrives (at most the snapshot window): the state holds the accounts and the current
  // one, or none when no list came.
  Result<AppState> first_accounts();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::dxtrade
