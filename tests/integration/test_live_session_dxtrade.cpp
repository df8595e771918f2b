// The live session against velk-sim's DXtrade platform: each push-channel fault (closed,
// dropped, login expired with upgrades refused for a while, silent) is survived, and the state
// afterwards equals a fresh snapshot. Needs the Secret Service of scripts/with-keyring.sh.
#include "dxtrade/session.hpp"
#include "support/canary.hpp"
#include "support/files.hpp"
#include "support/sim_process.hpp"

#include <velk/config.hpp>
#include <velk/live_session.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = velk::ConnectionChange::Kind;

velk::dxtrade::ConnectOptions quick() {
  velk::dxtrade::ConnectOptions o;
  o.timings.open_read_timeout = 200ms;
  o.timings.window = 1500ms;
  o.timings.after_accounts = 300ms;
  o.switch_pause = 100ms;
  return o;
}

void store_sim_credentials() {
  for (const auto& [account, secret] : {std::pair{"username", velk::test::kSimUser},
                                        std::pair{"password", velk::test::kSimPassword}}) {
    auto entry = velk::get_entry(account);
    ASSERT_TRUE(entry) << entry.error().message();
    ASSERT_TRUE((*entry)->set_password(secret));
  }
}

TEST(LiveSessionDxTrade, EachPushFaultIsSurvivedWithTheStateOfAFreshSnapshot) {
  store_sim_credentials();
  struct Case {
    const char* name;
    const char* push;
    bool refused;  // an upgrade was refused before the reconnect got through
    bool silent;   // the loss is the silence bound's
  };
  const Case cases[] = {
      {"channel closed", "close_after_seconds = 2\ntimes = 1\n", false, false},
      {"channel dropped", "close_after_seconds = 2\nclose_abrupt = true\ntimes = 1\n", false,
       false},
      {"login expired, upgrades refused for a while",
       "close_after_seconds = 2\ntimes = 1\nexpire_session = true\nrefuse_seconds = 1\n", true,
       false},
      {"channel silent", "silent_after_seconds = 2\ntimes = 1\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    velk::test::TempDir dir("velk-live-dx");
    std::ofstream(dir.path() / "scenario.toml") << velk::test::sim_scenario_text() << "\n[push]\n"
                                                << c.push;
    velk::test::SimProcess sim({"--scenario", (dir.path() / "scenario.toml").string(), "--record",
                                (dir.path() / "record.jsonl").string()},
                               dir.path());
    ASSERT_FALSE(sim.base_url().empty()) << sim.errors();
    velk::Config config;
    config.broker.base_url = sim.base_url();

    velk::LiveOptions options;
    options.connect = [config] { return velk::dxtrade::connect_with(config, quick()); };
    options.backoff_first = 200ms;
    options.backoff_longest = 1000ms;
    options.silence_limit = 6000ms;  // more than one 5 s read tick
    velk::LiveSession live(std::move(options));
    ASSERT_TRUE(live.start());
    ASSERT_TRUE(live.subscribe_quotes({"AAPL"}));
    auto updates = live.take_updates();
    std::vector<Kind> kinds;
    std::string lost_reason;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = updates.recv_until(deadline);
      if (got.status != velk::RecvStatus::Value) break;
      if (auto* change = std::get_if<velk::ConnectionChange>(&*got.value)) {
        if (kinds.empty() || kinds.back() != change->kind) kinds.push_back(change->kind);
        if (change->kind == Kind::Lost) lost_reason = change->reason;
        if (change->kind == Kind::Restored) break;
      }
    }
    ASSERT_EQ(kinds,
              (std::vector<Kind>{Kind::Connected, Kind::Lost, Kind::Reconnecting, Kind::Restored}));
    EXPECT_EQ(lost_reason.starts_with("nothing received"), c.silent) << lost_reason;

    const velk::AppState restored = live.state();
    EXPECT_EQ(restored.connection_status, "Connected");
    auto fresh = velk::dxtrade::connect_with(config, quick());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(restored.accounts, fresh->state.accounts);
    EXPECT_EQ(restored.current_account, fresh->state.current_account);
    EXPECT_EQ(restored.metrics, fresh->state.metrics);
    EXPECT_EQ(restored.positions, fresh->state.positions);
    EXPECT_EQ(restored.orders, fresh->state.orders);
    live.stop();

    const std::string record = velk::test::read_file(dir.path() / "record.jsonl");
    EXPECT_EQ(record.find(R"("status":503)") != std::string::npos, c.refused);
    // Every reconnect logged in again: the first connect, the reconnect and the fresh one.
    std::size_t logins = 0;
    for (auto at = record.find("/api/auth/login"); at != std::string::npos;
         at = record.find("/api/auth/login", at + 1)) {
      ++logins;
    }
    EXPECT_GE(logins, 3u);
    // The quotes asked for were asked for again on the new connection.
    std::size_t subscriptions = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("target":"/api/instruments/subscribeInstrumentSymbols")") !=
          std::string::npos) {
        ++subscriptions;
      }
    }
    EXPECT_EQ(subscriptions, 2u) << record;
  }
}

}  // namespace
