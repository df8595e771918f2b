// Every command's --json output, end to end: the built velk-cli against velk-sim (DXtrade
// over TLS, and TWS), each line of standard output validated against docs/velk-1.schema.json
// by an independent validator, error documents included. Needs the Secret Service of
// scripts/with-keyring.sh, like the real program.
#include "support/broker_setups.hpp"
#include "support/cli_process.hpp"
#include "support/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace velk::test {
namespace {

using Json = nlohmann::json;

std::vector<Json> documents(const std::string& out) {
  std::vector<Json> docs;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) docs.push_back(Json::parse(line, nullptr, false));
  }
  return docs;
}

struct Row {
  std::vector<std::string> args;  // after --json
  int status;
  // What the first document is: a command name, "error:KIND" or "error:" for any error.
  std::string first;
  std::size_t min_documents = 1;
};

std::string describe(const std::vector<std::string>& args) {
  std::string text = "velk-cli --json";
  for (const auto& a : args) text += " " + a;
  return text;
}

// Runs one row with `run` and checks status, schema and the first document. Returns the
// documents for checks of their own.
template <class Setup>
std::vector<Json> check_row(const Setup& setup, const Row& row) {
  SCOPED_TRACE(describe(row.args));
  std::vector<std::string> args{"--json"};
  args.insert(args.end(), row.args.begin(), row.args.end());
  const CliOutcome r = setup.run(args);
  EXPECT_EQ(r.status, row.status) << r.err;
  EXPECT_EQ(schema_problems(r.out), "") << r.out;
  const auto docs = documents(r.out);
  EXPECT_GE(docs.size(), row.min_documents) << r.out;
  if (docs.empty() || !docs[0].is_object()) return docs;
  if (row.first.rfind("error:", 0) == 0) {
    EXPECT_TRUE(docs[0].contains("error")) << r.out;
    const std::string kind = row.first.substr(6);
    if (!kind.empty()) {
      EXPECT_EQ(docs[0]["error"].value("kind", ""), kind) << r.out;
    }
    // The human line stays on standard error.
    EXPECT_FALSE(r.err.empty());
  } else {
    EXPECT_EQ(docs[0].value("command", ""), row.first) << r.out;
  }
  return docs;
}

TEST(JsonSchemaE2E, DxTradeReports) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  const Row rows[] = {
      {{"status"}, 0, "status"},     {{"positions"}, 0, "positions"},
      {{"orders"}, 0, "orders"},     {{"orders", "--long"}, 0, "orders"},
      {{"accounts"}, 0, "accounts"},
  };
  for (const Row& row : rows) check_row(dx, row);
}

TEST(JsonSchemaE2E, DxTradeLookupsQuotesAndLocates) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  const Row rows[] = {
      {{"search", "AAPL"}, 0, "search"},
      {{"search", "no", "such", "thing"}, 0, "search"},
      {{"info", "AAPL"}, 0, "info"},
      {{"info", "NOPE"}, 1, "error:HttpError"},
      // The first quote comes with the subscription, the next with the second's tick.
      {{"quote", "AAPL", "MSFT", "--for", "1.5"}, 0, "quote", 2},
      {{"locate", "accept", "999999", "--wait", "0"}, 1, "error:HttpError"},
  };
  for (const Row& row : rows) check_row(dx, row);

  // A request (sent, then pending and quoted), and an answer to each of two offers.
  for (const char* answer : {"accept", "decline"}) {
    const auto requested =
        check_row(dx, {{"locate", "XYZ", "100", "--wait", "1.5"}, 0, "locate", 3});
    ASSERT_GE(requested.size(), 2u);
    const std::string id = requested[1]["locate"].value("id", "");
    ASSERT_FALSE(id.empty());
    check_row(dx, {{"locate", answer, id, "--wait", "1.5"}, 0, "locate", 2});
  }
}

TEST(JsonSchemaE2E, Ibkr) {
  TwsSetup tws;
  ASSERT_TRUE(tws.started());
  const Row rows[] = {
      {{"status"}, 0, "status"},
      {{"positions"}, 0, "positions"},
      {{"orders"}, 0, "orders"},
      {{"accounts"}, 0, "accounts"},
      {{"search", "AA"}, 0, "search"},
      {{"info", "AAPL"}, 0, "info"},
      {{"info", "NOPE"}, 1, "error:ConfigError"},
      // The first round of ticks comes with the request, the next half a second later.
      {{"quote", "AAPL", "MSFT", "--for", "1.5"}, 0, "quote", 2},
      {{"quote", "NOPE", "--for", "1"}, 1, "error:ConfigError"},
      {{"locate", "XYZ", "100"}, 1, "error:HttpError"},
      {{"locate", "accept", "7"}, 1, "error:HttpError"},
  };
  for (const Row& row : rows) check_row(tws, row);
}

TEST(JsonSchemaE2E, ErrorsBeforeOrWithoutABroker) {
  CliHome home;
  const std::string missing = (home.scratch() / "nowhere.toml").string();
  const std::string refused = "127.0.0.1:" + std::to_string(closed_loopback_port());
  const auto config = [&](const std::string& name, const std::string& toml) {
    const auto path = home.scratch() / name;
    std::ofstream(path) << toml;
    return path.string();
  };
  const std::string dx_refused = config(
      "dx.toml", "[broker]\nbase_url = \"http://" + refused + "\"\n" + sim_credentials_toml());
  const std::string ibkr_refused = config(
      "ibkr.toml", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\ngateway_address = \"" +
                       refused + "\"\n");
  const Row rows[] = {
      {{"-c", missing, "status"}, 1, "error:ConfigError"},
      {{"-c", missing, "search", "AAPL"}, 1, "error:ConfigError"},
      {{"-c", dx_refused, "status"}, 1, "error:"},
      {{"-c", dx_refused, "info", "AAPL"}, 1, "error:"},
      {{"-c", ibkr_refused, "positions"}, 1, "error:ConfigError"},
      {{"-c", ibkr_refused, "locate", "XYZ", "10"}, 1, "error:ConfigError"},
      // Usage errors: the command's own checks, then the parser's.
      {{"search", " "}, 2, "error:UsageError"},
      {{"info", "AA PL"}, 2, "error:UsageError"},
      {{"quote", "AAPL", "--for", "-1"}, 2, "error:UsageError"},
      {{"locate", "AAPL", "0"}, 2, "error:UsageError"},
      {{"locate", "accept", ""}, 2, "error:UsageError"},
      {{"locate", "AAPL", "10", "--wait", "soon"}, 2, "error:UsageError"},
      {{"-a", "", "status"}, 2, "error:UsageError"},
      {{"locate", "AAPL"}, 2, "error:UsageError"},
      {{"info"}, 2, "error:UsageError"},
      {{"bogus"}, 2, "error:UsageError"},
      {{}, 2, "error:UsageError"},
  };
  for (const Row& row : rows) check_row(home, row);
}

// buy, sell, cancel, close and doctor: the documents they print.
TEST(JsonSchemaE2E, TradingAndDoctorCommands) {
  struct Trading {
    bool ibkr;
    Row row;
  };
  const Trading rows[] = {
      {false, {{"buy", "AAPL", "1", "--dry-run"}, 0, "buy"}},
      {false, {{"buy", "AAPL", "2", "--limit", "150.5", "--tif", "gtc"}, 0, "buy"}},
      {false, {{"sell", "MSFT", "1", "--wait", "1"}, 0, "sell"}},
      {false, {{"buy", "AAPL", "0"}, 2, "error:UsageError"}},
      {false, {{"cancel", "780012"}, 0, "cancel"}},
      {false, {{"cancel", "--all", "AAPL"}, 0, "cancel"}},
      {false, {{"close", "TSLA", "--dry-run"}, 0, "close"}},
      {false, {{"close", "AAPL", "--qty", "10"}, 0, "close"}},
      {false, {{"close", "NOPE"}, 1, "error:"}},
      {false, {{"doctor"}, 0, "doctor"}},
      {true, {{"buy", "AAPL", "1"}, 0, "buy"}},
      {true, {{"sell", "AAPL", "1", "--limit", "200", "--dry-run"}, 0, "sell"}},
      {true, {{"cancel", "7"}, 0, "cancel"}},
      {true, {{"close", "AAPL", "--qty", "10"}, 0, "close"}},
      {true, {{"doctor"}, 0, "doctor"}},
  };
  std::optional<DxSetup> dx;
  std::optional<TwsSetup> tws;
  for (const Trading& t : rows) {
    if (t.ibkr) {
      if (!tws) tws.emplace();
      check_row(*tws, t.row);
    } else {
      if (!dx) dx.emplace();
      ASSERT_FALSE(dx->base_url().empty()) << dx->sim_errors();
      check_row(*dx, t.row);
    }
  }
}

}  // namespace
}  // namespace velk::test
