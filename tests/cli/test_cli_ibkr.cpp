// velk-cli on an IBKR configuration, end to end: the built binary against the TWS simulator
// on loopback, with HOME in a temporary directory.
#include "support/cli_process.hpp"
#include "support/files.hpp"

#include <velk/sim/tws_sim.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace velk {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class CliIbkr : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_ / ".config" / "velk"); }

  void start(sim::TwsScenario s = scenario()) {
    sim_ = std::make_unique<sim::TwsSimulator>(std::move(s));
    std::string error;
    ASSERT_TRUE(sim_->start(0, error)) << error;
  }
  static sim::TwsScenario scenario() {
    std::string error;
    auto s = sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
    EXPECT_TRUE(s) << error;
    return s.value_or(sim::TwsScenario{});
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(sim_->port()); }

  // `broker_extra` and `account` are TOML lines added to [broker] and [account].
  void write_config(const std::string& broker_extra, const std::string& account = "") {
    std::ofstream f(home_ / ".config" / "velk" / "config.toml");
    f << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n" << broker_extra << "\n";
    if (!account.empty()) f << "[account]\n" << account << "\n";
  }
  Outcome run(const std::string& command) { return run(std::vector<std::string>{command}); }
  Outcome run(const std::vector<std::string>& args) {
    test::CliOptions options;
    options.env["HOME"] = home_.string();
    const auto r = test::run_cli(args, options);
    return {r.status, r.out, r.err};
  }

  test::TempDir temp_{"velk-cli-ibkr"};
  fs::path home_ = temp_.path();
  std::unique_ptr<sim::TwsSimulator> sim_;
};

TEST_F(CliIbkr, FourReportsForAPaperAccount) {
  start();
  write_config("gateway_address = \"" + address() + "\"");
  const struct {
    const char* command;
    const char* out;
  } cases[] = {
      {"status",
       "=== Account Status ===\n"
       "Account:  DU1234567 (DU1234567)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Available Funds:     80000.00\n"
       "Open P&L:             1250.00\n"
       "\n"
       "Positions: 2\n"
       "Orders:    1\n"},
      {"positions",
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL          100.0     15050.00       150.50\n"
       "TSLA          -20.0      4205.00       210.25\n"},
      {"orders",
       "Symbol       Side     Type      Qty      Price     Status\n"
       "----------------------------------------------------------\n"
       "AAPL          BUY    LIMIT     10.0     140.00    WORKING\n"},
      {"accounts",
       "=== Accounts ===\n"
       "  DU1234567 (DU1234567) - Paper  *\n"
       "  DU7654321 (DU7654321) - Paper \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Outcome r = run(c.command);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // Every run is a fresh process, so the default client id is used as it stands.
    EXPECT_NE(r.err.find("[ibkr] connecting to " + address() + " with client_id=2001\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("[ibkr] connected successfully (server_version=178)\n"), std::string::npos)
        << r.err;
  }
}

// TWS lists the open orders of every account of the login; a report under one account's
// name shows that account's only (order 8 belongs to DU7654321), and a market order shows no
// price rather than TWS's 0.
TEST_F(CliIbkr, ReportsShowTheOrdersOfTheChosenAccountOnly) {
  start();
  write_config("gateway_address = \"" + address() + "\"");
  Outcome r = run(std::vector<std::string>{"--json", "orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["orders"].size(), 1u) << r.out;
  EXPECT_EQ(doc["orders"][0]["id"], "7");
  r = run(std::vector<std::string>{"--json", "status"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["counts"]["orders"], 1) << r.out;

  r = run(std::vector<std::string>{"-a", "DU7654321", "orders", "--long"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.substr(r.out.find('\n', r.out.find('\n') + 1) + 1),
            "8              MSFT        SELL   MARKET  DAY       5.00       0.00       5.00     "
            "     -    PENDING\n")
      << r.out;
  r = run(std::vector<std::string>{"--json", "-a", "DU7654321", "orders"});
  ASSERT_EQ(r.status, 0) << r.err;
  doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["orders"].size(), 1u) << r.out;
  EXPECT_EQ(doc["orders"][0]["id"], "8");
  EXPECT_EQ(doc["orders"][0]["limitPrice"], nullptr);
}

// An account named with -a is the one shown, or the run fails naming the login's accounts;
// only [account] id alone falls back to the first (below).
TEST_F(CliIbkr, AnAccountNamedWithDashAMustBeOneOfTheLogins) {
  start();
  write_config("gateway_address = \"" + address() + "\"");
  for (const char* command : {"status", "orders", "positions", "accounts"}) {
    SCOPED_TRACE(command);
    Outcome r = run(std::vector<std::string>{"-a", "DU9999999", command});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.ends_with("Connection failed: config error: Account DU9999999 is not among "
                        "the managed accounts (DU1234567, DU7654321)\n"))
        << r.err;
  }
}

TEST_F(CliIbkr, ConfiguredAccountIsMarkedCurrentOrTheFirstWhenNotManaged) {
  start();
  const struct {
    const char* account_line;
    const char* current;
  } cases[] = {{"id = \"DU7654321\"", "  DU7654321 (DU7654321) - Paper  *\n"},
               {"id = \"DU0000001\"", "  DU1234567 (DU1234567) - Paper  *\n"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account_line);
    write_config("gateway_address = \"" + address() + "\"\nclient_id = 77", c.account_line);
    Outcome r = run("accounts");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(c.current), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("with client_id=77\n"), std::string::npos) << r.err;
  }
}

TEST_F(CliIbkr, LiveAccountIsRefusedBeforeAnySnapshotRequest) {
  auto s = scenario();
  s.accounts = {"U7777777"};
  start(s);
  write_config("gateway_address = \"" + address() + "\"");
  Outcome r = run("status");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Connection failed: live account guard: account U7777777 is not a paper "
                       "account (paperMoney="),
            std::string::npos)
      << r.err;
  // Positions, account summary, open orders and P&L were never asked for.
  EXPECT_TRUE(sim_->wait_idle(std::chrono::seconds(10)));
  for (const auto& line : sim_->request_log()) {
    for (const char* id :
         {"\"msg_id\":61,", "\"msg_id\":62,", "\"msg_id\":16,", "\"msg_id\":92,"}) {
      EXPECT_EQ(line.find(id), std::string::npos) << line;
    }
  }
}

TEST_F(CliIbkr, DefaultsAreTheLocalGatewayPortAndClientId2001) {
  write_config("");
  Outcome r = run("status");
  // Whatever answers on the default port, the attempt names the defaults.
  EXPECT_NE(r.err.find("[ibkr] connecting to 127.0.0.1:4002 with client_id=2001\n"),
            std::string::npos)
      << r.err;
}

// The history probe on IBKR: the request itself sends nothing to TWS, and the ten seconds of
// listening show what the IBKR streams deliver (P&L metrics at least).
TEST_F(CliIbkr, ProbeHistoryListensToTheIbkrStreams) {
  start();
  write_config("gateway_address = \"" + address() + "\"");
  Outcome r = run("probe-history");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Orders from WS handshake: 2\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nPOST /api/orders/historyToOrders from="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nPOST sent, listening for WS response...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ws] other event: Discriminant(2)\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("POST failed"), std::string::npos) << r.err;
  // Whatever the order stream delivered, the summary is the last line of standard output.
  ASSERT_FALSE(r.out.empty()) << r.err;
  const bool counted = r.out.find("Total orders received: ") != std::string::npos;
  const std::string last = counted ? r.out.substr(r.out.rfind("Total orders received: "))
                                   : r.out;
  if (!counted) {
    EXPECT_EQ(last, "No ORDERS events received within 10s after POST.\n");
  }
  EXPECT_EQ(last.back(), '\n');
  EXPECT_EQ(last.find('\n'), last.size() - 1) << r.out;
}

}  // namespace
}  // namespace velk
