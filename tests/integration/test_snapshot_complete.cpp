// The reports' "complete" flags end to end: velk-cli --json status against a simulator that
// withholds a part of the first snapshot says which part never came, on both brokers. Needs
// the Secret Service of scripts/with-keyring.sh.
#include "support/broker_setups.hpp"
#include "support/cli_process.hpp"
#include "support/json_schema.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace velk::test {
namespace {

using Json = nlohmann::json;

struct Complete {
  bool accounts;
  bool metrics;
  bool positions;
  bool orders;
};

// Runs `--json status` and checks the document and its "complete" object.
template <class Setup>
Json check_status(const Setup& setup, const Complete& expected) {
  const CliOutcome r = setup.run({"--json", "status"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(schema_problems(r.out), "") << r.out;
  const Json doc = Json::parse(r.out, nullptr, false);
  const Json complete = doc.is_object() ? doc.value("complete", Json()) : Json();
  EXPECT_EQ(complete, Json({{"accounts", expected.accounts},
                            {"metrics", expected.metrics},
                            {"positions", expected.positions},
                            {"orders", expected.orders}}))
      << r.out;
  return doc;
}

TEST(SnapshotCompleteE2E, DxTradeSaysWhichMessageKindsCame) {
  struct Case {
    std::string withhold;  // TOML list of message types
    Complete expected;
  };
  const Case cases[] = {
      {"[]", {true, true, true, true}},
      {"['ACCOUNT_METRICS']", {true, false, true, true}},
      {"['POSITIONS', 'ORDERS']", {true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withhold);
    DxSetup dx("", "[push]\nwithhold = " + c.withhold + "\n");
    ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
    const Json doc = check_status(dx, c.expected);
    // A part that never came is not shown as an empty one that did.
    if (!c.expected.metrics) {
      EXPECT_TRUE(doc["metrics"].is_null()) << doc;
    }
    if (!c.expected.positions) {
      EXPECT_EQ(doc["counts"]["positions"], 0) << doc;
      // Nor is it taken for "no position" or "nothing to cancel" by what acts on it.
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"close", "AAPL"}, {"cancel", "--all"}}) {
        const CliOutcome r = dx.run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("while connecting; nothing was"), std::string::npos) << r.err;
      }
      std::ifstream record(dx.record_file());
      std::string line;
      while (std::getline(record, line)) {
        EXPECT_EQ(line.find("/api/orders"), std::string::npos) << line;
        EXPECT_EQ(line.find("/api/positions"), std::string::npos) << line;
      }
    }
  }
}

TEST(SnapshotCompleteE2E, IbkrSaysWhichEndMarkersCame) {
  {
    TwsSetup tws;
    ASSERT_TRUE(tws.started());
    check_status(tws, {true, true, true, true});
  }
  // The account summary is read last; without its end marker the connect waits out the
  // snapshot timeout (30 s) and goes on without it.
  auto scenario = TwsSetup::default_scenario();
  scenario.withhold = {"account_summary_end"};
  TwsSetup tws(scenario);
  ASSERT_TRUE(tws.started());
  const Json doc = check_status(tws, {true, false, true, true});
  EXPECT_TRUE(doc["metrics"].is_null()) << doc;
  EXPECT_EQ(doc["counts"]["positions"], 2) << doc;
}

}  // namespace
}  // namespace velk::test
