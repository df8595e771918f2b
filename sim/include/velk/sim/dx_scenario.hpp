// What one velk-sim DXtrade instance plays: users, accounts and their data, quotes, cookies,
// push timing and injected faults. Read from a TOML file; bodies that the platform sends as
// JSON (metrics, positions, orders, instruments) are written in the scenario in the platform's
// own keys and passed through unchanged, so a scenario can also carry malformed data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <velk/result.hpp>

namespace velk::sim {

struct DxUser {
  std::string username;
  std::string password;
};

struct DxAccount {
  nlohmann::json id;  // number or text, sent as given
  std::optional<std::string> code;
  std::optional<bool> paper;
  std::optional<std::string> cash_type;
  std::optional<std::string> currency;
  std::optional<std::vector<std::string>> trade_asset_types;
  nlohmann::json metrics;    // ACCOUNT_METRICS allMetrics; null: no metrics message
  nlohmann::json positions;  // POSITIONS body (array)
  nlohmann::json orders;     // ORDERS body (array)
  nlohmann::json history;    // extra orders only replayed by a history request (array)

  // The id as the client renders it: a text unchanged, a number in its JSON form.
  std::string id_text() const;
  // The platform's wire form of the account.
  nlohmann::json to_wire() const;
};

// Overrides the answer of one route: an error status, a redirect, a delay, or no answer.
struct DxRouteFault {
  std::string method;  // empty: any method
  std::string path;    // path without the query
  int status = 0;      // 0: answer normally (after the delay)
  std::string body;
  std::string content_type = "application/json";
  std::string location;  // sets a Location header (redirects)
  int delay_ms = 0;
  bool silent = false;   // read the request, never answer, keep the connection open
  bool drop = false;     // close the connection without answering
  int times = 0;         // apply to the first N matching requests; 0: always
  int after = 0;         // let the first N matching requests through untouched
};

// A frame pushed as is, after `after` envelopes of the snapshot (0: before the first).
struct DxInjectedFrame {
  std::size_t after = 0;
  std::string text;       // sent verbatim
  std::size_t size = 0;   // when > 0 and text is empty: an oversized piece of this many bytes
};

struct DxQuoteSeed {
  std::string symbol;
  double bid = 0;
  double ask = 0;
};

struct DxPushOptions {
  std::string tracking_id;               // empty: a fresh UUID per connection
  std::map<std::string, int> delay_ms;   // per message type, before it is pushed
  bool batch = false;                    // all snapshot envelopes in one frame
  std::optional<std::size_t> close_after;  // close after N snapshot envelopes
  bool close_abrupt = false;             // with close_after: drop TCP instead of a close frame
  bool silent = false;                   // accept the upgrade, then push nothing
  std::size_t times = 0;                 // silent and close_after on the first N channels; 0: all
  bool reject = false;                   // refuse every upgrade with 503
  // Faults of a long run, timed from the end of a channel's snapshot (0: off), on the same
  // first `times` channels. A channel is either closed (a drop with close_abrupt) or falls
  // silent (stays open, pushes nothing more). After either, upgrades are refused with 503 for
  // `refuse_seconds`, and with `expire_session` the login session ends too, so its cookie
  // gets 401 until the client logs in again.
  double close_after_seconds = 0;
  double silent_after_seconds = 0;
  double refuse_seconds = 0;
  bool expire_session = false;
  // Message types never pushed for an account: ACCOUNTS, ACCOUNT_METRICS, POSITIONS, ORDERS.
  std::vector<std::string> withhold;
  std::vector<DxInjectedFrame> inject;
};

struct DxScenario {
  std::string name;
  std::vector<DxUser> users;
  std::string csrf_token;  // empty: a fresh token per start
  bool require_csrf = true;
  bool login_reject = false;  // answer every login with successful=false
  bool gzip = true;           // compress bodies for clients that accept gzip
  std::string session_cookie = "DXSESSION";
  std::vector<std::string> page_cookies;    // Set-Cookie values of the login page
  std::vector<std::string> login_cookies;   // extra Set-Cookie values of a successful login
  std::vector<std::string> switch_cookies;  // Set-Cookie values of an account switch
  std::vector<DxAccount> accounts;
  std::string current_account;  // id text; empty: the first account
  nlohmann::json instruments = nlohmann::json::array();
  std::vector<DxQuoteSeed> quotes;
  int quote_interval_ms = 1000;  // 0: quotes stand still
  bool trades = true;            // a TRADE after each quote tick
  int quotes_per_second = 0;     // load mode: this many QUOTE frames per second
  std::uint64_t seed = 1;        // quote random walk
  DxPushOptions push;
  std::vector<DxRouteFault> routes;
  std::size_t history_batch = 0;  // orders per ORDERS message of a history replay; 0: all in one
  std::vector<std::string> locate_destinations = {"LOCATE-A", "LOCATE-B"};

  const DxAccount* find_account(std::string_view id_text) const;
};

// Parses a scenario; `source` names it in error messages. Fails with a ConfigError that
// carries the TOML reader's location or the offending key.
Result<DxScenario> parse_dx_scenario(std::string_view toml_text, std::string_view source);

// Finds and parses a scenario: an existing file path; else <dir>/<name>.toml for the
// directory given (when not empty) and then $VELK_SIM_SCENARIOS; else the built-in "demo".
Result<DxScenario> load_dx_scenario(std::string_view name_or_path, std::string_view dir);

// The demo scenario built into the binary.
std::string_view dx_demo_scenario_text();

}  // namespace velk::sim
