// buy, sell, close and cancel on IBKR, end to end: the built velk-cli against the TWS
// simulator on loopback. What reached the simulator is read from its request log and decoded
// with the codec, so the tests check the orders TWS would act on.
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/json_schema.hpp"

#include <velk/sim/tws_sim.hpp>
#include <velk/tws/messages.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk {
namespace {

namespace fs = std::filesystem;
using test::CliOutcome;
using test::TempDir;

// Each test calls start() before anything else: it creates the simulator inside the test process,
// and the config needs its port. The simulator's log then collects the requests of every run made
// until sim_ is replaced, so counts in a test add up over its runs.
class TradeIbkr : public testing::Test {
 protected:
  // Port 0 asks for a free port, and write_config() reads the one chosen, so it has to come after
  // the start. It also writes a plain config: a test that wants its own lines must call
  // write_config() again afterwards.
  void start(sim::TwsScenario s = scenario()) {
    sim_ = std::make_unique<sim::TwsSimulator>(std::move(s));
    std::string error;
    ASSERT_TRUE(sim_->start(0, error)) << error;
    write_config("");
  }
  // A scenario that cannot be loaded is reported as a failure, and an empty one is returned so
  // that the caller still gets a value.
  static sim::TwsScenario scenario() {
    std::string error;
    auto s = sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
    EXPECT_TRUE(s) << error;
    return s.value_or(sim::TwsScenario{});
  }
  // `account` holds TOML lines for the [account] table, `broker` more for [broker].
  void write_config(const std::string& account, const std::string& broker = "") {
    // Replaces the whole file, so lines from an earlier call are gone. The broker lines must stand
    // before the [account] header, or TOML would put them in that table.
    std::ofstream(config_file()) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                                 << "gateway_address = \"127.0.0.1:" << sim_->port() << "\"\n"
                                 << broker << "\n\n[account]\n"
                                 << account << "\n";
  }
  fs::path config_file() const { return home_.path() / "config.toml"; }

  // Standard input gets plain text here, not a terminal. Tests that need the prompt use
  // run_on_terminal() instead.
  CliOutcome run(std::vector<std::string> args, const std::string& stdin_text = "") {
    args.insert(args.begin(), {"-c", config_file().string()});
    test::CliOptions options;
    options.env["HOME"] = home_.path().string();
    options.stdin_text = stdin_text;
    return test::run_cli(args, options);
  }

  // What the simulator logged once the runs' connections have ended: velk-cli may exit
  // before the simulator has read its last frames.
  std::vector<nlohmann::json> requests() const {
    EXPECT_TRUE(sim_->wait_idle(std::chrono::seconds(10)));
    std::vector<nlohmann::json> out;
    for (const auto& line : sim_->request_log()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Rebuilds the message as it travels, each field followed by a NUL byte, and hands it to the
  // codec. An order that does not decode fails the test and is left out of the list.
  std::vector<tws::PlaceOrderRequest> placed() const {
    std::vector<tws::PlaceOrderRequest> out;
    for (const auto& r : requests()) {
      // An entry without a msg_id reads as 0 and is passed over.
      if (r.value("msg_id", 0) != static_cast<int>(tws::OutMsg::kPlaceOrder)) continue;
      std::string payload;
      for (const auto& f : r["fields"]) payload += f.get<std::string>() + '\0';
      auto decoded = tws::decode_place_order(payload, 178);
      EXPECT_TRUE(decoded) << r.dump();
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
  // The order ids of the cancel requests, in order.
  std::vector<std::string> cancelled() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.value("msg_id", 0) == static_cast<int>(tws::OutMsg::kCancelOrder)) {
        // The order id stands third among the logged fields, kept as text, so tests compare it
        // with "7" and not with 7.
        out.push_back(r["fields"][2].get<std::string>());
      }
    }
    return out;
  }
  // Which snapshot requests a run made: positions (61), open orders (16), summary (62).
  int count_requests(tws::OutMsg id) const {
    // Adds 1 for each entry whose id matches, over every run since start().
    int n = 0;
    for (const auto& r : requests()) n += r.value("msg_id", 0) == static_cast<int>(id);
    return n;
  }

  TempDir home_;
  // Null until start(). Resetting it stops the simulator and drops its log, which is how a test
  // gets a clean count halfway through.
  std::unique_ptr<sim::TwsSimulator> sim_;
};

// What an order must look like at TWS. The quantity is positive for both sides, since the side is
// given by `action`: selling 5 is SELL with 5.
struct Expected {
  std::string action;
  double quantity;
  std::string type;
  std::optional<double> limit;
  std::string tif;
  std::string account;
  std::string symbol;
};

void expect_order(const tws::PlaceOrderRequest& got, const Expected& want) {
  EXPECT_EQ(got.order.action, want.action);
  EXPECT_EQ(got.order.total_quantity, want.quantity);
  EXPECT_EQ(got.order.order_type, want.type);
  // An empty optional matches only a price that is not set, so a market order sent with a limit
  // price of 0 would fail here.
  EXPECT_EQ(got.order.lmt_price, want.limit);
  EXPECT_EQ(got.order.tif, want.tif);
  EXPECT_EQ(got.order.account, want.account);
  EXPECT_EQ(got.contract.symbol, want.symbol);
  // These three are the same for every order in this file, so they are fixed here and not repeated
  // in the cases.
  EXPECT_EQ(got.contract.sec_type, "STK");
  EXPECT_EQ(got.contract.exchange, "SMART");
  EXPECT_EQ(got.contract.currency, "USD");
}

TEST_F(TradeIbkr, OrdersAndClosesReachTwsNormalisedAndOnce) {
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    Expected order;
    // The preview uses the command's own words, MARKET and LIMIT, where the order sent to TWS has
    // MKT and LMT.
    std::string preview;
  } cases[] = {
      {"market buy",
       {"buy", "AAPL", "10"},
       {"BUY", 10, "MKT", std::nullopt, "DAY", "DU1234567", "AAPL"},
       "Order: BUY 10 AAPL MARKET, price market, DAY, account DU1234567 (Paper)"},
      {"limit sell, time in force in lower case",
       {"sell", "AAPL", "5", "--limit", "190.5", "--tif", "gtc"},
       {"SELL", 5, "LMT", 190.5, "GTC", "DU1234567", "AAPL"},
       "Order: SELL 5 AAPL LIMIT, price 190.5, GTC, account DU1234567 (Paper)"},
      {"the account given with -a",
       {"-a", "DU7654321", "sell", "MSFT", "1.5", "--tif", "IOC"},
       {"SELL", 1.5, "MKT", std::nullopt, "IOC", "DU7654321", "MSFT"},
       "Order: SELL 1.5 MSFT MARKET, price market, IOC, account DU7654321 (Paper)"},
      {"close a long position whole",
       {"close", "AAPL"},
       {"SELL", 100, "MKT", std::nullopt, "DAY", "DU1234567", "AAPL"},
       "Close: SELL 100 AAPL MARKET, price market, DAY, the whole position, account DU1234567 "
       "(Paper)"},
      {"close part of a short position",
       {"close", "TSLA", "--qty", "5"},
       {"BUY", 5, "MKT", std::nullopt, "DAY", "DU1234567", "TSLA"},
       "Close: BUY 5 TSLA MARKET, price market, DAY, 5 of 20, account DU1234567 (Paper)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator for each case, so the order id is 1001 again and the log holds the requests
    // of this run alone.
    start();
    const CliOutcome r = run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(c.preview + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "Order 1001 submitted\n");
    const auto orders = placed();
    // One order and no more. The size is asserted because the lines below read the first element.
    ASSERT_EQ(orders.size(), 1u);
    expect_order(orders[0], c.order);
    EXPECT_EQ(orders[0].order_id, 1001);
    sim_.reset();
  }
}

// An order waits for nothing it does not read: no open orders or account summary; a close
// reads the positions and nothing else.
TEST_F(TradeIbkr, OrdersSkipTheSnapshotTheyDoNotRead) {
  start();
  ASSERT_EQ(run({"buy", "AAPL", "1"}).status, 0);
  EXPECT_EQ(count_requests(tws::OutMsg::kReqPositions), 0);
  EXPECT_EQ(count_requests(tws::OutMsg::kReqAllOpenOrders), 0);
  EXPECT_EQ(count_requests(tws::OutMsg::kReqAccountSummary), 0);
  ASSERT_EQ(run({"close", "AAPL", "--qty", "1"}).status, 0);
  // The log still holds the buy's requests, but those were 0, so this one request is the close's.
  // It has to read the positions to learn the side and size to trade.
  EXPECT_EQ(count_requests(tws::OutMsg::kReqPositions), 1);
  EXPECT_EQ(count_requests(tws::OutMsg::kReqAllOpenOrders), 0);
  EXPECT_EQ(count_requests(tws::OutMsg::kReqAccountSummary), 0);
}

TEST_F(TradeIbkr, RefusalsSendNothing) {
  const struct Case {
    const char* name;
    std::vector<std::string> args;
    // 1 for what the account or TWS does not allow, 2 for an argument that cannot be right, such
    // as 100.5 out of a position of 100.
    int status;
    std::string message;  // the last line of standard error
  } cases[] = {
      {"no position",
       {"close", "NFLX"},
       1,
       "No position in NFLX on account DU1234567; nothing was sent."},
      {"--qty above the position",
       {"close", "AAPL", "--qty", "100.5"},
       2,
       "Usage error: --qty 100.5 is above the size of the AAPL position (100)"},
      {"an account TWS does not manage",
       {"-a", "DU0000001", "buy", "AAPL", "1"},
       1,
       "Connection failed: config error: Account DU0000001 is not among the managed accounts "
       "(DU1234567, DU7654321)"},
      {"an account TWS does not manage, cancel",
       {"-a", "DU0000001", "cancel", "7"},
       1,
       "Connection failed: config error: Account DU0000001 is not among the managed accounts "
       "(DU1234567, DU7654321)"},
      // TWS would cancel any order of the login by its id alone.
      {"a cancel of another account's order",
       {"cancel", "8"},
       1,
       "Order 8 is not a working order of account DU1234567; nothing was sent."},
      {"a cancel of an order TWS does not list",
       {"cancel", "4242"},
       1,
       "Order 4242 is not a working order of account DU1234567; nothing was sent."},
      {"a good id does not carry a bad one",
       {"cancel", "7", "8"},
       1,
       "Order 8 is not a working order of account DU1234567; nothing was sent."},
  };
  // One simulator serves all the cases, so the two checks after the loop cover each run, plain and
  // --json.
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliOutcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.ends_with(c.message + "\n")) << r.err;
    // The same command again for JSON. The status must not change, but the error now also appears
    // as a document on standard output, which stays empty in the plain run.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    const CliOutcome j = run(args);
    EXPECT_EQ(j.status, c.status);
    EXPECT_EQ(test::schema_problems(j.out), "") << j.out;
    EXPECT_NE(j.out.find("\"error\":"), std::string::npos) << j.out;
  }
  EXPECT_TRUE(placed().empty());
  // This also shows that the ids are checked together before the first cancel goes out: in "cancel
  // 7 8" order 7 could be cancelled, yet it was not sent.
  EXPECT_TRUE(cancelled().empty());
}

TEST_F(TradeIbkr, DryRunShowsTheOrderAndSendsNothing) {
  start();
  CliOutcome r = run({"sell", "AAPL", "2", "--limit", "191", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The plain dry run lists the order's fields by their TWS names, one to a line, and writes a
  // whole price without decimals: 191.
  EXPECT_EQ(r.out,
            "symbol: AAPL\nsecType: STK\nexchange: SMART\ncurrency: USD\naction: SELL\n"
            "totalQuantity: 2\norderType: LMT\nlmtPrice: 191\ntif: DAY\naccount: DU1234567\n");
  EXPECT_TRUE(
      r.err.ends_with("Order: SELL 2 AAPL LIMIT, price 191, DAY, account DU1234567 "
                      "(Paper)\nDry run: nothing was sent.\n"))
      << r.err;

  r = run({"--json", "close", "TSLA", "--dry-run"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::schema_problems(r.out), "") << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["dry_run"], true);
  // Null and not an empty text, since no order was sent that could be answered.
  EXPECT_EQ(doc["reply"], nullptr);
  EXPECT_EQ(doc["order"]["side"], "BUY");
  // TSLA is a short position of 20, so closing it whole is a BUY of 20. Field values are texts in
  // this document, hence "20".
  EXPECT_EQ(doc["request"]["fields"]["totalQuantity"], "20");
  EXPECT_TRUE(placed().empty());
}

TEST_F(TradeIbkr, CancelByIdAndAll) {
  start();
  CliOutcome r = run({"cancel", "7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "7: Order 7 cancelled\n");
  EXPECT_EQ(cancelled(), std::vector<std::string>{"7"});
  // The next start() loads the scenario again, which makes order 7 a working order once more and
  // empties the log.
  sim_.reset();

  // Order 8 belongs to the other account of the login.
  start();
  r = run({"--json", "cancel", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::schema_problems(r.out), "") << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["results"][0]["id"], "7");
  EXPECT_EQ(cancelled(), std::vector<std::string>{"7"});

  // Order 7 was cancelled just above and order 8 is on the other account, so nothing in AAPL is
  // left. Having nothing to cancel is a success, with status 0.
  r = run({"cancel", "--all", "AAPL"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "No working orders to cancel in AAPL.\n");
  // The single entry is the one from the --all run before; this run added none.
  EXPECT_EQ(cancelled(), std::vector<std::string>{"7"});
}

// What TWS answers decides the outcome: its refusal is a failure with its text; no answer
// is an unknown outcome (status 3), said as such and never sent twice.
TEST_F(TradeIbkr, TwsRefusalFailsAndSilenceIsAnUnknownOutcome) {
  start();
  // This refusal comes from TWS after the order has gone out, so the order does appear in the log,
  // unlike the refusals that velk-cli makes itself.
  CliOutcome r = run({"buy", "ZZZZ", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Order 1001 rejected: TWS error 200: No security definition has been "
                       "found for the request\n"),
            std::string::npos)
      << r.err;
  // A rejected order must not be announced as submitted first, even if the rejection follows on
  // the next line.
  EXPECT_EQ(r.err.find("submitted"), std::string::npos) << r.err;
  r = run({"--json", "buy", "ZZZZ", "10"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(test::schema_problems(r.out), "") << r.out;
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["kind"], "ConfigError") << r.out;
  // Two runs, one order each: a refusal is not tried again.
  EXPECT_EQ(placed().size(), 2u);
  sim_.reset();

  // This simulator takes orders and cancels but keeps its answers to both back, so velk-cli has to
  // give up by itself.
  auto silent = scenario();
  silent.withhold = {"order_answers", "cancel_answers"};
  start(silent);
  // Must follow start(), which writes a config without this line. The short timeout bounds how
  // long the silent runs wait.
  write_config("", "timeout_seconds = 2");
  r = run({"--json", "cancel", "7"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Cancel 7: the cancel was sent but no answer came (TWS said "
                      "nothing of order 7); check `velk-cli orders` before sending "
                      "again\n"))
      << r.err;
  EXPECT_EQ(test::schema_problems(r.out), "") << r.out;
  const auto result = nlohmann::json::parse(r.out)["results"][0];
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"]["kind"], "OutcomeUnknown") << r.out;
  EXPECT_EQ(cancelled(), std::vector<std::string>{"7"});  // sent once

  r = run({"--json", "buy", "AAPL", "1"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(nlohmann::json::parse(r.out)["error"]["kind"], "OutcomeUnknown") << r.out;
  EXPECT_EQ(r.err.find("submitted"), std::string::npos) << r.err;
  // The order did reach TWS, and just once, which is why the error speaks of an unknown outcome
  // and not of a failure.
  EXPECT_EQ(placed().size(), 1u);
}

TEST_F(TradeIbkr, WaitPrintsTheOrdersUpdates) {
  start();
  const CliOutcome r = run({"--json", "buy", "AAPL", "3", "--wait", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::schema_problems(r.out), "") << r.out;
  std::vector<nlohmann::json> docs;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) docs.push_back(nlohmann::json::parse(line));
  // At least two, because the number of updates during the wait is not fixed. The checks below
  // therefore look at the first document and the last.
  ASSERT_GE(docs.size(), 2u) << r.out;
  EXPECT_EQ(docs[0]["reply"], "Order 1001 submitted");
  // The simulator fills market orders at once.
  EXPECT_EQ(docs.back()["event"], "order_update");
  EXPECT_EQ(docs.back()["order"]["id"], "1001");
  EXPECT_EQ(docs.back()["order"]["status"], "FILLED");
  EXPECT_EQ(placed().size(), 1u);
}

// The terminal joins both output streams into one text, so checks on it can search for a line but
// cannot tell which stream it came from. A status of -1 means that the program did not exit by
// itself.
struct PtyOutcome {
  int status = -1;
  std::string output;  // standard output and error, as the terminal showed them
};

// Runs velk-cli on a pseudo-terminal and types `answer` once the prompt shows.
PtyOutcome run_on_terminal(const std::vector<std::string>& args, const std::string& home,
                           const std::string& answer) {
  // Unlike run(), this adds nothing to the arguments, so the caller must pass -c and the config
  // file.
  std::vector<std::string> argv_store{VELK_CLI_BIN};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  // These pointers lead into the strings of argv_store, which must not change from here on.
  // execv() needs the null pointer at the end of the list.
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so velk-cli finds a
  // terminal there and asks. The parent reads and types through `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("VELK_DEBUG");
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  PtyOutcome outcome;
  // The prompt stays in the collected output, so without this flag the answer would be typed again
  // after each later read.
  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{master, POLLIN, 0};
    // Waits at most 200 ms at a time, so the deadline is looked at again even while the program
    // prints nothing.
    if (::poll(&fd, 1, 200) <= 0) continue;
    char buf[1024];
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    // Collected before the search, because the prompt may arrive in two reads, such as "Type y"
    // and then "es to send".
    outcome.output.append(buf, static_cast<std::size_t>(n));
    if (!answered && outcome.output.find("Type yes to send") != std::string::npos) {
      // The newline is the Enter key. An empty answer therefore types a blank line, which must
      // count as a refusal too.
      const std::string line = answer + "\n";
      [[maybe_unused]] const auto w = ::write(master, line.data(), line.size());
      answered = true;
    }
  }
  int wstatus = 0;
  // The loop can also end because time ran out with the program still running. It is then killed
  // first, as the wait that follows would otherwise not return.
  if (std::chrono::steady_clock::now() >= deadline) {
    ADD_FAILURE() << "velk-cli on the terminal did not finish";
    ::kill(pid, SIGKILL);
  }
  ::waitpid(pid, &wstatus, 0);
  ::close(master);
  // An exit code exists only after a normal exit; a program ended by a signal gives -1, which
  // matches no status the tests expect.
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  test::keep_for_canary(args, outcome.output);
  return outcome;
}

TEST_F(TradeIbkr, LiveAccountNeedsAYes) {
  auto s = scenario();
  // The login now has this one live account, so the runs below use it without -a.
  s.accounts = {"U7777777"};
  s.open_orders[0].open.order.account = "U7777777";  // order 7: one this account may cancel
  start(s);
  // Comes after start(s), which has just written a config without it. Live trading is allowed from
  // here on, so what stops the runs below is the missing confirmation.
  write_config("allow_live = true");

  // No terminal, no --yes: refused before anything is sent.
  CliOutcome r = run({"buy", "AAPL", "1"}, "yes\n");
  // The "yes" was supplied on a standard input that is not a terminal, and it does not count as a
  // confirmation.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with(
      "Order: BUY 1 AAPL MARKET, price market, DAY, account U7777777 (Live)\n"
      "Account U7777777 is a live account: confirm on a terminal or pass --yes; nothing was "
      "sent.\n"))
      << r.err;
  // A cancel on a live account needs the confirmation as well. Order 7 was moved to this account
  // above, so the refusal is not about whose order it is.
  r = run({"cancel", "7"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(placed().empty());
  EXPECT_TRUE(cancelled().empty());

  // The prompt on a terminal: anything but "yes" sends nothing.
  const std::vector<std::string> order = {"-c", config_file().string(), "buy", "AAPL", "1"};
  // The comparison is exact: upper case, a short form and a blank line are all refused.
  for (const char* answer : {"no", "YES", "y", ""}) {
    SCOPED_TRACE(answer);
    const PtyOutcome t = run_on_terminal(order, home_.path().string(), answer);
    EXPECT_EQ(t.status, 1) << t.output;
    EXPECT_NE(t.output.find("Not confirmed; nothing was sent."), std::string::npos) << t.output;
  }
  EXPECT_TRUE(placed().empty());

  const PtyOutcome t = run_on_terminal(order, home_.path().string(), "yes");
  EXPECT_EQ(t.status, 0) << t.output;
  EXPECT_NE(t.output.find("Account U7777777 is a LIVE account. Type yes to send it: "),
            std::string::npos)
      << t.output;
  EXPECT_NE(t.output.find("Order 1001 submitted"), std::string::npos) << t.output;
  // Counts every run since start(s), so neither the refused runs nor the four declined prompts
  // sent an order.
  EXPECT_EQ(placed().size(), 1u);

  // --yes sends exactly once, without a terminal.
  r = run({"sell", "AAPL", "1", "--yes"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The second order this simulator received, hence 1002. The refused and declined runs used up no
  // id.
  EXPECT_EQ(r.out, "Order 1002 submitted\n");
  ASSERT_EQ(placed().size(), 2u);
  expect_order(placed()[1], {"SELL", 1, "MKT", std::nullopt, "DAY", "U7777777", "AAPL"});
}

}  // namespace
}  // namespace velk
