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
#include <memory>
#include <optional>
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

// velk-sim playing the demo scenario with `extra` after it, recording into `dir`.
velk::test::SimProcess recording_sim(const velk::test::TempDir& dir, const std::string& extra) {
  std::ofstream(dir.path() / "scenario.toml") << velk::test::sim_scenario_text() << "\n" << extra;
  return velk::test::SimProcess({"--scenario", (dir.path() / "scenario.toml").string(), "--record",
                                 (dir.path() / "record.jsonl").string()},
                                dir.path());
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
    velk::test::SimProcess sim = recording_sim(dir, "[push]\n" + std::string(c.push));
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

// A switch counts once the platform took it and its account list names the account; until
// then, and after a refusal, no request goes out in the name of an account not confirmed.
TEST(LiveSessionDxTrade, ASwitchCountsOnlyOnceThePlatformConfirmsIt) {
  store_sim_credentials();
  const std::string route = "[[routes]]\npath = \"/api/accounts/switch\"\nafter = 1\n";
  const struct Case {
    const char* name;
    std::string tables;
    bool switched;
    std::optional<std::string> account;  // the handle's afterwards
  } cases[] = {
      {"taken and confirmed", "", true, "20077"},
      {"refused with 500", route + "status = 500\nbody = \"down\"\n", false, "D-10042"},
      // A 2xx that the account list never follows: no account is confirmed.
      {"taken, never confirmed", route + "status = 200\nbody = \"{}\"\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    velk::test::TempDir dir("velk-live-dx");
    velk::test::SimProcess sim = recording_sim(dir, c.tables);
    ASSERT_FALSE(sim.base_url().empty()) << sim.errors();
    velk::Config config;
    config.broker.base_url = sim.base_url();
    config.account.allow_live = true;
    velk::LiveOptions options;
    options.connect = [config] { return velk::dxtrade::connect_with(config, quick()); };
    options.switch_confirm_wait = 1500ms;
    velk::LiveSession live(std::move(options));
    ASSERT_TRUE(live.start());
    auto updates = live.take_updates();
    auto handle = std::dynamic_pointer_cast<velk::dxtrade::DxTradeHandle>(live.handle());
    ASSERT_TRUE(handle);
    const velk::OrderTicket ticket{"AAPL", "BUY",        1,           "LIMIT", 180.0,
                                   "DAY",  std::nullopt, std::nullopt};
    auto before = handle->prepare_order(ticket);  // for the paper account
    ASSERT_TRUE(before);
    ASSERT_EQ(before->account_id, "D-10042");

    auto switched = live.switch_account("20077");
    EXPECT_EQ(static_cast<bool>(switched), c.switched)
        << (switched ? std::string() : switched.error().message());
    EXPECT_EQ(handle->account_id(), c.account);
    EXPECT_EQ(live.state().current_account_id(), c.switched ? "20077" : "D-10042");

    // The request made for the paper account goes out only while that is still confirmed.
    auto sent = handle->send_prepared(*before);
    EXPECT_EQ(static_cast<bool>(sent), c.account == "D-10042");
    if (!sent) {
      EXPECT_TRUE(sent.error().detail().ends_with("nothing was sent")) << sent.error().detail();
    }
    // A cancel goes out in the name of the confirmed account only.
    auto cancel = handle->cancel_order("20077", "780011");
    const bool refused = !cancel && cancel.error().detail().ends_with("nothing was sent");
    EXPECT_EQ(refused, c.account != "20077");
    live.stop();

    const std::string record = velk::test::read_file(dir.path() / "record.jsonl");
    EXPECT_EQ(record.find("/api/orders/cancel") != std::string::npos, c.account == "20077");
    std::size_t orders = 0;
    std::istringstream lines(record);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("target":"/api/orders/single")") != std::string::npos) {
        ++orders;
        EXPECT_NE(line.find(R"(\"accountId\":\"D-10042\")"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(orders, c.account == "D-10042" ? 1u : 0u);
  }
}

}  // namespace
