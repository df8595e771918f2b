// velk-cli watch end to end against velk-sim: the snapshot and the changes as text and as
// JSON lines valid against the schema, --for, SIGINT and SIGTERM, the faults of a long run
// survived with a state equal to a fresh snapshot, and its usage errors (--no-reconnect
// against each fault is in test_fault_matrix.cpp). DXtrade runs need the Secret Service of
// scripts/with-keyring.sh.
#include "support/broker_setups.hpp"
#include "support/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace velk::test {
namespace {

using nlohmann::json;

// Each test runs the command against a simulator of its own setup and judges the exit status, the
// captured output and, in some cases, the simulator's log of the session. JSON output is split
// here into one document per line, and connection_states and last_snapshot reduce that list to
// what the tests compare. A snapshot is compared with new runs of status and orders on the same
// setup, so the simulator must still be up at that point. Runs that wait for an event tie a signal
// to a piece of output; where --for is given as well, it is only the time limit.
std::vector<json> documents(const std::string& out) {
  std::vector<json> docs;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    // The false turns exceptions off, so a line that is not JSON becomes a discarded value and the
    // list keeps one entry per output line.
    docs.push_back(json::parse(line, nullptr, false));
  }
  return docs;
}

// Equal states in a row collapse into one, so the number of reconnect attempts does not matter:
// connected, lost, reconnecting, reconnecting, restored gives four entries. A state that comes
// back later is listed again, because only the last entry is compared.
std::vector<std::string> connection_states(const std::vector<json>& docs) {
  std::vector<std::string> states;
  for (const auto& d : docs) {
    if (d.value("event", "") != "connection") continue;
    const std::string s = d["state"];
    if (states.empty() || states.back() != s) states.push_back(s);
  }
  return states;
}

// The last snapshot document, or null.
json last_snapshot(const std::vector<json>& docs) {
  json found;
  for (const auto& d : docs) {
    // Later snapshots overwrite earlier ones, so the newest in output order is left.
    if (d.value("event", "") == "snapshot") found = d;
  }
  return found;
}

// What a fresh `status` and `orders` say, in the snapshot's terms.
template <class Setup>
void expect_snapshot_equals_fresh_reports(const Setup& setup, const json& snapshot) {
  // Stops on the null that last_snapshot gives when there was no snapshot. ASSERT returns from
  // this helper only; the calling test goes on with its next statement.
  ASSERT_TRUE(snapshot.is_object());
  // Both reports come from separate runs that connect on their own, so they show the broker's
  // state and nothing that the watch remembered.
  const auto status = setup.run({"--json", "status"});
  const auto orders = setup.run({"--json", "orders"});
  ASSERT_EQ(status.status, 0) << status.err;
  const json s = json::parse(status.out);
  EXPECT_EQ(snapshot["account_id"], s["account_id"]);
  EXPECT_EQ(snapshot["account"], s["account"]);
  EXPECT_EQ(snapshot["orders"], json::parse(orders.out)["orders"]);
  // Positions are compared by number only: the count in the status report against the length of
  // the snapshot's list.
  EXPECT_EQ(snapshot["positions"].size(), s["counts"]["positions"].get<std::size_t>());
}

TEST(WatchUsage, BadForOrSymbolsEndWithStatusTwoBeforeConnecting) {
  // For --for these are zero, a negative number, a word and a number with a unit; for --symbols an
  // empty list, an empty entry in the middle, one at the end, and a blank after the comma.
  const std::vector<std::vector<std::string>> cases = {
      {"watch", "--for", "0"},         {"watch", "--for", "-1"},
      {"watch", "--for", "soon"},      {"watch", "--for", "1s"},
      {"watch", "--symbols", ""},      {"watch", "--symbols", "AAPL,,MSFT"},
      {"watch", "--symbols", "AAPL,"}, {"watch", "--symbols", "AAPL, MSFT"},
  };
  CliHome home;  // no configuration at all: a connect attempt would fail with status 1
  for (const auto& args : cases) {
    const auto run = home.run(args);
    EXPECT_EQ(run.status, 2) << args.back() << "\n" << run.err;
    EXPECT_NE(run.err.find("Usage error: "), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("Connecting"), std::string::npos) << run.err;
  }
}

TEST(WatchDxTrade, JsonLinesFollowTheSchemaAndShowOnlyTheAskedQuotes) {
  DxSetup setup;
  ASSERT_FALSE(setup.base_url().empty()) << setup.sim_errors();
  const auto run = setup.run({"--json", "watch", "--for", "3", "--symbols", "AAPL"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(schema_problems(run.out), "");
  const auto docs = documents(run.out);
  // docs[0] and docs[1] are read next, so a shorter list has to end the test here.
  ASSERT_GE(docs.size(), 2u) << run.out;
  EXPECT_EQ(docs[0]["event"], "connection");
  EXPECT_EQ(docs[0]["state"], "connected");
  EXPECT_EQ(docs[1]["event"], "snapshot");
  // The count guards the loop: without any quote event the symbol check would pass without having
  // looked at anything.
  int quotes = 0;
  for (const auto& d : docs) {
    if (d.value("event", "") != "quote") continue;
    ++quotes;
    EXPECT_EQ(d["quote"]["symbol"], "AAPL");
  }
  EXPECT_GT(quotes, 0) << run.out;
  expect_snapshot_equals_fresh_reports(setup, docs[1]);
}

TEST(WatchDxTrade, TextLinesCarryTimestamps) {
  DxSetup setup;
  ASSERT_FALSE(setup.base_url().empty()) << setup.sim_errors();
  const auto run = setup.run({"watch", "--for", "2", "--symbols", "MSFT"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::regex stamped(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z .+)");
  std::istringstream lines(run.out);
  std::string first;
  std::getline(lines, first);
  // The stamp takes 24 characters (10 for the date, 1 for T, 12 for the time, 1 for Z) and a blank
  // follows, so the text starts at index 25.
  EXPECT_EQ(first.substr(25), "connection: connected") << first;
  EXPECT_TRUE(std::regex_match(first, stamped)) << first;
  EXPECT_NE(run.out.find(" snapshot\n=== Account Status ===\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Z quote MSFT bid "), std::string::npos) << run.out;
}

TEST(WatchDxTrade, StopSignalsEndWithStatusZeroAndACleanClose) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // A new setup for each signal, so the record read below belongs to this run alone.
    DxSetup setup;
    ASSERT_FALSE(setup.base_url().empty()) << setup.sim_errors();
    CliOptions options;
    options.signal = sig;
    // The signal waits for the snapshot, so it hits a run that is already watching and not one
    // that is still connecting. Without --for, nothing else ends this run.
    options.signal_on_output = "\"event\":\"snapshot\"";
    const auto run = setup.run({"--json", "watch"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // The push channel was closed by the client with a close frame, not dropped.
    const std::string record = read_file(setup.record_file());
    EXPECT_NE(record.find(R"("event":"ws_close")"), std::string::npos) << record;
    EXPECT_NE(record.find(R"("by":"client")"), std::string::npos) << record;
  }
}

// All cases must show the same four states; what tells them apart is whether the simulator's
// record contains a 503.
TEST(WatchDxTrade, EachPushFaultIsSurvivedWithAFreshSnapshot) {
  struct Case {
    const char* name;
    const char* push;
    bool refused;  // some upgrade was refused before the reconnect got through
  };
  // Each fault comes 4 s after the snapshot: after connect's account switch and its pause.
  const Case cases[] = {
      {"channel closed", "close_after_seconds = 4\ntimes = 1\n", false},
      {"channel dropped", "close_after_seconds = 4\nclose_abrupt = true\ntimes = 1\n", false},
      {"session expired, upgrades refused for a while",
       "close_after_seconds = 4\ntimes = 1\nexpire_session = true\nrefuse_seconds = 3\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's lines complete the [push] table opened here, so they have to be plain keys of
    // that table.
    DxSetup setup("", std::string("[push]\n") + c.push);
    ASSERT_FALSE(setup.base_url().empty()) << setup.sim_errors();
    CliOptions options;
    options.signal = SIGINT;
    // The run is stopped once the connection is reported as restored; --for 30 ends it if that
    // never happens, and the state comparison then fails.
    options.signal_on_output = "\"state\":\"restored\"";
    const auto run = setup.run({"--json", "watch", "--for", "30"}, options);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(schema_problems(run.out), "");
    const auto docs = documents(run.out);
    EXPECT_EQ(connection_states(docs),
              (std::vector<std::string>{"connected", "lost", "reconnecting", "restored"}))
        << run.out;
    expect_snapshot_equals_fresh_reports(setup, last_snapshot(docs));
    const std::string record = read_file(setup.record_file());
    // Comparing two booleans checks both directions: a 503 must be in the record when c.refused is
    // true and must be absent when it is false.
    EXPECT_EQ(record.find(R"("status":503)") != std::string::npos, c.refused) << record;
  }
}

TEST(WatchIbkr, DroppedGatewayIsSurvivedWithAFreshSnapshot) {
  auto scenario = TwsSetup::default_scenario();
  // One drop after 2.5 s, then 1 s of refused connections. The limit of one matters: the restored
  // session must not be dropped again before the checks.
  scenario.drop_after_ms = 2500;
  scenario.refuse_ms = 1000;
  scenario.timed_fault_times = 1;
  TwsSetup setup(std::move(scenario));
  ASSERT_TRUE(setup.started());
  CliOptions options;
  options.signal = SIGINT;
  options.signal_on_output = "\"state\":\"restored\"";
  const auto run = setup.run({"--json", "watch", "--for", "40"}, options);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(schema_problems(run.out), "");
  const auto docs = documents(run.out);
  EXPECT_EQ(connection_states(docs),
            (std::vector<std::string>{"connected", "lost", "reconnecting", "restored"}))
      << run.out;
  // The reconnect comes back as the same client id: TWS lets only the id that placed an
  // order cancel it.
  ASSERT_TRUE(setup.sim().wait_idle(std::chrono::seconds(10)));
  std::vector<std::string> client_ids;
  for (const auto& line : setup.sim().request_log()) {
    const json r = json::parse(line);
    // The client id is field 2 of a message with id 71. Two equal entries in the list mean one
    // first connection and exactly one reconnect under the same id.
    if (r.value("msg_id", 0) == 71) client_ids.push_back(r["fields"][2]);
  }
  EXPECT_EQ(client_ids, (std::vector<std::string>{"2001", "2001"}));
  // Only the watched account's orders (order 8 is DU7654321's).
  const json snapshot = last_snapshot(docs);
  // The size is asserted first because element 0 is read next; together the two checks leave order
  // 7 as the only one.
  ASSERT_EQ(snapshot["orders"].size(), 1u) << snapshot.dump();
  EXPECT_EQ(snapshot["orders"][0]["id"], "7");
  expect_snapshot_equals_fresh_reports(setup, snapshot);
}

TEST(WatchIbkr, QuotesFromTheDelayedFeedAreMarked) {
  auto scenario = TwsSetup::default_scenario();
  scenario.no_live_market_data = true;
  // Twenty ticks a second leave room for many quotes within the 1.5 s of each run.
  scenario.ticks_per_second = 20;
  TwsSetup setup(std::move(scenario));
  ASSERT_TRUE(setup.started());
  const auto text = setup.run({"watch", "--for", "1.5", "--symbols", "AAPL"});
  ASSERT_EQ(text.status, 0) << text.err;
  int quotes = 0;
  std::istringstream lines(text.out);
  for (std::string line; std::getline(lines, line);) {
    // The Z is the end of the time stamp, so only quote lines count and not other lines that name
    // the symbol.
    if (line.find("Z quote AAPL ") == std::string::npos) continue;
    ++quotes;
    EXPECT_TRUE(line.ends_with(" DELAYED")) << line;
  }
  EXPECT_GT(quotes, 0) << text.out;

  const auto as_json = setup.run({"--json", "watch", "--for", "1.5", "--symbols", "AAPL"});
  ASSERT_EQ(as_json.status, 0) << as_json.err;
  EXPECT_EQ(schema_problems(as_json.out), "");
  int marked = 0;
  for (const auto& doc : documents(as_json.out)) {
    if (doc.value("event", "") != "quote") continue;
    // A missing delayed field reads as false and fails in the same way as an explicit false.
    EXPECT_EQ(doc["quote"].value("delayed", false), true) << doc;
    ++marked;
  }
  EXPECT_GT(marked, 0) << as_json.out;
}

TEST(WatchIbkr, SigintDuringABackoffWaitEndsWithStatusZero) {
  auto scenario = TwsSetup::default_scenario();
  scenario.drop_after_ms = 2500;
  scenario.refuse_ms = 600000;  // no reconnect gets through
  TwsSetup setup(std::move(scenario));
  ASSERT_TRUE(setup.started());
  CliOptions options;
  options.signal = SIGINT;
  options.signal_on_output = "connection: reconnecting, attempt 3 ";  // a wait of about 4 s
  const auto run = setup.run({"watch"}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  // A restored line would mean that the signal came after a reconnect and not during the wait.
  EXPECT_EQ(run.out.find("restored"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("connection: lost ("), std::string::npos) << run.out;
}

}  // namespace
}  // namespace velk::test
