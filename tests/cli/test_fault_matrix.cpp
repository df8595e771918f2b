// The fault matrix: the built velk-cli, `status` and `watch --no-reconnect`, against every
// fault the simulators play (DXtrade's routes and push channel, TWS), one test per row: the
// exact standard error, the exit status, and an end within the bound that the configured
// timeout gives (the run's deadline fails the row if it hangs). DXtrade rows need the Secret
// Service of scripts/with-keyring.sh.
#include "support/broker_setups.hpp"
#include "unit/dxtrade_loopback.hpp"

#include <velk/sim/tws_sim.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace velk::test {
namespace {

using namespace std::chrono_literals;

// [broker] timeout_seconds of every row. An HTTP request ends within twice this.
constexpr int kTimeout = 2;
constexpr std::chrono::seconds kRequestBound{2 * kTimeout};
// The push snapshot's window when no account list comes (ws::Timings::window).
constexpr std::chrono::seconds kSnapshotWindow{12};
// What a run may take besides its fault's own wait: the simulator's start, the login, the
// push snapshot with its 3 s after the account list, the 2 s pause after the switch, with
// room for sanitizer builds on a busy machine.
constexpr std::chrono::seconds kRunSlack{30};
constexpr int kWatchSeconds = 1;  // watch --for, for the rows whose connect succeeds

enum class Run { Status, Watch };

struct Row {
  std::string name = "";  // the fault; the command is appended
  Run run = Run::Status;
  // DXtrade: TOML tables after the demo scenario; "{catcher}" is the URL of a loopback
  // server that must never be asked anything. IBKR (tws set): the simulator's fault.
  std::string tables = "";
  std::optional<sim::TwsFault> tws = std::nullopt;
  std::string account = "allow_live = false";
  bool trust_ca = true;
  std::vector<std::string> watch_args = {};  // after "watch --no-reconnect"
  int watch_for = kWatchSeconds;
  std::chrono::seconds fault_wait{0};  // how long the fault holds the run, by the config
  int status = 1;
  // Standard error after the "Connecting to" line, exactly: "{base}" is the platform's URL,
  // "{gateway}" TWS's address. With `err_is_prefix` it need only start so (the rest is the
  // TLS library's or the platform's text).
  std::string err = "";
  bool err_is_prefix = false;
  std::string out_has = "";  // standard output holds this; empty: standard output is empty
};

std::string route(const std::string& method, const std::string& path, const std::string& fault) {
  return "[[routes]]\nmethod = \"" + method + "\"\npath = \"" + path + "\"\n" + fault + "\n";
}

const std::string kDelayed = "delay_ms = " + std::to_string(kRequestBound.count() * 1000 + 1000);
const std::string kTimedOut = "Connection failed: HTTP error: no complete answer within " +
                              std::to_string(kRequestBound.count() * 1000) + " ms\n";
const std::string kTruncated =
    "Connection failed: HTTP error: error reading the answer from 127.0.0.1: stream truncated\n";
const std::string kRedirectLoop = "Connection failed: HTTP error: Maximum (5) redirects followed\n";
const std::string kGuardUnknown =
    "Connection failed: live account guard: account unknown is not a paper account "
    "(paperMoney=None). Set allow_live = true to trade on live accounts.\n";
const std::string kStatusReport = "=== Account Status ===\nAccount:  D-10042 (DEMO-10042)\n";
const std::string kWatchSnapshot = " snapshot\n=== Account Status ===\n";

// The row for `status` and the same for `watch`.
void both(std::vector<Row>& rows, const Row& row) {
  rows.push_back(row);
  rows.push_back(row);
  rows.back().run = Run::Watch;
}

// A route's HTTP faults that end connect, for status and watch alike.
void connect_route_faults(std::vector<Row>& rows, const std::string& name,
                          const std::string& method, const std::string& path, int redirect) {
  const auto fault = [&](const std::string& kind, const std::string& toml, const std::string& err,
                         std::chrono::seconds wait = 0s) {
    both(
        rows,
        {.name = name + kind, .tables = route(method, path, toml), .fault_wait = wait, .err = err});
  };
  fault("_RedirectedInALoop",
        "status = " + std::to_string(redirect) + "\nlocation = \"" + path + "\"", kRedirectLoop);
  fault("_DelayedPastTheRequestBound", kDelayed, kTimedOut, kRequestBound);
  fault("_Silent", "silent = true", kTimedOut, kRequestBound);
  fault("_Dropped", "drop = true", kTruncated);
}

std::vector<Row> rows() {
  std::vector<Row> rows;

  // The login page.
  connect_route_faults(rows, "LoginPage", "GET", "/", 302);
  both(rows, {.name = "LoginPage_Http404",
              .tables = route("GET", "/", "status = 404\nbody = \"gone\""),
              .err = "Connection failed: HTTP error: HTTP 404 from {base}/: gone\n"});
  both(rows, {.name = "LoginPage_Http502",
              .tables = route("GET", "/", "status = 502\nbody = \"bad gateway\""),
              .err = "Connection failed: HTTP error: HTTP 502 from {base}/: bad gateway\n"});
  // A redirect down to http elsewhere is not followed.
  rows.push_back({.name = "LoginPage_RedirectedOffThePlatform",
                  .tables = route("GET", "/", "status = 302\nlocation = \"{catcher}/\""),
                  .err = "Connection failed: HTTP error: HTTP 302 from {base}/: \n"});
  rows.push_back({.name = "Tls_Untrusted",
                  .trust_ca = false,
                  .err = "Connection failed: HTTP error: SSL certificate",
                  .err_is_prefix = true});

  // The login.
  connect_route_faults(rows, "Login", "POST", "/api/auth/login", 307);
  both(rows, {.name = "Login_Http401",
              .tables = route("POST", "/api/auth/login", "status = 401\nbody = \"nope\""),
              .err = "Connection failed: HTTP error: HTTP 401 from {base}/api/auth/login: nope\n"});
  both(rows, {.name = "Login_Http500",
              .tables = route("POST", "/api/auth/login", "status = 500\nbody = \"boom\""),
              .err = "Connection failed: HTTP error: HTTP 500 from {base}/api/auth/login: boom\n"});
  // The password never goes to another origin.
  rows.push_back(
      {.name = "Login_RedirectedToAnotherOrigin",
       .tables = route("POST", "/api/auth/login", "status = 307\nlocation = \"{catcher}/steal\""),
       .err = "Connection failed: HTTP error: HTTP 307 from {base}/api/auth/login: \n"});
  both(rows, {.name = "Login_Refused",
              .tables = "[login]\nreject = true\n",
              // The reply's line breaks stay inside the one line, escaped.
              .err = "Connection failed: login failed: Login failed: {\\x0a  \"loginInfoTO\": {",
              .err_is_prefix = true});

  // The account switch (to the current account when the config names none).
  connect_route_faults(rows, "Switch", "POST", "/api/accounts/switch", 307);
  // A refused switch to the current account changes nothing: connect goes on.
  const std::string kept_current =
      "[auth] switch to the current account D-10042 refused: HTTP 500 from "
      "{base}/api/accounts/switch?accountId=D-10042: no\n";
  rows.push_back({.name = "Switch_Http500",
                  .tables = route("POST", "/api/accounts/switch", "status = 500\nbody = \"no\""),
                  .status = 0,
                  .err = kept_current,
                  .out_has = kStatusReport});
  rows.push_back({.name = "Switch_Http500",
                  .run = Run::Watch,
                  .tables = route("POST", "/api/accounts/switch", "status = 500\nbody = \"no\""),
                  .status = 0,
                  .err = kept_current,
                  .out_has = kWatchSnapshot});
  // A refused switch leaves the platform on the paper account: the session must not go on in
  // the configured live account's name; the refusal is the failure, with its status and body.
  for (const char* code : {"403", "500"}) {
    rows.push_back({.name = std::string("Switch_ToALiveAccount_Http") + code,
                    .tables = route("POST", "/api/accounts/switch",
                                    std::string("status = ") + code + "\nbody = \"no\""),
                    .account = "id = \"20077\"\nallow_live = false",
                    .err = std::string("Connection failed: HTTP error: HTTP ") + code +
                           " from {base}/api/accounts/switch?accountId=20077: no\n"});
  }
  rows.push_back({.name = "Switch_ToALiveAccount_Http403_LiveAllowed",
                  .tables = route("POST", "/api/accounts/switch", "status = 403\nbody = \"no\""),
                  .account = "id = \"20077\"\nallow_live = true",
                  .err = "Connection failed: HTTP error: HTTP 403 from "
                         "{base}/api/accounts/switch?accountId=20077: no\n"});

  // The data routes of watch, its two quote subscriptions: a refused one is a diagnostic
  // (shown with VELK_DEBUG), and watch goes on. (status uses none.)
  const std::string instruments = "/api/instruments/subscribeInstrumentSymbols";
  for (const auto& [kind, path, toml, wait] :
       std::vector<std::tuple<std::string, std::string, std::string, std::chrono::seconds>>{
           {"Instruments_Http404", instruments, "status = 404\nbody = \"gone\"", 0s},
           {"Quotes_Http500", "/api/marketdata", "status = 500\nbody = \"boom\"", 0s},
           {"Quotes_RedirectedInALoop", "/api/marketdata",
            "status = 307\nlocation = \"/api/marketdata\"", 0s},
           {"Quotes_Silent", "/api/marketdata", "silent = true", kRequestBound},
           {"Quotes_Dropped", "/api/marketdata", "drop = true", 0s}}) {
    rows.push_back({.name = "Subscription_" + kind,
                    .run = Run::Watch,
                    .tables = route("PUT", path, toml),
                    .watch_args = {"--symbols", "AAPL"},
                    .fault_wait = wait,
                    .status = 0,
                    .out_has = kWatchSnapshot});
  }

  // The push channel.
  both(rows, {.name = "Push_Refused",
              .tables = "[push]\nreject = true\n",
              .err = "Connection failed: WebSocket error: Failed to build WS request: The "
                     "WebSocket handshake was declined by the remote peer (HTTP 503)\n"});
  // Without an account list the session is refused, by the guard first when live is not
  // allowed, since no account is known to be paper.
  rows.push_back({.name = "Push_Silent",
                  .tables = "[push]\nsilent = true\n",
                  .fault_wait = kSnapshotWindow + std::chrono::seconds(kTimeout),
                  .err = kGuardUnknown});
  both(rows, {.name = "Push_ClosedBeforeTheAccountList",
              .tables = "[push]\nclose_after = 0\n",
              .err = kGuardUnknown});
  const std::string closed_early =
      "Connection failed: WebSocket error: Push channel closed before the account list "
      "arrived\n";
  both(rows, {.name = "Push_ClosedBeforeTheAccountList_LiveAllowed",
              .tables = "[push]\nclose_after = 0\n",
              .account = "allow_live = true",
              .err = closed_early});
  // After a switch to another account, the reopened channel closes too.
  rows.push_back({.name = "Push_ReopenedClosedBeforeTheAccountList",
                  .tables = "[push]\nclose_after = 0\n",
                  .account = "id = \"20077\"\nallow_live = true",
                  .err = closed_early});
  // Closed after the account list and the metrics: status reports what came (--json says
  // which parts did not); watch without reconnecting ends with the loss.
  for (const auto& [kind, toml] : std::vector<std::pair<std::string, std::string>>{
           {"Closed", "close_after = 2\n"},
           {"Dropped", "close_after = 2\nclose_abrupt = true\n"}}) {
    rows.push_back({.name = "Push_" + kind + "MidSnapshot",
                    .tables = "[push]\n" + toml,
                    .status = 0,
                    .out_has = kStatusReport});
    rows.push_back({.name = "Push_" + kind + "MidSnapshot",
                    .run = Run::Watch,
                    .tables = "[push]\n" + toml,
                    .err = "Connection lost: WebSocket error: the stream ended\n",
                    .out_has = kWatchSnapshot});
  }
  // Closed 4 s after the snapshot, after connect's switch and its pause.
  rows.push_back({.name = "Push_ClosedAfterTheSnapshot",
                  .run = Run::Watch,
                  .tables = "[push]\nclose_after_seconds = 4\n",
                  .watch_for = 30,
                  .fault_wait = 4s,
                  .err = "Connection lost: WebSocket error: the stream ended\n",
                  .out_has = "connection: lost ("});
  // What the decoder cannot read is skipped; a 10 MB frame is within the message limit.
  for (const auto& [kind, toml] : std::vector<std::pair<std::string, std::string>>{
           {"Garbage", "text = \"garbage{{ not a frame\""},
           {"TenMegabyteFrame", "size = 10485760"}}) {
    rows.push_back({.name = "Push_" + kind,
                    .tables = "[push]\n[[push.inject]]\nafter = 0\n" + toml + "\n",
                    .status = 0,
                    .out_has = kStatusReport});
    rows.push_back({.name = "Push_" + kind,
                    .run = Run::Watch,
                    .tables = "[push]\n[[push.inject]]\nafter = 0\n" + toml + "\n",
                    .status = 0,
                    .out_has = kWatchSnapshot});
  }

  // TWS.
  const std::string failed =
      "[ibkr] connecting to {gateway} with client_id=2001\n"
      "Connection failed: config error: Failed to connect to "
      "TWS/Gateway at {gateway} (client_id=2001): ";
  const std::string rejected =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.\n";
  both(rows, {.name = "Tws_NothingListening",
              .tws = sim::TwsFault::kRefuse,
              .err = failed + "connect to {gateway} failed: Connection refused \u2014 is "
                              "TWS/Gateway running and accepting API connections?\n"});
  both(rows, {.name = "Tws_ResetDuringTheHandshake",
              .tws = sim::TwsFault::kResetHandshake,
              .err = failed + "connection reset by TWS during the handshake" + rejected});
  both(rows, {.name = "Tws_ClosedDuringTheHandshake",
              .tws = sim::TwsFault::kCloseHandshake,
              .err = failed +
                     "failed to fill whole buffer: TWS closed the connection during the "
                     "handshake" +
                     rejected});
  // A gateway that does not answer gets no hint: nothing says why.
  both(rows, {.name = "Tws_Silent",
              .tws = sim::TwsFault::kSilent,
              .fault_wait = std::chrono::seconds(kTimeout),
              .err = failed + "TWS did not answer the handshake within " +
                     std::to_string(kTimeout * 1000) + " ms\n"});
  both(rows, {.name = "Tws_DisconnectedMidSnapshot",
              .tws = sim::TwsFault::kDisconnectMidSnapshot,
              .err = "[ibkr] connecting to {gateway} with client_id=2001\n"
                     "[ibkr] connected successfully (server_version=178)\n"
                     "[ibkr] failed to fetch positions: No connection to TWS: TWS closed the "
                     "connection\n"
                     "[ibkr] failed to fetch open orders: No connection to TWS\n"
                     "Connection failed: config error: Failed to start order update stream: No "
                     "connection to TWS\n"});
  // An id in use moves on to the next one, a few times; this gateway refuses every id.
  std::string next_ids;
  for (int id = 2002; id <= 2008; ++id) {
    next_ids += "[ibkr] connecting to {gateway} with client_id=" + std::to_string(id) + "\n";
  }
  both(rows, {.name = "Tws_DuplicateClientId",
              .tws = sim::TwsFault::kDuplicateClientId,
              .err = "[ibkr] connecting to {gateway} with client_id=2001\n" + next_ids +
                     "Connection failed: config error: Failed to connect to TWS/Gateway at "
                     "{gateway} (client_id=2008): failed to fill whole buffer: TWS closed the "
                     "connection before the API was ready (TWS error 326: Unable to connect as "
                     "the client id is already in use. Retry with a unique client id.)" +
                     rejected});

  for (Row& row : rows) row.name += row.run == Run::Status ? "_Status" : "_Watch";
  return rows;
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The row's name in test listings, instead of its bytes.
void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class FaultMatrix : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrix, Row) {
  const Row& row = GetParam();
  const std::string broker_toml = "timeout_seconds = " + std::to_string(kTimeout) + "\n";
  std::vector<std::string> args = {"status"};
  if (row.run == Run::Watch) {
    args = {"watch", "--no-reconnect", "--for", std::to_string(row.watch_for)};
    args.insert(args.end(), row.watch_args.begin(), row.watch_args.end());
  }
  CliOptions options;
  options.deadline = kRunSlack + row.fault_wait + (row.run == Run::Watch ? 1s * row.watch_for : 0s);

  std::optional<velk::testing::LoopbackServer> catcher;
  std::string tables = row.tables;
  if (tables.find("{catcher}") != std::string::npos) {
    catcher.emplace([](const velk::testing::RawRequest&, int fd) {
      velk::testing::write_all(fd, velk::testing::http_answer(200, "caught"));
    });
    replace_all(tables, "{catcher}", catcher->base_url());
  }

  CliOutcome r;
  std::string base;
  std::string gateway;
  std::optional<DxSetup> dx;
  std::optional<TwsSetup> tws;
  if (row.tws) {
    auto scenario = TwsSetup::default_scenario();
    scenario.fault = *row.tws;
    tws.emplace(std::move(scenario), broker_toml);
    ASSERT_TRUE(tws->started());
    base = "ibkr";
    gateway = "127.0.0.1:" + std::to_string(tws->sim().port());
    r = tws->run(args, options);
  } else {
    dx.emplace("", tables, row.account, broker_toml);
    ASSERT_FALSE(dx->base_url().empty()) << dx->sim_errors();
    base = dx->base_url();
    if (row.trust_ca) {
      r = dx->run(args, options);
    } else {
      options.env["SSL_CERT_FILE"] = std::nullopt;
      options.env["SSL_CERT_DIR"] = std::nullopt;
      r = dx->home().run(args, options);
    }
  }

  EXPECT_EQ(r.status, row.status) << r.err;
  const std::string connecting = "Connecting to " + base + "...\n";
  ASSERT_TRUE(r.err.starts_with(connecting)) << r.err;
  const std::string err = r.err.substr(connecting.size());
  std::string expected = row.err;
  replace_all(expected, "{base}", base);
  replace_all(expected, "{gateway}", gateway);
  if (row.err_is_prefix) {
    EXPECT_TRUE(err.starts_with(expected) && err.ends_with("\n")) << err;
  } else {
    EXPECT_EQ(err, expected);
  }
  if (row.out_has.empty()) {
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_NE(r.out.find(row.out_has), std::string::npos) << r.out;
  }
  // Without reconnecting, a loss is never followed by an attempt.
  EXPECT_EQ(r.out.find("reconnecting"), std::string::npos) << r.out;
  if (catcher) {
    EXPECT_TRUE(catcher->requests().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
}  // namespace velk::test
