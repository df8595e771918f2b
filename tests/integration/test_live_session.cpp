// The live session against the TWS simulator in this process: each fault the simulator can
// produce is survived with the state afterwards equal to a fresh snapshot, the backoff runs
// through an injected sleeper, and stop() cuts a backoff wait short.
#include <velk/ibkr.hpp>
#include <velk/live_session.hpp>
#include <velk/sim/tws_sim.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Kind = velk::ConnectionChange::Kind;

// A scenario that fails to load is recorded as a test failure, yet a default one is still
// returned, because a helper that returns a value cannot use ASSERT. Each caller gets its own copy
// to add faults to.
velk::sim::TwsScenario scenario() {
  std::string error;
  auto s = velk::sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
  EXPECT_TRUE(s) << error;
  return s.value_or(velk::sim::TwsScenario{});
}

// Both the live session and the plain connections it is compared with use these options, so the
// two snapshots are taken under the same limits.
velk::ibkr::ConnectOptions quick() {
  velk::ibkr::ConnectOptions o;
  o.handshake_timeout = 5000ms;
  o.request_timeout = 5000ms;
  o.snapshot_timeout = 5000ms;
  o.poll_tick = 100ms;
  o.ticks_per_poll = 2;
  o.order_idle_pause = 20ms;
  return o;
}

// Needs the port the simulator reports after start(0, error), so callers build the config only
// once start has succeeded.
velk::Config config_for(int port) {
  velk::Config config;
  config.broker.broker_type = velk::BrokerType::Ibkr;
  config.broker.base_url = "ibkr";
  config.broker.gateway_address = "127.0.0.1:" + std::to_string(port);
  return config;
}

// The connect callback captures the config by value, so the options can outlive the caller's copy.
// The short backoff and silence limit let a fault, its detection and the recovery fit well inside
// the 30 s that changes_until allows.
velk::LiveOptions live_options(const velk::Config& config) {
  velk::LiveOptions o;
  o.connect = [config] { return velk::ibkr::connect(config, quick()); };
  o.backoff_first = 100ms;
  o.backoff_longest = 1000ms;
  o.silence_limit = 1500ms;
  return o;
}

// The connection changes seen until `last` arrives, the channel ends or 30 s pass.
std::vector<velk::ConnectionChange> changes_until(velk::Receiver<velk::LiveUpdate>& updates,
                                                  Kind last) {
  std::vector<velk::ConnectionChange> seen;
  // One deadline covers the whole collection, so a steady flow of other updates cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = updates.recv_until(deadline);
    // A timeout and a closed channel end the loop alike. Callers tell them apart from success by
    // looking at the last change returned.
    if (got.status != velk::RecvStatus::Value) break;
    if (auto* change = std::get_if<velk::ConnectionChange>(&*got.value)) {
      seen.push_back(*change);
      if (change->kind == last) break;
    }
  }
  return seen;
}

// Collapses runs of the same kind, since the number of reconnect attempts depends on timing.
// Connected, Lost, Reconnecting, Reconnecting, Restored becomes four entries.
std::vector<Kind> kinds(const std::vector<velk::ConnectionChange>& changes) {
  std::vector<Kind> out;
  for (const auto& c : changes) {
    if (out.empty() || out.back() != c.kind) out.push_back(c.kind);
  }
  return out;
}

TEST(BackoffWait, DoublesFromTheFirstUpToTheLongestWithJitterAroundIt) {
  struct Case {
    int attempt;
    double jitter;
    long long expected_ms;
  };
  // Jitter from 0 to 1 scales the wait from 0.8 to 1.2 times, with 0.5 leaving it unchanged:
  // attempt 5 at 0.999 gives 16000 * 1.1996 = 19193.6, rounded to 19194. The limit applies before
  // the jitter, as attempt 6 at 0.0 gives 30000 * 0.8 = 24000 and not 32000 * 0.8, and again after
  // it, as attempt 6 at 0.999 stays at 30000.
  const Case cases[] = {
      {1, 0.5, 1000},   {2, 0.5, 2000},    {3, 0.5, 4000},   {4, 0.5, 8000},
      {5, 0.5, 16000},  {6, 0.5, 30000},   {40, 0.5, 30000}, {1, 0.0, 800},
      {1, 0.999, 1200}, {5, 0.999, 19194}, {6, 0.0, 24000},  {6, 0.999, 30000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(velk::backoff_wait(c.attempt, 1000ms, 30000ms, c.jitter).count(), c.expected_ms)
        << "attempt " << c.attempt << " jitter " << c.jitter;
  }
}

TEST(LiveSessionIbkr, EachFaultIsSurvivedWithTheStateOfAFreshSnapshot) {
  struct Case {
    const char* name;
    int drop_after_ms;
    int silent_after_ms;
    int refuse_ms;
  };
  const Case cases[] = {
      {"socket dropped", 600, 0, 0},
      {"socket dropped, reconnects refused for a while", 600, 0, 1200},
      {"gateway silent", 0, 600, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scenario();
    s.drop_after_ms = c.drop_after_ms;
    s.silent_after_ms = c.silent_after_ms;
    s.refuse_ms = c.refuse_ms;
    // The fault strikes once, so that neither the restored session nor the comparison connection
    // below is hit by it.
    s.timed_fault_times = 1;
    velk::sim::TwsSimulator sim(std::move(s));
    std::string error;
    ASSERT_TRUE(sim.start(0, error)) << error;
    const auto config = config_for(sim.port());

    velk::LiveSession live(live_options(config));
    ASSERT_TRUE(live.start());
    auto updates = live.take_updates();
    const auto seen = changes_until(updates, Kind::Restored);
    // Must be fatal: it guarantees at least four entries, which the indexing below relies on. The
    // entry before the last is then the final Reconnecting, because collection stops at the first
    // Restored.
    ASSERT_EQ(kinds(seen),
              (std::vector<Kind>{Kind::Connected, Kind::Lost, Kind::Reconnecting, Kind::Restored}));
    EXPECT_FALSE(seen[1].reason.empty());
    // With waits starting near 100 ms and doubling, the first retry falls well within the 1200 ms
    // of refusal, so success takes at least a second attempt.
    if (c.refuse_ms > 0) {
      // The first attempts came while the gateway still refused; each said why it failed.
      EXPECT_GE(seen[seen.size() - 2].attempt, 2);
      EXPECT_FALSE(seen[seen.size() - 2].reason.empty());
    }

    // Read right on the change: it must already be the new snapshot, not the old state.
    const velk::AppState restored = live.state();
    EXPECT_EQ(restored.connection_status, "Connected");
    // A second, independent connection to the same simulator supplies the expected state, so no
    // account, position or order is hard-coded here.
    auto fresh = velk::ibkr::connect(config, quick());
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_EQ(restored.accounts, fresh->state.accounts);
    EXPECT_EQ(restored.current_account, fresh->state.current_account);
    EXPECT_EQ(restored.positions, fresh->state.positions);
    EXPECT_EQ(restored.orders, fresh->state.orders);
    fresh->handle->disconnect();
    live.stop();
  }
}

TEST(LiveSessionIbkr, WithoutReconnectALossEndsTheUpdates) {
  auto s = scenario();
  s.drop_after_ms = 300;
  velk::sim::TwsSimulator sim(std::move(s));
  std::string error;
  ASSERT_TRUE(sim.start(0, error)) << error;
  auto options = live_options(config_for(sim.port()));
  options.reconnect = false;
  velk::LiveSession live(std::move(options));
  ASSERT_TRUE(live.start());
  auto updates = live.take_updates();
  // Restored must not come here; the wait is meant to end through the closing of the channel.
  const auto seen = changes_until(updates, Kind::Restored);
  EXPECT_EQ(kinds(seen), (std::vector<Kind>{Kind::Connected, Kind::Lost}));
  // Disconnected, as opposed to a timeout, shows that the channel itself was closed.
  EXPECT_EQ(updates.recv_for(10s).status, velk::RecvStatus::Disconnected);
  EXPECT_EQ(live.state().connection_status, "Disconnected");
  EXPECT_EQ(live.handle(), nullptr);
}

TEST(LiveSessionIbkr, BackoffWaitsGoThroughTheInjectedSleeper) {
  auto s = scenario();
  s.drop_after_ms = 300;
  s.refuse_ms = 600000;  // every reconnect fails
  velk::sim::TwsSimulator sim(std::move(s));
  std::string error;
  ASSERT_TRUE(sim.start(0, error)) << error;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> slept;
  bool released = false;
  // Seven waits reach the 30 s limit twice, which shows that the wait stays there.
  constexpr std::size_t kWanted = 7;
  auto options = live_options(config_for(sim.port()));
  options.backoff_first = 1000ms;
  options.backoff_longest = 30000ms;
  options.jitter = [] { return 0.5; };
  // Runs on the session's worker and returns without really sleeping for the first seven calls;
  // the eighth blocks. It uses the locals above by reference, so they are declared before the
  // session and outlive it.
  options.sleep = [&](std::chrono::milliseconds wait) {
    std::unique_lock lock(mu);
    slept.push_back(wait);
    cv.notify_all();
    // Holds the worker once enough waits are seen, so the test reads a settled list.
    cv.wait(lock, [&] { return released || slept.size() <= kWanted; });
  };
  velk::LiveSession live(std::move(options));
  ASSERT_TRUE(live.start());
  auto updates = live.take_updates();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return slept.size() > kWanted; }));
    const std::vector<std::chrono::milliseconds> expected = {1000ms,  2000ms,  4000ms, 8000ms,
                                                             16000ms, 30000ms, 30000ms};
    EXPECT_EQ(std::vector<std::chrono::milliseconds>(slept.begin(), slept.begin() + kWanted),
              expected);
  }
  std::vector<velk::ConnectionChange> reconnecting;
  // The worker is parked in the eighth sleep, so the queue can be drained without blocking until
  // it is empty.
  for (;;) {
    auto got = updates.try_recv();
    if (got.status != velk::RecvStatus::Value) break;
    if (auto* c = std::get_if<velk::ConnectionChange>(&*got.value)) {
      if (c->kind == Kind::Reconnecting) reconnecting.push_back(*c);
    }
  }
  ASSERT_GE(reconnecting.size(), kWanted);
  for (std::size_t i = 0; i < kWanted; ++i) {
    EXPECT_EQ(reconnecting[i].attempt, static_cast<int>(i + 1));
    // Each announced wait must equal the one handed to the sleeper. The list is read without the
    // lock because the parked worker cannot append to it.
    EXPECT_EQ(reconnecting[i].wait, slept[i]);
  }
  {
    // The parked sleeper watches only this flag, so it is set before stop() to let the worker
    // leave.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  live.stop();
}

TEST(LiveSessionIbkr, StopDuringABackoffWaitReturnsAtOnce) {
  auto s = scenario();
  s.drop_after_ms = 300;
  s.refuse_ms = 600000;
  velk::sim::TwsSimulator sim(std::move(s));
  std::string error;
  ASSERT_TRUE(sim.start(0, error)) << error;
  auto options = live_options(config_for(sim.port()));
  // No sleeper is injected, so this is a real wait. Jitter can shorten it to 48 s at most, still
  // far above the 20 s bound below.
  options.backoff_first = 60000ms;
  options.backoff_longest = 60000ms;
  velk::LiveSession live(std::move(options));
  ASSERT_TRUE(live.start());
  auto updates = live.take_updates();
  // Returns while the wait is still running, since the change is announced before the worker
  // starts to sleep.
  const auto seen = changes_until(updates, Kind::Reconnecting);
  ASSERT_FALSE(seen.empty());
  ASSERT_EQ(seen.back().kind, Kind::Reconnecting);
  // Nothing from the lost connection passes for live while waiting.
  EXPECT_EQ(live.state().connection_status, "Disconnected");
  EXPECT_EQ(live.handle(), nullptr);
  const auto before = std::chrono::steady_clock::now();
  live.stop();
  // A generous bound: the wait itself is close to a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  EXPECT_EQ(updates.recv_for(5s).status, velk::RecvStatus::Disconnected);
}

}  // namespace

// An asked-for reconnect connects afresh without a backoff wait, through the connect of
// the options, which may pick another account (how the screen switches IBKR accounts).
TEST(LiveSessionIbkr, AReconnectAskedForConnectsAfreshAtOnce) {
  velk::sim::TwsSimulator sim(scenario());
  std::string error;
  ASSERT_TRUE(sim.start(0, error)) << error;
  // Shared between this thread, which changes the account, and the connect callback, which the
  // session calls again on reconnecting; the mutex guards the string.
  auto chosen = std::make_shared<std::string>("DU1234567");
  auto chosen_mu = std::make_shared<std::mutex>();
  auto options = live_options(config_for(sim.port()));
  options.backoff_first = 600000ms;  // a wait would end the test by its deadline
  options.backoff_longest = 600000ms;
  const velk::Config config = config_for(sim.port());
  options.connect = [config, chosen, chosen_mu] {
    velk::Config c = config;
    {
      std::lock_guard lock(*chosen_mu);
      c.account.id = *chosen;
    }
    // Connects after the lock is released, so a slow handshake does not hold up a change of
    // account.
    return velk::ibkr::connect(c, quick());
  };
  velk::LiveSession live(std::move(options));
  ASSERT_TRUE(live.start());
  auto updates = live.take_updates();
  // Takes Connected off the queue, so the next collection starts with Lost.
  ASSERT_EQ(kinds(changes_until(updates, Kind::Connected)), (std::vector<Kind>{Kind::Connected}));
  EXPECT_EQ(live.state().current_account_id(), "DU1234567");

  {
    // The account is changed before the reconnect is requested; in the other order the callback
    // could still read the old one.
    std::lock_guard lock(*chosen_mu);
    *chosen = "DU7654321";
  }
  live.reconnect_now("switching to account DU7654321");
  const auto seen = changes_until(updates, Kind::Restored);
  EXPECT_EQ(kinds(seen), (std::vector<Kind>{Kind::Lost, Kind::Reconnecting, Kind::Restored}));
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0].reason, "switching to account DU7654321");
  // A zero wait shows that the ten-minute backoff was skipped, not merely cut short.
  EXPECT_EQ(seen[1].wait, 0ms);
  EXPECT_EQ(live.state().current_account_id(), "DU7654321");
  live.stop();
}
