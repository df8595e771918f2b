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

// The same for a session that places orders: collecting the first snapshot ends as soon as
// the account list and the parts in `needs` have come, and an account that is already the
// platform's current one is not switched to again. The live-account guard and the checks of
// connect apply unchanged.
Result<BrokerSession> connect_to_trade(const Config& config, const SnapshotParts& needs);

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
  // `timeout` bounds each step as connect's are (broker_timeout).
  SetupProbe(std::string base_url, std::chrono::seconds timeout);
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
