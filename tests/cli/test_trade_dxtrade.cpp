// buy, sell, close and cancel on DXtrade, end to end: the built velk-cli against velk-sim
// (TLS, demo scenario) on loopback. The simulator records every request, so the tests compare
// the bodies byte for byte. Needs the Secret Service of scripts/with-keyring.sh.
#include "support/broker_setups.hpp"
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/json_schema.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velk::test::CliOutcome;

// One simulator for the whole suite; each test reads the requests its own runs added.
class TradeDxtrade : public testing::Test {
 protected:
  // Runs once, before the suite's first test. The scenario must be on disk before the simulator
  // starts, because the simulator gets it by path. The unnamed ofstream closes, and so flushes, at
  // the end of its own statement.
  static void SetUpTestSuite() {
    dir_ = new velk::test::TempDir("velk-trade-dx");
    std::ofstream(dir_->path() / "scenario.toml") << velk::test::sim_scenario_text();
    // The simulator leaves two files beside the scenario that the fixture reads back: run() points
    // SSL_CERT_FILE at ca.pem so that velk-cli accepts the TLS certificate, and records() parses
    // record.jsonl.
    sim_ = new velk::test::SimProcess(
        {"--scenario", (dir_->path() / "scenario.toml").string(), "--tls", "--ca-out",
         (dir_->path() / "ca.pem").string(), "--record", (dir_->path() / "record.jsonl").string()},
        dir_->path());
  }
  static void TearDownTestSuite() {
    // The simulator goes first, since its scenario, certificate and record files live in the
    // directory deleted next.
    delete sim_;
    delete dir_;
  }
  // A failed assertion here keeps the test body from running, so no test works against a simulator
  // that did not come up.
  void SetUp() override {
    ASSERT_FALSE(sim_->base_url().empty()) << sim_->errors();
    fs::create_directories(home());
    // The record file grows over the whole suite. With 40 entries on file at this point,
    // requests() starts at index 40 and passes over what earlier tests sent.
    mark_ = records().size();
  }

  // The same home serves the whole suite, so what one run stores under it is there for the runs of
  // later tests.
  static fs::path home() { return dir_->path() / "home"; }
  static const std::string& base_url() { return sim_->base_url(); }

  // Runs velk-cli with a config for the simulator's login; `account` holds [account] lines. The
  // credentials go in the file each time: the first run moves them to the store.
  // `typed`: standard input is a terminal on which this is typed.
  CliOutcome run(std::vector<std::string> args, const std::string& account = "",
                 std::optional<std::string> typed = std::nullopt) const {
    // The file is written anew for each run, so the account lines of one run do not carry over to
    // the next.
    const fs::path config = dir_->path() / "config.toml";
    std::ofstream(config) << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << base_url()
                          << "\"\n"
                          << velk::test::sim_credentials_toml() << "\n"
                          << "[account]\n"
                          << account << "\n";
    // The config option goes ahead of the caller's arguments, where global options belong:
    // {"--json", "orders"} becomes -c config.toml --json orders.
    args.insert(args.begin(), {"-c", config.string()});
    velk::test::CliOptions options;
    options.env["HOME"] = home().string();
    options.env["SSL_CERT_FILE"] = (dir_->path() / "ca.pem").string();
    // An absent `typed` leaves standard input other than a terminal, which is the case where a
    // live account needs --yes. The text in type_after_err is part of the live-account prompt.
    if (typed) {
      options.stdin_terminal = true;
      options.stdin_text = *typed;
      options.type_after_err = "Type yes to send";
    }
    return velk::test::run_cli(args, options);
  }

  // Reads the file afresh on each call, so a call made after a run sees that run's entries. A file
  // that does not exist gives an empty list.
  static std::vector<Json> records() {
    std::vector<Json> out;
    std::ifstream in(dir_->path() / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(Json::parse(line));
    }
    return out;
  }
  // The HTTP requests this test's runs made, as "METHOD target".
  std::vector<Json> requests() const {
    std::vector<Json> out;
    const auto all = records();
    // mark_ counts entries of every kind, not just requests, so the skip by index has to come
    // before the filter on "event".
    for (std::size_t i = mark_; i < all.size(); ++i) {
      if (all[i]["event"] == "request") out.push_back(all[i]);
    }
    return out;
  }
  // Compares the path without its query: "/api/accounts/switch?accountId=D-10042" counts for
  // "/api/accounts/switch". The match is on the whole path, so a pre-check to
  // "/api/prospectiveMetrics/orders/single" does not count as an order to "/api/orders/single".
  std::vector<Json> requests_to(const std::string& path) const {
    std::vector<Json> out;
    for (const auto& r : requests()) {
      const std::string target = r["target"];
      if (target.substr(0, target.find('?')) == path) out.push_back(r);
    }
    return out;
  }
  // The trading requests: pre-checks, orders, closes and cancels.
  std::size_t trading_requests() const {
    // Counts from mark_ on. A market buy gives 2, its pre-check and its order; closing a whole
    // position gives 1; a dry run or a refusal must give 0.
    return requests_to("/api/prospectiveMetrics/orders/single").size() +
           requests_to("/api/orders/single").size() + requests_to("/api/positions/close").size() +
           requests_to("/api/orders/cancel").size();
  }

  // Static because one directory and one simulator serve every test of the suite, while GoogleTest
  // builds a new fixture object for each test.
  static inline velk::test::TempDir* dir_ = nullptr;
  static inline velk::test::SimProcess* sim_ = nullptr;
  // Index into records() of the first entry that belongs to the current check. SetUp sets it, and
  // a test moves it forward when it wants to count from a later point.
  std::size_t mark_ = 0;
};

// `expected` with "<RID>" where the request id goes: the body must equal it byte for byte, the
// request id being a fresh "gwt-uid-NNNN-<uuid>".
void expect_body(const std::string& body, const std::string& expected) {
  // The id is "gwt-uid-" (8 characters), a number from 1000 to 9999 (4), a hyphen (1) and 36
  // characters of uuid: 49 in all, the length cut from the body when the confirmation is checked.
  static const std::regex kRequestId(R"re("requestId":"(gwt-uid-[1-9][0-9]{3}-[0-9a-f-]{36})")re");
  std::smatch found;
  // A failed match leaves this helper but not the test that called it.
  ASSERT_TRUE(std::regex_search(body, found, kRequestId)) << body;
  std::string want = expected;
  // The id differs from run to run, so the one found in the body is put into the expected text and
  // the rest is compared literally. `expected` must contain "<RID>" (5 characters); without it
  // replace() throws.
  want.replace(want.find("<RID>"), 5, found[1].str());
  EXPECT_EQ(body, want);
}

TEST_F(TradeDxtrade, OrdersAndClosesSendTheNormalisedBodyOnce) {
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string path;  // where the request goes
    // Whether the same body is also sent to the pre-check path. Closing a whole position goes by
    // its position code and has no pre-check; closing a part is an ordinary order and has one.
    bool pre_check;
    // The quantity carries the side as its sign: selling 2.5 sends -2.5, while buying 5 to close
    // part of a short sends 5. Keys are in alphabetical order, and a whole limit price keeps its
    // decimal, 240 becoming 240.0.
    std::string body;
    // The line shown to the user. Unlike the body it gives the size without a sign, so the same
    // sell reads "SELL 2.5".
    std::string preview;
  } cases[] = {
      {"market buy",
       {"buy", "AAPL", "10"},
       "/api/orders/single",
       true,
       R"({"accountId":"D-10042","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":10,"requestId":"<RID>","timeInForce":"DAY"})",
       "Order: BUY 10 AAPL MARKET, price market, DAY, account D-10042 (Paper)"},
      {"limit sell, time in force in lower case",
       {"sell", "MSFT", "2.5", "--limit", "415.5", "--tif", "gtc"},
       "/api/orders/single",
       true,
       R"({"accountId":"D-10042","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"MSFT"}],"limitPrice":415.5,"orderSide":"SELL","orderType":"LIMIT","quantity":-2.5,"requestId":"<RID>","timeInForce":"GTC"})",
       "Order: SELL 2.5 MSFT LIMIT, price 415.5, GTC, account D-10042 (Paper)"},
      {"whole limit price, mixed-case time in force",
       {"sell", "TSLA", "3", "--limit", "240", "--tif", "Ioc"},
       "/api/orders/single",
       true,
       R"({"accountId":"D-10042","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"TSLA"}],"limitPrice":240.0,"orderSide":"SELL","orderType":"LIMIT","quantity":-3,"requestId":"<RID>","timeInForce":"IOC"})",
       "Order: SELL 3 TSLA LIMIT, price 240, IOC, account D-10042 (Paper)"},
      {"close a whole position by its code",
       {"close", "AAPL"},
       "/api/positions/close",
       false,
       R"({"positionKey":{"accountId":"D-10042","positionCode":"AAPL-LONG","symbol":"AAPL"},"requestId":"<RID>"})",
       "Close: SELL 50 AAPL MARKET, price market, DAY, the whole position AAPL-LONG, account "
       "D-10042 (Paper)"},
      {"close part of a short position",
       {"close", "TSLA", "--qty", "5"},
       "/api/orders/single",
       true,
       R"({"accountId":"D-10042","directExchange":false,"legs":[{"instrumentId":3003,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"TSLA"}],"orderSide":"BUY","orderType":"MARKET","quantity":5,"requestId":"<RID>","timeInForce":"DAY"})",
       "Close: BUY 5 TSLA MARKET, price market, DAY, 5 of 15, account D-10042 (Paper)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Four of the five cases post to the same path, so without moving the mark the second one
    // would already find two orders where one is expected.
    mark_ = records().size();
    const CliOutcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The newlines on both sides make the preview a line of its own, with other output before it.
    EXPECT_NE(r.err.find("\n" + c.preview + "\n"), std::string::npos) << r.err;
    const auto sent = requests_to(c.path);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    EXPECT_EQ(sent[0]["status"], 200);
    const std::string body = sent[0]["body"];
    expect_body(body, c.body);
    const auto checks = requests_to("/api/prospectiveMetrics/orders/single");
    ASSERT_EQ(checks.size(), c.pre_check ? 1u : 0u);
    if (c.pre_check) {
      // The two bodies are compared as raw text, so the pre-check must carry the very request id
      // that the order carries.
      EXPECT_EQ(checks[0]["body"], body);
    }
    // Counts over the four trading paths together, which catches a stray request that the checks
    // on single paths would miss, such as a whole close that also placed an order.
    EXPECT_EQ(trading_requests(), c.pre_check ? 2u : 1u);
    // The broker's confirmation, one line.
    EXPECT_NE(r.out.find(body.substr(body.find("gwt-uid-"), 49)), std::string::npos) << r.out;
    // The first newline is also the last character, so the output is a single line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  }
}

// The account asked for is already the platform's current one, so nothing switches it.
TEST_F(TradeDxtrade, AnOrderOnTheCurrentAccountSkipsTheSwitch) {
  const CliOutcome r = run({"buy", "AAPL", "1"}, "id = \"D-10042\"");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(requests_to("/api/accounts/switch").empty());
  EXPECT_EQ(requests_to("/api/orders/single").size(), 1u);
}

TEST_F(TradeDxtrade, DryRunShowsTheRequestAndSendsNothing) {
  CliOutcome r = run({"buy", "AAPL", "10", "--limit", "189.5", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = "POST " + base_url() + "/api/orders/single\n";
  ASSERT_TRUE(r.out.starts_with(head)) << r.out;
  // What follows the head is the body and one closing newline; the 1 subtracted drops that newline
  // so the comparison stays exact.
  expect_body(
      r.out.substr(head.size(), r.out.size() - head.size() - 1),
      R"({"accountId":"D-10042","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":189.5,"orderSide":"BUY","orderType":"LIMIT","quantity":10,"requestId":"<RID>","timeInForce":"DAY"})");
  // ends_with also shows that nothing is written after the dry-run notice.
  EXPECT_TRUE(
      r.err.ends_with("Order: BUY 10 AAPL LIMIT, price 189.5, DAY, account D-10042 "
                      "(Paper)\nDry run: nothing was sent.\n"))
      << r.err;

  r = run({"--json", "close", "AAPL", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // schema_problems gives an empty text when the document fits the schema, and otherwise the text
  // to show.
  EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
  const Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["command"], "close");
  EXPECT_EQ(doc["dry_run"], true);
  EXPECT_EQ(doc["request"]["url"], base_url() + "/api/positions/close");
  EXPECT_EQ(doc["request"]["body"]["positionKey"]["positionCode"], "AAPL-LONG");
  // Covers both runs above. The buy would normally send a pre-check too, so a dry run must hold
  // that back as well.
  EXPECT_EQ(trading_requests(), 0u);
}

TEST_F(TradeDxtrade, LiveAccountWithoutYesSendsNothingWithYesOnce) {
  const std::string live = "allow_live = true";
  // No `typed` is passed, so nobody can be asked. allow_live in the config permits live accounts
  // but does not stand in for the confirmation.
  CliOutcome r = run({"-a", "20077", "buy", "AAPL", "1"}, live);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      "Order: BUY 1 AAPL MARKET, price market, DAY, account 20077 (Live)\n"
      "Account 20077 is a live account: confirm on a terminal or pass --yes; nothing was sent.\n"))
      << r.err;
  // Checked before the next run, so the single order found at the end can come only from the run
  // with --yes.
  EXPECT_EQ(trading_requests(), 0u);

  r = run({"--json", "-a", "20077", "sell", "AAPL", "1", "--yes"}, live);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
  EXPECT_EQ(Json::parse(r.out)["paper"], false);
  const auto sent = requests_to("/api/orders/single");
  ASSERT_EQ(sent.size(), 1u);
  // The record keeps the body as a string inside the JSON entry, so the account is looked for as
  // text.
  EXPECT_NE(sent[0]["body"].get<std::string>().find(R"("accountId":"20077")"), std::string::npos);
}

TEST_F(TradeDxtrade, LiveAccountOnATerminalSendsOnlyAfterYes) {
  const std::string live = "allow_live = true";
  const std::string prompt = "Account 20077 is a LIVE account. Type yes to send it: ";
  // Just the exact lower-case word counts as consent. "\x04" is Ctrl-D, which on a terminal ends
  // the input with no answer given.
  for (const char* answer : {"no\n", "YES\n", "y\n", "\x04"}) {
    SCOPED_TRACE(answer);
    const CliOutcome r = run({"-a", "20077", "buy", "AAPL", "1"}, live, answer);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(prompt), std::string::npos) << r.err;
    EXPECT_EQ(trading_requests(), 0u);
  }
  const CliOutcome r = run({"-a", "20077", "buy", "AAPL", "1"}, live, "yes\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(prompt), std::string::npos) << r.err;
  // The mark has not moved since SetUp, so this one order is the total of all five runs.
  EXPECT_EQ(requests_to("/api/orders/single").size(), 1u);
}

TEST_F(TradeDxtrade, RefusalsSendNothing) {
  CliOutcome r = run({"close", "NFLX"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with("No position in NFLX on account D-10042; nothing was sent.\n"))
      << r.err;
  // The position holds 50, so 51 is one too many. This is a fault in the arguments and ends with
  // status 2, where a missing position ends with 1.
  r = run({"--json", "close", "AAPL", "--qty", "51"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(
      r.err.ends_with("Usage error: --qty 51 is above the size of the AAPL position (50)\n"))
      << r.err;
  EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
  EXPECT_EQ(Json::parse(r.out)["error"]["kind"], "UsageError");
  // An account the login does not have is named with the login's own, for a report too, and
  // not even a switch is asked for.
  const auto switches = requests_to("/api/accounts/switch").size();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-a", "D-99999", "buy", "AAPL", "1"},
        {"-a", "D-99999", "status"}}) {
    r = run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(
        r.err.ends_with("Account D-99999 is not among this login's accounts (D-10042, "
                        "20077)\n"))
        << r.err;
  }
  // Compared with the count taken just before the loop, so a switch made by the runs above does
  // not matter.
  EXPECT_EQ(requests_to("/api/accounts/switch").size(), switches);
  EXPECT_EQ(trading_requests(), 0u);
}

TEST_F(TradeDxtrade, CancelByIdAndAll) {
  const std::string prefix = "/api/orders/cancel?accountId=D-10042&orderChainId=";
  // What cancel --all must cancel: the account's working orders as the platform lists them,
  // those that earlier tests of this suite placed included.
  const auto working = [&](const std::string& symbol) {
    // Builds the request targets that a cancel should produce, in listing order, skipping finished
    // orders. An empty symbol takes every instrument. It runs velk-cli itself and so adds to the
    // record, which is why the mark is moved after each call that prepares an expectation.
    std::vector<std::string> targets;
    const Json listed = Json::parse(run({"--json", "orders"}).out);
    for (const Json& o : listed["orders"]) {
      if (o["finalStatus"] == true || (!symbol.empty() && o["instrument"] != symbol)) continue;
      targets.push_back(prefix + o["orderChainId"].get<std::string>());
    }
    return targets;
  };
  const auto cancelled = [&] {
    // Keeps the whole target, query included, in the order sent. Comparing it with working()
    // therefore checks the account, the ids and their sequence at once.
    std::vector<std::string> targets;
    for (const Json& sent : requests_to("/api/orders/cancel")) {
      EXPECT_EQ(sent["method"], "DELETE");
      targets.push_back(sent["target"]);
    }
    return targets;
  };

  auto expected = working("MSFT");
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(expected.front(), prefix + "780012");
  mark_ = records().size();
  CliOutcome r = run({"cancel", "--all", "MSFT"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(cancelled(), expected);
  EXPECT_TRUE(r.out.starts_with("780012: ")) << r.out;

  expected = working("");
  ASSERT_FALSE(expected.empty());
  // The MSFT orders are gone by now, so the list starts with the demo's AAPL order.
  EXPECT_EQ(expected.front(), prefix + "780011");
  mark_ = records().size();
  r = run({"--json", "cancel", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
  EXPECT_EQ(cancelled(), expected);
  EXPECT_TRUE(working("").empty());

  mark_ = records().size();
  // One id the platform knows and one it does not. Both are sent and the platform refuses the
  // second with 404, so one part succeeds on standard output, the other fails on standard error,
  // and the run as a whole ends with 1.
  r = run({"cancel", "780011", "424242"});
  EXPECT_EQ(r.status, 1);
  auto sent = requests_to("/api/orders/cancel");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(r.out.starts_with("780011: ")) << r.out;
  EXPECT_NE(r.err.find("Cancel 424242 failed: HTTP error: HTTP 404 from "), std::string::npos)
      << r.err;
}

TEST_F(TradeDxtrade, WaitPrintsTheNewOrder) {
  // At a limit of 150 the simulator leaves the order WORKING, so the update seen during the wait
  // is that of an open order.
  const CliOutcome r = run({"--json", "buy", "AAPL", "2", "--limit", "150", "--wait", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
  std::vector<Json> docs;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) docs.push_back(Json::parse(line));
  // The demo's own AAPL order is not news; the new one is.
  ASSERT_EQ(docs.size(), 2u) << r.out;
  // The first document is the answer to the order itself; the second is the update that arrived
  // during the wait.
  EXPECT_EQ(docs[0]["dry_run"], false);
  EXPECT_EQ(docs[1]["event"], "order_update");
  EXPECT_EQ(docs[1]["order"]["status"], "WORKING");
  EXPECT_EQ(docs[1]["order"]["limitPrice"], 150.0);
  EXPECT_NE(docs[1]["order"]["id"], "780011");
}

// The platform reads the whole request, acts on it, then drops the connection: velk-cli cannot
// know whether it happened, so it says so (status 3) and never sends it again.
TEST(TradeDxtradeUnanswered, AnOrderCloseOrCancelWithoutAnAnswerIsUnknownAndNeverRepeated) {
  velk::test::DxSetup dx("", R"(
[[routes]]
path = "/api/orders/single"
drop = true

[[routes]]
path = "/api/positions/close"
drop = true

[[routes]]
path = "/api/orders/cancel"
drop = true
)");
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  // Counts the requests to a path over the simulator's whole record. There is no mark here, so
  // callers take the count before a run and compare the difference.
  const auto sent_to = [&](const std::string& path) {
    std::size_t n = 0;
    std::ifstream in(dx.record_file());
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const Json entry = Json::parse(line);
      if (entry["event"] != "request") continue;
      const std::string target = entry["target"];
      n += target.substr(0, target.find('?')) == path;
    }
    return n;
  };
  const std::string advice = "; check `velk-cli orders` before sending again\n";
  const struct Case {
    std::vector<std::string> args;
    std::string path;
    // Stops at the opening bracket, because the reason inside it is left unchecked.
    std::string line;  // how the error line starts
  } cases[] = {
      {{"buy", "AAPL", "1"}, "/api/orders/single", "The order was sent but no answer came ("},
      {{"close", "AAPL"}, "/api/positions/close", "The close was sent but no answer came ("},
      {{"close", "TSLA", "--qty", "5"},
       "/api/orders/single",
       "The close was sent but no answer came ("},
      {{"cancel", "780011"},
       "/api/orders/cancel",
       "Cancel 780011: the cancel was sent but no answer came ("},
  };
  for (const Case& c : cases) {
    for (const bool json : {false, true}) {
      SCOPED_TRACE(c.args.front() + (json ? " --json" : ""));
      const std::size_t before = sent_to(c.path);
      std::vector<std::string> args = c.args;
      if (json) args.insert(args.begin(), "--json");
      const CliOutcome r = dx.run(args);
      // Status 3 sets an unknown outcome apart from a plain failure, which ends with 1.
      EXPECT_EQ(r.status, 3) << r.err;
      const auto at = r.err.find("\n" + c.line);
      ASSERT_NE(at, std::string::npos) << r.err;
      EXPECT_TRUE(r.err.ends_with(advice)) << r.err;
      // `at` is the newline before the error line, so the search from at + 1 finds the one that
      // ends it.
      EXPECT_EQ(r.err.find('\n', at + 1), r.err.size() - 1) << r.err;  // one line, the last
      // Two cases share the order path and each runs twice, so the check is one more than before,
      // not a fixed total.
      EXPECT_EQ(sent_to(c.path), before + 1);
      if (json) {
        EXPECT_EQ(velk::test::schema_problems(r.out), "") << r.out;
        const Json doc = Json::parse(r.out);
        // A cancel may name several orders and reports an error per result; an order or a close
        // has one error at the top of the document.
        const Json& error =
            c.path == "/api/orders/cancel" ? doc["results"][0]["error"] : doc["error"];
        EXPECT_EQ(error["kind"], "OutcomeUnknown") << r.out;
      } else {
        EXPECT_EQ(r.out, "");
      }
    }
  }
}

}  // namespace
