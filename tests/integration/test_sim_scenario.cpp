// Scenario files: what a scenario says reaches the platform, and mistakes in one are reported
// with where they are instead of silently playing a default.
#include <string>

#include <gtest/gtest.h>
#include <velk/sim/dx_scenario.hpp>

namespace {

using velk::sim::parse_dx_scenario;

// The null and empty checks use ASSERT because the lines after them dereference `current` and
// index `users[0]`. The other checks use EXPECT, so one run reports all of those that fail.
TEST(SimScenario, DemoHasPaperCurrentAccountAndALiveOne) {
  // The demo script runs velk-cli against it without allow_live: the current account must be
  // paper, and there must be a live one to show the guard.
  auto s = velk::sim::load_dx_scenario("demo", "");
  ASSERT_TRUE(s) << s.error().message();
  const auto* current = s->find_account(s->current_account);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(current->paper, true);
  bool has_live = false;
  for (const auto& a : s->accounts) has_live = has_live || a.paper == false;
  EXPECT_TRUE(has_live);
  ASSERT_FALSE(s->users.empty());
  EXPECT_EQ(s->users[0].username, "demo");
  EXPECT_FALSE(current->positions.empty());
  EXPECT_FALSE(current->orders.empty());
  EXPECT_FALSE(s->quotes.empty());
}

// One account exercises an integer id, a float beside an integer, and the string "NaN" where a
// number would usually stand. None of them may change its JSON type on the way through.
TEST(SimScenario, PlatformBodiesPassThroughWithTheirJsonTypes) {
  auto s = parse_dx_scenario(R"(
[[accounts]]
id = 7
metrics = { equity = 1.5, openPl = 2 }
positions = [{ uid = "P", quantity = "NaN", positionKey = { instrumentId = 12 } }]
[[accounts]]
id = "A-7"
)",
                             "t");
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->accounts.size(), 2U);
  const auto& a = s->accounts[0];
  EXPECT_EQ(a.id_text(), "7");
  // The id stays a JSON number here, although `id_text()` gives "7" as text. The wire form of the
  // account leaves out metrics and positions, which are checked from their own fields.
  EXPECT_EQ(a.to_wire().dump(), R"({"id":7})");
  EXPECT_EQ(a.metrics.dump(), R"({"equity":1.5,"openPl":2})");
  // The expected text has its keys in alphabetical order, so `uid` comes last although the TOML
  // writes it first.
  EXPECT_EQ(a.positions.dump(),
            R"([{"positionKey":{"instrumentId":12},"quantity":"NaN","uid":"P"}])");
  // The account has no `orders` key, and that must give an empty array, not null.
  EXPECT_TRUE(a.orders.is_array() && a.orders.empty());
  EXPECT_EQ(s->accounts[1].id_text(), "A-7");
  EXPECT_EQ(s->current_account, "7") << "the first account is current by default";
  EXPECT_NE(s->find_account("A-7"), nullptr);
}

// Each case holds one faulty scenario and the part of the error text that must appear. Places
// count from zero, so the first `[[accounts]]` table is `accounts[0]`.
TEST(SimScenario, MistakesNameTheirPlace) {
  struct Case {
    const char* name;
    const char* toml;
    const char* message;
  };
  const Case cases[] = {
      {"syntax", "[[users]\n", "line 1"},
      {"unknown top-level key", "nmae = 'x'\n", "unknown key 'nmae'"},
      {"unknown account key", "[[accounts]]\nid = 1\npaper_money = true\n",
       "accounts[0]: unknown key 'paper_money'"},
      {"account without id", "[[accounts]]\npaper = true\n", "accounts[0]: missing key 'id'"},
      {"wrong type", "[[users]]\nusername = 5\n", "users[0]: key 'username' has the wrong type"},
      {"current account unknown", "current_account = 'X'\n[[accounts]]\nid = 1\n",
       "current_account 'X' is not one of the accounts"},
      {"route without path", "[[routes]]\nstatus = 500\n", "routes[0]: missing key 'path'"},
      {"route status out of range", "[[routes]]\npath = '/'\nstatus = 42\n", "status must be"},
      {"negative delay", "[push.delay_ms]\nQUOTE = -1\n", "delay_ms.QUOTE"},
      {"negative push times", "[push]\ntimes = -1\n", "push: times must not be negative"},
      {"empty injection", "[[push.inject]]\nafter = 1\n", "push.inject[0]: needs 'text' or 'size'"},
      {"withhold of a type the snapshot has not", "[push]\nwithhold = ['QUOTE']\n",
       "push: withhold: 'QUOTE' is not ACCOUNTS, ACCOUNT_METRICS, POSITIONS or ORDERS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parse_dx_scenario(c.toml, "case.toml");
    // A fatal check inside the loop ends the whole test, so a scenario that parses by mistake also
    // leaves the later cases unrun. The check has to be fatal because the next line reads the
    // error.
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.message), std::string::npos) << s.error().message();
  }
}

}  // namespace
