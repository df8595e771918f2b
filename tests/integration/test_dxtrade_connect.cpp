// velk-cli against velk-sim on loopback, both the built binaries: what the platform saw
// (requests, header order, cookies, push query, upgrade headers), the account switch, the
// live-account guard and debug lines (the failures a user meets are rows of
// cli/test_fault_matrix.cpp); and, in-process against the
// same simulator, the sessions connect refuses to hand out. Needs the Secret Service of
// scripts/with-keyring.sh, like the real program.
#include "dxtrade/session.hpp"
#include "dxtrade/ws.hpp"

#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velk::test::read_file;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The status starts at -1, which no test here expects, so a value that no run has filled in cannot
// pass for success (0) or for the guard's refusal (1).
struct CliRun {
  int status = -1;
  std::string out;
  std::string err;
};

// One velk-sim process playing `extra` on top of the demo scenario, and a private HOME.
class Platform {
 public:
  // The order of the three texts matters in TOML: bare keys belong to the root table only before
  // the first table header. That is why `top_keys` goes above the demo scenario and `tables` below
  // it.
  explicit Platform(const std::string& top_keys = "", const std::string& tables = "",
                    bool tls = true)
      : temp_("velk-connect"), dir_(temp_.path()) {
    // An output stream does not create directories, so the config directory has to exist before
    // cli() writes config.toml into it.
    fs::create_directories(dir_ / "home/.config/velk");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the simulator process is started on it.
    std::ofstream(dir_ / "scenario.toml") << top_keys << "\n"
                                          << velk::test::sim_scenario_text() << "\n"
                                          << tables << "\n";
    std::vector<std::string> args = {"--scenario", (dir_ / "scenario.toml").string(),
                                     "--record", (dir_ / "record.jsonl").string()};
    if (tls) {
      args.insert(args.end(), {"--tls", "--ca-out", (dir_ / "ca.pem").string()});
    }
    // The process is built here and not in the initializer list because its arguments name a
    // scenario file that must be on disk first. As `sim_` is declared after `temp_`, it is also
    // destroyed before the directory it works in.
    sim_.emplace(std::move(args), dir_);
    // Tests assert that this URL is not empty before they do anything else, and print sim_errors()
    // if it is.
    base_url_ = sim_->base_url();
  }

  const std::string& base_url() const { return base_url_; }
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  std::string sim_errors() const { return read_file(dir_ / "sim.err"); }

  // Writes the config (credentials included: the first run moves them to the store) and runs
  // velk-cli `command` with `env` changed.
  CliRun cli(const std::string& command, const std::string& account_toml = "allow_live = false",
             const std::map<std::string, std::optional<std::string>>& env = {},
             const std::string& base_url_override = "") const {
    // The file is truncated and rewritten on each call, so several runs on one Platform can use
    // different account settings while HOME and the simulator's record carry over from run to run.
    std::ofstream(dir_ / "home/.config/velk/config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \""
        << (base_url_override.empty() ? base_url_ : base_url_override) << "\"\n"
        << velk::test::sim_credentials_toml() << "\n[account]\n"
        << account_toml << "\n";
    velk::test::CliOptions options;
    options.env["HOME"] = (dir_ / "home").string();
    options.env["SSL_CERT_FILE"] = ca_file().string();
    // The caller's entries are applied last, so a test can override HOME or SSL_CERT_FILE as well
    // as add variables.
    for (const auto& [name, value] : env) options.env[name] = value;
    const auto r = velk::test::run_cli({command}, options);
    return {r.status, r.out, r.err};
  }

  // Reads the record file as it stands, one JSON object per line. The result covers the
  // simulator's whole life, so counts add up over several cli() calls. Json::parse throws on a
  // line that is not valid JSON.
  std::vector<Json> record() const {
    std::vector<Json> out;
    std::ifstream in(dir_ / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }

 private:
  velk::test::TempDir temp_;
  fs::path dir_;
  std::optional<velk::test::SimProcess> sim_;
  std::string base_url_;
};

// The record keeps headers as an array of [name, value] pairs, so the names come back in sent
// order with duplicates kept. Comparing the whole vector therefore also catches an extra, missing
// or moved header.
std::vector<std::string> header_names(const Json& entry) {
  std::vector<std::string> names;
  for (const auto& h : entry["headers"]) names.push_back(h[0].get<std::string>());
  return names;
}

// Returns the first header whose name matches exactly, case included. The marker text keeps a
// missing header apart from one that was sent with an empty value.
std::string header(const Json& entry, const std::string& name) {
  for (const auto& h : entry["headers"]) {
    if (h[0] == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

// Keeps HTTP requests and WebSocket upgrades in one list in recorded order, so a test can check
// where the upgrade falls between the requests. Other recorded events are dropped.
std::vector<Json> requests(const std::vector<Json>& record) {
  std::vector<Json> out;
  for (const auto& e : record) {
    if (e["event"] == "request" || e["event"] == "ws_upgrade") out.push_back(e);
  }
  return out;
}

TEST(DxTradeConnectE2E, StatusSessionAsThePlatformSeesIt) {
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  // Trailing slashes are cut from the configured URL.
  const CliRun run = platform.cli("status", "allow_live = false", {}, platform.base_url() + "//");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("=== Account Status ===\n")) << run.out;
  // The progress line belongs on stderr, so that stdout holds the report alone and can be piped or
  // compared.
  EXPECT_EQ(run.out.find("Connecting"), std::string::npos);
  // The message shows the URL as configured, with both slashes, while the Origin checked below is
  // the trimmed one.
  EXPECT_EQ(run.err, "Connecting to " + platform.base_url() + "//...\n");

  const auto reqs = requests(platform.record());
  // The exact count matters: start page, login, one channel upgrade and one switch. A second
  // upgrade or a repeated request would make it five. It is an ASSERT because the lines below
  // index into the list.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["target"], "/");
  EXPECT_EQ(reqs[1]["target"], "/api/auth/login");
  // The keys stand in alphabetical order, password before username, because nlohmann::json sorts
  // object keys by default.
  EXPECT_EQ(reqs[1]["body"], std::string(R"({"password":")") + velk::test::kSimPassword +
                                 R"(","username":")" + velk::test::kSimUser + R"("})");
  // The routing cookie is already present at login, and the only request before it is the page at
  // "/", so the client has to load that page first and keep what it sets.
  EXPECT_EQ(header(reqs[1], "Cookie"), "DXT_ROUTE=web-1");
  // Origin is scheme, host and port without a slash, while Referer is the page's URL and ends in
  // one.
  EXPECT_EQ(header(reqs[1], "Origin"), platform.base_url());
  EXPECT_EQ(header(reqs[1], "Referer"), platform.base_url() + "/");

  EXPECT_EQ(reqs[2]["event"], "ws_upgrade");
  // The target is compared as a whole, so parameter order and escaping count. In the content type,
  // "/" becomes %2F, ";" becomes %3B, the space becomes "+" and "=" becomes %3D. The tracking id
  // is 0 here; contrast the history test, where the id given on the channel is sent back.
  EXPECT_EQ(reqs[2]["target"],
            "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
            "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
            "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
            "&sessionState=dx-new&guest-mode=false");
  // The upgrade carries this short list and none of the browser-like headers of the API calls,
  // such as User-Agent or X-CSRF-Token.
  EXPECT_EQ(header_names(reqs[2]),
            (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                      "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  // Kept for the comparison at the end of the test: the switch request must send this very string,
  // so the two cookie headers may not differ even in order.
  const std::string session_cookie = header(reqs[2], "Cookie");
  EXPECT_NE(session_cookie.find("DXSESSION="), std::string::npos);
  EXPECT_NE(session_cookie.find("DXT_LOCALE=en_US"), std::string::npos);

  // The configured-less run switches to the current account without reopening the channel.
  EXPECT_EQ(reqs[3]["target"], "/api/accounts/switch?accountId=D-10042");
  // X-Atmosphere-tracking-id is absent from this list. When the channel has given out an id, the
  // header stands between X-CSRF-Token and Sec-CH-UA, as HistoryProbeSendsTheApiHeaderSet shows.
  EXPECT_EQ(header_names(reqs[3]),
            (std::vector<std::string>{
                "Host", "User-Agent", "Content-Type", "Accept", "Accept-Language",
                "Accept-Encoding", "X-Requested-With", "X-CSRF-Token", "Sec-CH-UA",
                "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
                "Sec-Fetch-Site", "Origin", "Referer", "Cookie", "Content-Length"}));
  EXPECT_EQ(header(reqs[3], "X-CSRF-Token"), "5f0c3e1a-demo-csrf-token");
  EXPECT_EQ(header(reqs[3], "Cookie"), session_cookie);
}

TEST(DxTradeConnectE2E, SwitchReconnectsOnlyWhenTheAccountChanges) {
  // `times = 1` lets the 403 hit the first run's switch only; the second run on the same simulator
  // gets the normal answer.
  Platform platform("",
                    "[[routes]]\nmethod = \"POST\"\npath = \"/api/accounts/switch\"\n"
                    "status = 403\nbody = \"nope\"\ntimes = 1\n");
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  // First run: the 403 is reported and the run goes on; the account is current already.
  const CliRun denied = platform.cli("status", "id = \"D-10042\"\nallow_live = false");
  ASSERT_EQ(denied.status, 0) << denied.err;
  // The warning names the account, the status, the full URL and the response body, so one line is
  // enough to diagnose a refusal that did not end the run.
  EXPECT_NE(denied.err.find("[auth] switch to the current account D-10042 refused: HTTP 403 from " +
                            platform.base_url() + "/api/accounts/switch?accountId=D-10042: nope\n"),
            std::string::npos)
      << denied.err;
  // Second run: another account, so the channel opens twice.
  const CliRun switched = platform.cli("accounts", "id = \"20077\"\nallow_live = true");
  ASSERT_EQ(switched.status, 0) << switched.err;
  // The trailing star marks the current account, which shows that the report was made from the
  // state after the switch.
  EXPECT_NE(switched.out.find("20077 (LIVE-20077) - Live STOCK *"), std::string::npos)
      << switched.out;
  int upgrades = 0;
  // Each comparison yields a bool that adds 0 or 1. The record spans both runs: one upgrade from
  // the first and two from the second make the 3 expected below.
  for (const auto& e : platform.record()) upgrades += e["event"] == "ws_upgrade";
  EXPECT_EQ(upgrades, 3);
}

// An account list is what connect waits for: one that comes only on the reopened channel,
// or one that is empty, is a snapshot all the same.
TEST(DxTradeConnectE2E, LateOrEmptyAccountListsStillConnect) {
  // Each case gets its own simulator. The first closes one channel only (`times = 1`), so the list
  // can arrive on the channel opened after the switch to 20077. The second has no account to
  // recognise as paper, so it sets allow_live = true; with false, a run that knows no account ends
  // in the guard, as the silent-platform test shows.
  const struct {
    const char* name;
    std::string tables;
    std::string account;
    std::string expected;  // the accounts report
  } cases[] = {
      {"first channel closed before the list, the reopened one has it",
       "[push]\nclose_after = 0\ntimes = 1\n", "id = \"20077\"\nallow_live = true",
       "=== Accounts ===\n  D-10042 (DEMO-10042) - Paper STOCK, ETF\n"
       "  20077 (LIVE-20077) - Live STOCK *\n"},
      {"an empty account list",
       "[push]\nclose_after = 0\n\n[[push.inject]]\nafter = 0\n"
       "text = '{\"type\":\"ACCOUNTS\",\"body\":{\"availableAccounts\":[]}}'\n",
       "allow_live = true", "=== Accounts ===\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform("", c.tables);
    ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
    const CliRun run = platform.cli("accounts", c.account);
    EXPECT_EQ(run.status, 0) << run.err;
    // Stdout is compared whole: an empty list still prints the heading, and nothing else.
    EXPECT_EQ(run.out, c.expected);
  }
}

// Sessions connect must not hand out, seen from the library with short waits. After a refused
// switch the platform stays on the paper account the guard checked, so a handle in the
// configured live account's name would send orders to an unchecked live account; a channel
// that never sent an account list has no snapshot to report. Either way no order goes out.
TEST(DxTradeConnectE2E, UntrustedSnapshotsGiveNoSessionToOrderWith) {
  // An in-memory store that stands in for the system's keyring, so the in-process connect finds
  // the simulator's login without touching stored secrets. A name other than "username" gets the
  // password.
  class Credentials final : public velk::CredentialStore {
   public:
    velk::Result<std::unique_ptr<velk::CredentialEntry>> entry(
        const std::string& account) override {
      // The pointer is converted to the base type explicitly, because going from unique_ptr<Entry>
      // to Result would otherwise take two user-defined conversions, which C++ does not chain.
      return std::unique_ptr<velk::CredentialEntry>(std::make_unique<Entry>(
          account == "username" ? velk::test::kSimUser : velk::test::kSimPassword));
    }

   private:
    class Entry final : public velk::CredentialEntry {
     public:
      explicit Entry(std::string secret) : secret_(std::move(secret)) {}
      // Reports success but drops the value, so get_password() keeps returning the secret the
      // entry was built with.
      velk::Result<void> set_password(const std::string&) override { return {}; }
      velk::Result<std::string> get_password() override { return secret_; }

     private:
      std::string secret_;
    };
  } credentials;
  // Installs the store for the scope of the test through a plain pointer that owns nothing. Being
  // declared after `credentials`, it is destroyed first, so the global pointer is cleared before
  // its target goes, also when an ASSERT returns early.
  struct UseStore {
    explicit UseStore(velk::CredentialStore& store) { velk::set_credential_store(&store); }
    ~UseStore() { velk::set_credential_store(nullptr); }
  } use_store(credentials);
  // Without these short waits, the case with no account list would take as long as the real
  // program, which PlatformWithoutAccountsEndsInTheGuardAfterTheWindow measures at 12 seconds or
  // more.
  velk::dxtrade::ConnectOptions fast;
  fast.timings.open_read_timeout = 200ms;
  fast.timings.window = 1500ms;
  fast.timings.after_accounts = 300ms;
  fast.switch_pause = 100ms;

  // The table is left open so that each case can append its own status line to it. It has no
  // `times` key, so the refusal is not limited to one request.
  const std::string refuse_switch =
      "[[routes]]\nmethod = \"POST\"\npath = \"/api/accounts/switch\"\n";
  // The refusal itself is the failure: "{base}" is the platform's URL.
  const auto refused = [](const char* code) {
    // The port is known only once the simulator runs, hence the "{base}" placeholder. The text
    // ends after the colon because these routes set no response body.
    return std::string("HTTP error: HTTP ") + code +
           " from {base}/api/accounts/switch?accountId=20077: ";
  };
  const struct {
    const char* name;
    std::string tables;
    // It is true in the case without an account list, so that the guard is not what stops the
    // connection and the missing list has to be reported itself.
    bool allow_live;
    std::string expected;
  } cases[] = {
      {"switch refused with 500", refuse_switch + "status = 500\n", false, refused("500")},
      {"switch refused with 403", refuse_switch + "status = 403\n", false, refused("403")},
      {"no account list within the window", "[push]\nsilent = true\n", true,
       "WebSocket error: No account list arrived on the push channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform platform("", c.tables);
    ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
    ::setenv("SSL_CERT_FILE", platform.ca_file().c_str(), 1);
    velk::Config config;
    config.broker.base_url = platform.base_url();
    config.account.id = "20077";
    config.account.allow_live = c.allow_live;
    // This connect runs inside the test process, so SSL_CERT_FILE is set in the process's own
    // environment around it, and not passed to a child as Platform::cli does.
    auto session = velk::dxtrade::connect_with(config, fast);
    // If a session is handed out after all, an order is tried through it, so the record check
    // below would show where it went.
    if (session) {
      (void)session->handle->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, "DAY",
                                         std::nullopt, std::nullopt);
    }
    ::unsetenv("SSL_CERT_FILE");
    // Matches on the path prefix, so order placement, cancelling and history would all be caught,
    // and prints the body of an offending request.
    for (const auto& e : requests(platform.record())) {
      EXPECT_FALSE(e["target"].get<std::string>().starts_with("/api/orders")) << e["body"];
    }
    std::string expected = c.expected;
    if (const auto at = expected.find("{base}"); at != std::string::npos) {
      // The 6 is the length of "{base}", so the placeholder is replaced as a whole.
      expected.replace(at, 6, platform.base_url());
    }
    // A successful connect is turned into the word "connected", so one comparison covers both
    // outcomes and a failure prints what happened.
    EXPECT_EQ(session ? "connected" : session.error().message(), expected);
  }
}

TEST(DxTradeConnectE2E, LiveAccountGuardOutcomes) {
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  // 20077 is the demo platform's live account. With allow_live = false the run has to end before
  // any report is printed, which the empty stdout confirms.
  const CliRun live = platform.cli("status", "id = \"20077\"\nallow_live = false");
  EXPECT_EQ(live.status, 1);
  // Some(false) means the platform said the account is not paper. A platform that said nothing
  // gives None, as in the next test; the guard refuses both.
  EXPECT_NE(live.err.find("Connection failed: live account guard: account 20077 is not a paper "
                          "account (paperMoney=Some(false)). Set allow_live = true to trade on "
                          "live accounts.\n"),
            std::string::npos)
      << live.err;
  EXPECT_TRUE(live.out.empty());
}

TEST(DxTradeConnectE2E, PlatformWithoutAccountsEndsInTheGuardAfterTheWindow) {
  Platform platform("", "[push]\nsilent = true\n");
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  const auto start = std::chrono::steady_clock::now();
  const CliRun run = platform.cli("status");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("live account guard: account unknown is not a paper account "
                         "(paperMoney=None)"),
            std::string::npos)
      << run.err;
  // The lower bound shows that the program waited out its window before giving up, and the upper
  // bound that it did not wait through a second one of that length.
  EXPECT_GE(took, 12s);
  EXPECT_LT(took, 20s);
  // With no account known there is nothing to switch to, so no switch request may be sent.
  for (const auto& e : requests(platform.record())) {
    EXPECT_EQ(e["target"].get<std::string>().find("/api/accounts/switch"), std::string::npos);
  }
}

TEST(DxTradeConnectE2E, HistoryProbeSendsTheApiHeaderSet) {
  // A fixed id is set in the scenario, so the test can recognise it when it comes back as a
  // request header.
  const std::string tracking = "0123abcd-0000-4000-8000-00000000beef";
  Platform platform("", "[push]\ntracking_id = \"" + tracking + "\"\n");
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  const CliRun run = platform.cli("probe-history");
  EXPECT_EQ(run.status, 0) << run.err;
  // Points into `reqs`, which is a named local for that reason: the vector must stay alive and
  // unchanged while `history` is used. It stays null if no such request was made.
  const Json* history = nullptr;
  const auto reqs = requests(platform.record());
  for (const auto& e : reqs) {
    if (e["target"].get<std::string>().starts_with("/api/orders/historyToOrders?from=")) {
      history = &e;
    }
  }
  ASSERT_NE(history, nullptr);
  EXPECT_EQ((*history)["method"], "POST");
  EXPECT_EQ(
      header_names(*history),
      (std::vector<std::string>{
          "Host", "User-Agent", "Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
          "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id", "Sec-CH-UA",
          "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest", "Sec-Fetch-Mode",
          "Sec-Fetch-Site", "Origin", "Referer", "Cookie", "Content-Length"}));
  // The value proves that the id received over the push channel was handed on to the HTTP side.
  EXPECT_EQ(header(*history, "X-Atmosphere-tracking-id"), tracking);
}

TEST(DxTradeConnectE2E, DebugLinesOnlyWithVelkDebug) {
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    // The two runs differ only in VELK_DEBUG; both use the same simulator and HOME.
    const CliRun run =
        platform.cli("positions", "allow_live = false",
                     {{"VELK_DEBUG", debug ? std::optional<std::string>("") : std::nullopt}});
    ASSERT_EQ(run.status, 0) << run.err;
    // Comparing "was it found" with `debug` checks both directions in one line: present when on,
    // absent when off.
    EXPECT_EQ(run.err.find("[ws] ") != std::string::npos, debug);
    EXPECT_EQ(run.err.find("[state] ") != std::string::npos, debug);
    // Debug output must stay off stdout in both runs, since the report is printed there.
    EXPECT_EQ(run.out.find("[ws]"), std::string::npos);
    EXPECT_NE(run.out.find("TSLA"), std::string::npos) << run.out;
  }
}

TEST(DxTradeConnectE2E, PushChannelRefusesAnUntrustedCertificate) {
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  const std::string url = velk::dxtrade::ws::push_url(platform.base_url());
  ::unsetenv("SSL_CERT_FILE");
  // No TLS context is passed, so this call and the one below each work with the trust settings in
  // force when they are made.
  auto refused = velk::dxtrade::ws::open(url, "", platform.base_url());
  ASSERT_FALSE(refused);
  // The text comes from certificate verification, so it tells this refusal apart from the
  // platform's own "declined", which comes after TLS has succeeded.
  EXPECT_NE(refused.error().detail().find("certificate verify failed"), std::string::npos)
      << refused.error().detail();
  ::setenv("SSL_CERT_FILE", platform.ca_file().c_str(), 1);
  // The variable is unset again before the result is asserted, because a failing ASSERT leaves the
  // test at once and would pass the setting on to the next one.
  auto trusted = velk::dxtrade::ws::open(url, "", platform.base_url());
  ::unsetenv("SSL_CERT_FILE");
  // TLS passes; the platform then declines a channel without a login session.
  ASSERT_FALSE(trusted);
  EXPECT_NE(trusted.error().detail().find("declined"), std::string::npos)
      << trusted.error().detail();
}

// A session reads its trust store once: what the requests trusted, its push channel trusts,
// even after SSL_CERT_FILE has changed; a new context reads the store as it is now.
TEST(DxTradeConnectE2E, RequestsAndPushChannelShareOneTrustStore) {
  namespace http = velk::dxtrade::http;
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  ::setenv("SSL_CERT_FILE", platform.ca_file().c_str(), 1);
  // Created while SSL_CERT_FILE points at the simulator's certificate. The shared pointer lets the
  // HTTP client and the push channel use the same context.
  auto tls = std::make_shared<velk::dxtrade::TlsContext>();
  http::Client client({}, tls);
  auto page = client.send({http::Method::Get, platform.base_url(), {}, {}});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200);

  velk::dxtrade::ws::OpenOptions shared;
  // Passing the context is what makes the channel trust the simulator here, as the variable has
  // been unset by now.
  shared.tls = tls;
  auto channel = velk::dxtrade::ws::open(velk::dxtrade::ws::push_url(platform.base_url()), "",
                                         platform.base_url(), shared);
  // TLS passes; the platform then declines a channel without a login session.
  ASSERT_FALSE(channel);
  EXPECT_NE(channel.error().detail().find("declined"), std::string::npos)
      << channel.error().detail();

  // A client built without a context gets its own and reads the environment as it is now, so the
  // same URL that just answered 200 is refused.
  auto fresh = http::Client().send({http::Method::Get, platform.base_url(), {}, {}});
  ASSERT_FALSE(fresh);
  EXPECT_NE(fresh.error().detail().find("SSL certificate"), std::string::npos)
      << fresh.error().detail();
}

}  // namespace

// The four reports exactly as a user sees them for the demo platform's snapshot. The second
// order carries neither instrument nor side nor legs, as the platform often sends it.
TEST(DxTradeConnectE2E, ReportsPrintTheDemoSnapshotExactly) {
  Platform platform;
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  // The commands only read, so they can share one simulator. The figures agree with each other:
  // cost is quantity times cost basis, 50 × 182.50 = 9125.00 for AAPL and, for the short position,
  // -15 × 240.00 = -3600.00. Column widths and the final newline are part of the comparison.
  const struct {
    const char* command;
    const char* expected;
  } cases[] = {
      {"status",
       "=== Account Status ===\nAccount:  D-10042 (DEMO-10042)\nType:     Paper\nCurrency: USD\n\n"
       "--- Metrics ---\nEquity:             101234.50\nCash Balance:        87450.25\n"
       "Available Funds:     87450.25\nOpen P&L:             1234.50\n"
       "Initial Margin:      13784.25\n\nPositions: 3\nOrders:    2\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL           50.0      9125.00       182.50\n"
       "MSFT           20.0      8240.00       412.00\n"
       "TSLA          -15.0     -3600.00       240.00\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "AAPL          BUY    LIMIT     10.0     175.00    WORKING\n"
       "MSFT         SELL STOP_LIMIT      5.0     420.00    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n  D-10042 (DEMO-10042) - Paper STOCK, ETF *\n"
       "  20077 (LIVE-20077) - Live STOCK\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const CliRun run = platform.cli(c.command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, c.expected);
  }
}

// Orders and positions pushed before the account list wait in the state's buffers and become
// the current account's lists when ACCOUNTS names it; data for another account is dropped.
// The platform then closes the channel mid-snapshot: collection ends and connect goes on.
TEST(DxTradeConnectE2E, ReportsShowDataBufferedBeforeTheAccountList) {
  Platform platform("", R"toml(
[push]
close_after = 1

[[push.inject]]
after = 0
text = '{"type":"POSITIONS","accountId":"D-10042","body":[{"positionKey":{"instrumentId":3001,"positionCode":"AAPL-LONG"},"quantity":7,"cost":1.5,"costBasis":2.25}]}'

[[push.inject]]
after = 0
text = '{"type":"ORDERS","accountId":"D-10042","body":[{"instrument":"IBM","side":"BUY","type":"MARKET","status":"PENDING","quantity":99,"legs":[{"quantity":3,"price":101.5}]}]}'

[[push.inject]]
after = 0
text = '{"type":"ORDERS","accountId":20077,"body":[{"instrument":"GE","side":"SELL","type":"LIMIT","status":"WORKING"}]}'
)toml");
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();

  // The values show which field wins. The order prints its leg's quantity 3 and not the outer 99,
  // and takes its price 101.50 from the leg. The position has no symbol, so its code is shown, and
  // cost and cost basis are printed as sent: 7 × 2.25 would be 15.75. The GE order of account
  // 20077 is not counted, and no metrics arrived, so that section is left out.
  const std::pair<const char*, const char*> reports[] = {
      {"status",
       "=== Account Status ===\nAccount:  D-10042 (DEMO-10042)\nType:     Paper\n"
       "Currency: USD\n\nPositions: 1\nOrders:    1\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL-LONG       7.0         1.50         2.25\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "IBM           BUY   MARKET      3.0     101.50    PENDING\n"},
  };
  for (const auto& [subcommand, report] : reports) {
    SCOPED_TRACE(subcommand);
    // Each command is a new process with a new login and channel, so the injected messages are
    // pushed and buffered afresh for each report.
    const CliRun run = platform.cli(subcommand);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, report);
  }
}

// A bar inside a JSON string of a pushed frame is text, not a piece separator: the position
// whose login holds one is listed.
TEST(DxTradeConnectE2E, PositionWithABarInItsTextIsListed) {
  Platform platform("", R"toml(
[push]
close_after = 1

[[push.inject]]
after = 0
text = '{"type":"POSITIONS","accountId":"D-10042","body":[{"uid":"P-9","positionKey":{"instrumentId":3001,"positionCode":"AAPL-LONG"},"symbol":"AAPL","quantity":5,"cost":900.0,"costBasis":180.0,"userLogin":"demo|web"}]}'
)toml");
  ASSERT_FALSE(platform.base_url().empty()) << platform.sim_errors();
  const CliRun run = platform.cli("positions");
  EXPECT_EQ(run.status, 0) << run.err;
  // Cutting the frame at the bar in "demo|web" would leave two pieces that are not valid JSON, and
  // the row would be missing. As the position has a symbol, "AAPL" is shown and not the code
  // AAPL-LONG.
  EXPECT_EQ(run.out,
            "Symbol          Qty         Cost   Cost Basis\n"
            "----------------------------------------------\n"
            "AAPL            5.0       900.00       180.00\n");
}
