// The IBKR connector through the core library against the TWS simulator on loopback: connect
// and its snapshot, the handle's operations, the streaming threads and disconnect.
#include "ibkr/session.hpp"
#include "order_path.hpp"
#include "support/files.hpp"
#include "support/sim_process.hpp"

#include <velk/debug.hpp>
#include <velk/ibkr.hpp>
#include <velk/sim/tws_sim.hpp>
#include <velk/state.hpp>
#include <velk/tws/messages.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace velk::ibkr {
namespace {

using namespace std::chrono_literals;
using sim::TwsFault;

// Every "[ibkr] " line written while the object lives.
class Lines {
 public:
  std::vector<std::string> all() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool has(std::string_view text) {
    auto v = all();
    return std::find(v.begin(), v.end(), text) != v.end();
  }
  std::size_t count(std::string_view text) {
    auto v = all();
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), text));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  debug::CaptureLines capture_{[this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  }};
};

sim::TwsScenario default_scenario() {
  std::string error;
  auto s = sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
  EXPECT_TRUE(s) << error;
  auto out = s.value_or(sim::TwsScenario{});
  // A flat row of the chosen account must not show up as a position.
  tws::PositionRow flat;
  flat.account = "DU1234567";
  flat.contract.con_id = 272093;
  flat.contract.symbol = "MSFT";
  out.positions.push_back(flat);
  return out;
}

ConnectOptions fast() {
  ConnectOptions o;
  o.handshake_timeout = 3s;
  o.request_timeout = 3s;
  o.snapshot_timeout = 3s;
  o.poll_tick = 20ms;  // positions every 200 ms
  o.answer_wait = 3s;
  return o;
}

class IbkrSession : public testing::Test {
 protected:
  void start(sim::TwsScenario s = default_scenario()) {
    sim_ = std::make_unique<sim::TwsSimulator>(std::move(s));
    std::string error;
    ASSERT_TRUE(sim_->start(0, error)) << error;
  }
  Config config() const {
    Config c;
    c.broker.broker_type = BrokerType::Ibkr;
    c.broker.gateway_address = "127.0.0.1:" + std::to_string(sim_->port());
    return c;
  }
  BrokerSession must_connect(const Config& c) {
    auto s = connect(c, fast());
    EXPECT_TRUE(s) << s.error().message();
    if (!s) throw std::runtime_error("connect failed");
    return std::move(*s);
  }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& line : sim_->request_log()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::multiset<int> request_ids() const {
    std::multiset<int> ids;
    for (const auto& r : requests()) {
      if (r.contains("msg_id")) ids.insert(r["msg_id"].get<int>());
    }
    return ids;
  }
  std::vector<tws::PlaceOrderRequest> placed() const {
    std::vector<tws::PlaceOrderRequest> out;
    for (const auto& r : requests()) {
      if (!r.contains("msg_id") || r["msg_id"] != 3) continue;
      std::string payload;
      for (const auto& f : r["fields"]) payload += f.get<std::string>() + '\0';
      auto decoded = tws::decode_place_order(payload, 178);
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }

  Lines lines_;
  std::unique_ptr<sim::TwsSimulator> sim_;
};

TEST_F(IbkrSession, ConnectLoadsTheSnapshotOfTheChosenAccount) {
  start();
  BrokerSession s = must_connect(config());
  const AppState& st = s.state;
  ASSERT_EQ(st.accounts.size(), 2u);
  ASSERT_TRUE(st.current_account);
  EXPECT_EQ(st.current_account->id, "DU1234567");
  // Positions of the chosen account only, flat rows skipped, in arrival order.
  ASSERT_EQ(st.positions.size(), 2u);
  EXPECT_EQ(st.positions[0].uid, "DU1234567-265598");
  EXPECT_EQ(st.positions[1].quantity, -20);
  // Open orders of both accounts.
  ASSERT_EQ(st.orders.size(), 2u);
  EXPECT_EQ(st.orders[0].account, "DU1234567");
  EXPECT_EQ(st.orders[1].account, "DU7654321");
  EXPECT_EQ(st.orders[0].legs->front().price, 140.0);
  // A market order has no limit price, whatever TWS puts in the field.
  EXPECT_EQ(st.orders[1].type, "MARKET");
  EXPECT_FALSE(st.orders[1].limitPrice);
  EXPECT_FALSE(st.orders[1].legs->front().price);
  // Its status record, which TWS sends after the order's, is taken in too.
  EXPECT_EQ(st.orders[1].remainingQuantity, 5.0);
  EXPECT_EQ(st.orders[1].filledQuantity, 0.0);
  ASSERT_TRUE(st.metrics);
  EXPECT_EQ(st.metrics->netLiquidation, 100250.75);  // not the other account's 5000
  EXPECT_EQ(st.metrics->openPl, 1250.0);             // the USD ledger row came last
  EXPECT_FALSE(st.metrics->equity);
  EXPECT_EQ(s.handle->broker_name(), "ibkr");
  // The summary subscription is cancelled at its end marker (the round trip of get_orders
  // makes sure the simulator has read everything sent before it).
  ASSERT_TRUE(s.handle->get_orders());
  EXPECT_EQ(request_ids().count(63), 1u);
  s.handle->disconnect();
}

// TWS lets only the client id that placed an order cancel it, so every connect asks for the
// configured id first; only an id in use (326) moves it on.
TEST_F(IbkrSession, EveryConnectAsksForTheConfiguredClientIdFirst) {
  start();
  Config c = config();
  c.broker.client_id = 3000;
  auto connected_ids = [&] {
    std::vector<int> ids;
    for (const auto& r : requests()) {
      if (r.value("msg_id", 0) == static_cast<int>(tws::OutMsg::kStartApi)) {
        ids.push_back(std::stoi(r["fields"][2].get<std::string>()));
      }
    }
    return ids;
  };
  BrokerSession first = must_connect(c);
  BrokerSession second = must_connect(c);  // the simulator refuses a client id in use
  EXPECT_EQ(connected_ids(), (std::vector<int>{3000, 3000, 3001}));
  first.handle->disconnect();
  second.handle->disconnect();
  ASSERT_TRUE(sim_->wait_idle(10s));
  // A reconnect after both are gone gets the configured id again.
  BrokerSession again = must_connect(c);
  EXPECT_EQ(connected_ids(), (std::vector<int>{3000, 3000, 3001, 3000}));
  again.handle->disconnect();
}

TEST_F(IbkrSession, ConfiguredAccountIsChosenWhenManagedElseTheFirst) {
  start();
  const struct {
    std::optional<std::string> configured;
    const char* chosen;
    std::size_t positions;
  } cases[] = {{"DU7654321", "DU7654321", 1},
               {"DU0000000", "DU1234567", 2},
               {std::nullopt, "DU1234567", 2},
               {"du7654321", "DU1234567", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or("(none)"));
    Config cfg = config();
    cfg.account.id = c.configured;
    BrokerSession s = must_connect(cfg);
    ASSERT_TRUE(s.state.current_account);
    EXPECT_EQ(s.state.current_account->id, c.chosen);
    EXPECT_EQ(s.state.positions.size(), c.positions);
    s.handle->disconnect();
  }
}

TEST_F(IbkrSession, LiveAccountIsRefusedBeforeAnyAccountRequest) {
  auto scenario = default_scenario();
  scenario.accounts = {"U1234567", "DU1234567"};
  start(scenario);
  auto s = connect(config(), fast());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), Error::live_account_guard("U1234567", false));
  const auto ids = request_ids();
  for (int id : {61, 62, 16, 5, 92}) EXPECT_EQ(ids.count(id), 0u) << "request " << id;

  Config allowed = config();
  allowed.account.allow_live = true;
  BrokerSession ok = must_connect(allowed);
  EXPECT_EQ(ok.state.current_account->paper_money, false);
  ok.handle->disconnect();
}

TEST_F(IbkrSession, ConnectFailuresCarryTheHintForTheLibraryError) {
  const std::string long_hint =
      " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.";
  const std::string short_hint = " \u2014 is TWS/Gateway running and accepting API connections?";
  const struct {
    TwsFault fault;
    std::string hint;
  } cases[] = {{TwsFault::kRefuse, short_hint},
               {TwsFault::kResetHandshake, long_hint},
               {TwsFault::kCloseHandshake, long_hint},
               {TwsFault::kDuplicateClientId, long_hint}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fault));
    auto scenario = default_scenario();
    scenario.fault = c.fault;
    start(scenario);
    Config cfg = config();
    auto s = connect(cfg, fast());
    ASSERT_FALSE(s);
    const std::string msg = s.error().message();
    EXPECT_EQ(s.error().kind(), ErrorKind::ConfigError);
    EXPECT_TRUE(msg.starts_with("config error: Failed to connect to TWS/Gateway at " +
                                *cfg.broker.gateway_address + " (client_id="))
        << msg;
    EXPECT_TRUE(msg.ends_with(c.hint)) << msg;
    sim_.reset();
  }
  // An error text none of the tests match gets no hint.
  Config bad;
  bad.broker.gateway_address = "no-port-here";
  auto s = connect(bad, fast());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().detail().ends_with("): the address is not of the form host:port"))
      << s.error().detail();
}

TEST_F(IbkrSession, PlaceOrderValidatesFirstAndSendsTheMappedOrder) {
  start();
  BrokerSession s = must_connect(config());
  BrokerHandle& h = *s.handle;
  // Input checks come before TWS is asked, so they hold after disconnect too: run them twice.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(h.place_order("AAPL", "BUY", 1, "LIMIT", std::nullopt, "DAY", {}, {}).error(),
              Error::config("Limit price required for LIMIT orders"));
    EXPECT_EQ(h.place_order("AAPL", "BUY", 1, "STOP", 10.0, "DAY", {}, {}).error(),
              Error::config("Unsupported order type: STOP"));
    EXPECT_EQ(h.cancel_order("", " 42").error(), Error::config("Invalid order ID:  42"));
    if (round == 0) {
      const struct {
        const char* side;
        const char* type;
        std::optional<double> price;
        const char* tif;
        const char* action;
        const char* tws_type;
        std::optional<double> lmt;
        const char* tws_tif;
      } cases[] = {
          {"BUY", "MARKET", 99.0, "DAY", "BUY", "MKT", std::nullopt, "DAY"},
          {"sell", "LIMIT", 150.0, "GTC", "SELL", "LMT", 150.0, "GTC"},
          {"BUY ", "LIMIT", 151.0, "GTD", "SELL", "LMT", 151.0, "DAY"},
          {"SELL", "MARKET", std::nullopt, "IOC", "SELL", "MKT", std::nullopt, "IOC"},
      };
      std::set<std::string> confirmations;
      for (const auto& c : cases) {
        auto r = h.place_order("TSLA", c.side, 3, c.type, c.price, c.tif, "OPEN", "123");
        ASSERT_TRUE(r) << r.error().message();
        confirmations.insert(*r);
      }
      EXPECT_EQ(confirmations,
                (std::set<std::string>{"Order 1001 submitted", "Order 1002 submitted",
                                       "Order 1003 submitted", "Order 1004 submitted"}));
      // The simulator answers in order on one socket, so once a later request is answered
      // every order has been read.
      ASSERT_TRUE(h.get_orders());
      auto sent = placed();
      ASSERT_EQ(sent.size(), std::size(cases));
      std::sort(sent.begin(), sent.end(), [](auto& a, auto& b) { return a.order_id < b.order_id; });
      for (std::size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(sent[k].contract.symbol, "TSLA");
        EXPECT_EQ(sent[k].contract.sec_type, "STK");
        EXPECT_EQ(sent[k].contract.exchange, "SMART");
        EXPECT_EQ(sent[k].contract.currency, "USD");
        EXPECT_EQ(sent[k].order.total_quantity, 3);
        EXPECT_EQ(sent[k].order.account, "DU1234567");
      }
      // Each case produced one order with the mapped action, type, price and time in force.
      for (const auto& c : cases) {
        auto it = std::find_if(sent.begin(), sent.end(), [&](const auto& p) {
          return p.order.order_type == c.tws_type && p.order.lmt_price == c.lmt &&
                 p.order.tif == c.tws_tif && p.order.action == c.action;
        });
        EXPECT_NE(it, sent.end()) << c.side << "/" << c.type << "/" << c.tif;
      }
      h.disconnect();
    }
  }
  EXPECT_EQ(h.place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {}).error(),
            Error::config("IBKR client disconnected"));
}

// Every front end sends through one path: only a request for the account shown, on a paper
// account or with the user's yes, and each goes out once. Checked at the simulator.
TEST_F(IbkrSession, OrdersAndCancelsLeaveOnlyThroughTheOnePathOnTermsTheUserApproved) {
  start();
  BrokerSession s = must_connect(config());
  BrokerHandle& h = *s.handle;
  auto request = h.prepare_order({"AAPL", "BUY", 1, "LIMIT", 100.0, "DAY", {}, {}});
  ASSERT_TRUE(request);
  ASSERT_EQ(request->account_id, "DU1234567");
  PreparedRequest elsewhere = *request;
  elsewhere.account_id = "U7654321";  // shown and confirmed, but not this connection's

  const auto messages = [&](int id) { return request_ids().count(id); };
  constexpr int kPlaceOrder = 3;
  constexpr int kCancelOrder = 4;
  const struct Case {
    const char* name;
    const PreparedRequest& request;
    cli::Approval approval;
    std::optional<ErrorKind> refused;  // nothing when it goes out
  } orders[] = {
      {"no account shown", *request, {"", true, true}, ErrorKind::Refused},
      {"another account shown", *request, {"U7654321", false, true}, ErrorKind::Refused},
      {"live, not confirmed", *request, {"DU1234567", false, false}, ErrorKind::Refused},
      {"not the connection's account", elsewhere, {"U7654321", false, true},
       ErrorKind::ConfigError},
      {"paper, the account shown", *request, {"DU1234567", true, false}, std::nullopt},
  };
  for (const Case& c : orders) {
    SCOPED_TRACE(c.name);
    const auto before = messages(kPlaceOrder);
    auto sent = cli::send_order(h, c.request, c.approval);
    EXPECT_EQ(sent.has_value(), !c.refused);
    if (!sent) {
      EXPECT_EQ(sent.error().kind(), *c.refused);
      EXPECT_TRUE(sent.error().detail().ends_with("nothing was sent.") ||
                  sent.error().detail().ends_with("nothing was sent"))
          << sent.error().detail();
    }
    ASSERT_TRUE(h.get_orders());  // every request before it has been read
    EXPECT_EQ(messages(kPlaceOrder), before + (c.refused ? 0 : 1));
  }

  const struct CancelCase {
    const char* name;
    cli::Approval approval;
    std::optional<ErrorKind> refused;
  } cancels[] = {
      {"no account shown", {"", true, true}, ErrorKind::Refused},
      {"live, not confirmed", {"DU1234567", false, false}, ErrorKind::Refused},
      {"not the connection's account", {"U7654321", false, true}, ErrorKind::ConfigError},
      {"paper, the account shown", {"DU1234567", true, false}, std::nullopt},
  };
  for (const CancelCase& c : cancels) {
    SCOPED_TRACE(c.name);
    const auto before = messages(kCancelOrder);
    auto done = cli::send_cancel(h, "1001", c.approval);
    EXPECT_EQ(done.has_value(), !c.refused) << (done ? *done : done.error().message());
    if (!done) EXPECT_EQ(done.error().kind(), *c.refused);
    ASSERT_TRUE(h.get_orders());
    EXPECT_EQ(messages(kCancelOrder), before + (c.refused ? 0 : 1));
  }
}

TEST_F(IbkrSession, CancelLookupsAndAccountSwitch) {
  start();
  BrokerSession s = must_connect(config());
  BrokerHandle& h = *s.handle;

  auto placed_order = h.place_order("AAPL", "BUY", 1, "LIMIT", 100.0, "DAY", {}, {});
  ASSERT_TRUE(placed_order);
  // A cancel names the connection's account, or nothing goes out.
  EXPECT_EQ(h.cancel_order("DU7654321", "1001").error(),
            Error::config("the request is for account DU7654321 but this connection is for "
                          "account DU1234567; nothing was sent"));
  EXPECT_EQ(h.cancel_order("DU1234567", "+1001").value_or(""), "Order 1001 cancelled");
  // A cancel TWS refuses fails with TWS's code and text.
  const struct {
    const char* id;
    const char* detail;
  } refusals[] = {
      {"4242",
       "Cancel of order 4242 refused: TWS error 10147: OrderId 4242 that needs to be cancelled "
       "is not found."},
      {"1001",
       "Cancel of order 1001 refused: TWS error 10148: OrderId 1001 that needs to be cancelled "
       "cannot be cancelled, state: Cancelled."},
  };
  for (const auto& r : refusals) {
    auto refused = h.cancel_order("DU1234567", r.id);
    ASSERT_FALSE(refused) << r.id;
    EXPECT_EQ(refused.error(), Error::config(r.detail));
  }
  for (const char* bad : {"", "4.2", "2147483648", "42 "}) {
    EXPECT_EQ(h.cancel_order("", bad).error(),
              Error::config(std::string("Invalid order ID: ") + bad));
  }
  EXPECT_EQ(h.close_position("265598", "AAPL").error(),
            Error::config("Use close_symbol_position for AAPL instead"));

  auto found = h.search_symbol("apple");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0], (SymbolSuggest{"265598", "AAPL", "APPLE INC", "Stock"}));

  auto info = h.get_instrument_info("AAPL");
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->id, "265598");
  EXPECT_EQ(info->description, "APPLE INC");
  EXPECT_EQ(info->type, "Stock");
  EXPECT_EQ(info->priceIncrement, 0.01);
  EXPECT_EQ(info->tradingHours, "20250210:0400-20250210:2000; 20250211:0400-20250211:2000");
  auto unknown = h.get_instrument_info("ZZZZ");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().detail().starts_with("Contract details failed: "))
      << unknown.error().detail();

  // The connection keeps its account: another one, managed or not, takes a new connection.
  ASSERT_TRUE(h.switch_account("DU1234567"));
  for (const char* other : {"DU7654321", "NOT-MANAGED"}) {
    EXPECT_EQ(h.switch_account(other).error(),
              Error::config(std::string("this connection is for account DU1234567; account ") +
                            other + " takes a new connection"));
  }
  auto positions = h.get_positions();
  ASSERT_TRUE(positions);
  ASSERT_EQ(positions->size(), 2u);
  EXPECT_EQ((*positions)[0].symbol, "AAPL");

  h.disconnect();
  h.disconnect();
  EXPECT_EQ(lines_.count("[ibkr] disconnect: setting shutdown flag"), 2u);
  EXPECT_EQ(lines_.count("[ibkr] disconnect: client dropped, subscriptions will unblock"), 1u);
  EXPECT_EQ(lines_.count("[ibkr] disconnect: client already gone"), 1u);
  const Error gone = Error::config("IBKR client disconnected");
  EXPECT_EQ(h.cancel_order("", "1").error(), gone);
  EXPECT_EQ(h.search_symbol("a").error(), gone);
  EXPECT_EQ(h.get_instrument_info("AAPL").error(), gone);
  EXPECT_EQ(h.get_positions().error(), gone);
  EXPECT_EQ(h.get_orders().error(), gone);
  EXPECT_TRUE(h.switch_account("DU1234567"));  // needs no TWS
}

// What TWS says first about an order decides its reply: a record is "submitted", an error
// for its id is the rejection, and silence (or the connection gone) is an unknown outcome,
// never a failure that invites sending again.
TEST_F(IbkrSession, AnOrderOrCancelIsWhatTwsSaidFirstAboutIt) {
  start();
  {
    BrokerSession s = must_connect(config());
    auto rejected = s.handle->place_order("ZZZZ", "BUY", 10, "MARKET", std::nullopt, "DAY", {}, {});
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error(),
              Error::config("Order 1001 rejected: TWS error 200: No security definition has been "
                            "found for the request"));
    s.handle->disconnect();
  }
  sim_.reset();

  auto silent = default_scenario();
  silent.withhold = {"order_answers", "cancel_answers"};
  start(silent);
  ConnectOptions quick = fast();
  quick.answer_wait = 300ms;
  auto s = connect(config(), quick);
  ASSERT_TRUE(s) << s.error().message();
  auto unanswered = s->handle->place_order("AAPL", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {});
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().kind(), ErrorKind::OutcomeUnknown);
  EXPECT_EQ(unanswered.error().message(),
            "the order was sent but no answer came (TWS said nothing of order 1001)");
  auto cancel = s->handle->cancel_order("DU1234567", "7");
  ASSERT_FALSE(cancel);
  EXPECT_EQ(cancel.error().kind(), ErrorKind::OutcomeUnknown);
  ASSERT_TRUE(s->handle->get_orders());  // every request before it has been read
  EXPECT_EQ(placed().size(), 1u);        // never sent again
  s->handle->disconnect();
}

TEST_F(IbkrSession, SnapshotsThatStopBeforeTheirEndAreErrors) {
  auto scenario = default_scenario();
  scenario.fault = TwsFault::kDisconnectMidSnapshot;  // one position row, then the drop
  start(scenario);
  tws::ClientOptions o;
  o.handshake_timeout = o.request_timeout = o.snapshot_timeout = 3s;
  auto client = tws::Client::connect("127.0.0.1", sim_->port(), 4100, o);
  ASSERT_TRUE(client) << client.error().message;
  auto positions = fetch_positions(**client, "DU1234567");
  ASSERT_FALSE(positions) << positions->size() << " positions";
  EXPECT_NE(positions.error().message.find("No connection"), std::string::npos)
      << positions.error().message;
  // And every snapshot asked for on the lost connection.
  EXPECT_FALSE(fetch_positions(**client, "DU1234567"));
  EXPECT_FALSE(fetch_open_orders(**client));
  EXPECT_FALSE(fetch_account_summary(**client, "DU1234567"));
}

// `received` names the snapshots whose end marker came; the account list is there whenever
// connect succeeds (the managed accounts answered).
TEST_F(IbkrSession, ReceivedNamesTheSnapshotsThatReachedTheirEndMarker) {
  struct Case {
    const char* withheld;
    SnapshotParts expected;
  };
  const Case cases[] = {
      {nullptr, {true, true, true, true}},
      {"position_end", {true, true, false, true}},
      {"open_order_end", {true, true, true, false}},
      {"account_summary_end", {true, false, true, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withheld ? c.withheld : "nothing withheld");
    auto scenario = default_scenario();
    if (c.withheld) scenario.withhold = {c.withheld};
    start(scenario);
    ConnectOptions o = fast();
    o.snapshot_timeout = 500ms;
    auto s = connect(config(), o);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->received.accounts, c.expected.accounts);
    EXPECT_EQ(s->received.metrics, c.expected.metrics);
    EXPECT_EQ(s->received.positions, c.expected.positions);
    EXPECT_EQ(s->received.orders, c.expected.orders);
    // What did arrive is in the state as before.
    EXPECT_EQ(s->state.orders.size(), c.expected.orders ? 2u : 0u);
    s->handle->disconnect();
    sim_.reset();
  }
}

// --- streaming ------------------------------------------------------------------------------

const char* const kExitLines[] = {"[ibkr] order stream thread exited",
                                  "[ibkr] position polling thread exited",
                                  "[ibkr] P&L stream thread exited"};

// Reads events until `want` accepts one, or fails after a bounded wait.
template <class Pred>
std::optional<BrokerEvent> wait_for(Receiver<BrokerEvent>& rx, Pred want,
                                    std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int k = 0; k < 1000; ++k) {
    auto r = rx.recv_until(deadline);
    if (r.status != RecvStatus::Value) return std::nullopt;
    if (want(*r.value)) return std::move(*r.value);
  }
  return std::nullopt;
}

bool drained(Receiver<BrokerEvent>& rx, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (int k = 0; k < 10000; ++k) {
    auto r = rx.recv_until(deadline);
    if (r.status == RecvStatus::Disconnected) return true;
    if (r.status == RecvStatus::Timeout) return false;
  }
  return false;
}

TEST_F(IbkrSession, StreamSendsMetricsOrdersAndPositionsUntilDisconnect) {
  start();
  BrokerSession s = must_connect(config());
  auto started = s.streamer->start();
  ASSERT_TRUE(started);
  EXPECT_FALSE(s.streamer->start());
  Receiver<BrokerEvent>& rx = started->events;

  // The P&L subscription's first update becomes metrics: balances from a fresh summary.
  auto metrics = wait_for(
      rx, [](const BrokerEvent& e) { return std::holds_alternative<event::AccountMetrics>(e); });
  ASSERT_TRUE(metrics);
  const auto& m = std::get<event::AccountMetrics>(*metrics);
  EXPECT_EQ(m.account_id, "DU1234567");
  EXPECT_EQ(m.metrics.dayNetPl, 125.5);
  EXPECT_EQ(m.metrics.dayClosedPl, 30.0);
  EXPECT_EQ(m.metrics.openPl, 1250.0);
  EXPECT_EQ(m.metrics.availableFunds, 80000.0);

  // Order and position events carry the connection's account, which a switch cannot change.
  ASSERT_FALSE(s.handle->switch_account("DU7654321"));
  auto placed_order = s.handle->place_order("AAPL", "BUY", 2, "LIMIT", 180.0, "DAY", {}, {});
  ASSERT_TRUE(placed_order);
  std::vector<event::Orders> order_events;
  auto working = wait_for(rx, [&](const BrokerEvent& e) {
    const auto* o = std::get_if<event::Orders>(&e);
    if (o == nullptr) return false;
    order_events.push_back(*o);
    return o->orders.size() == 1 && o->orders[0].status == "WORKING";
  });
  ASSERT_TRUE(working);
  // Open order, then the PreSubmitted and Submitted statuses: one single-order event each.
  ASSERT_EQ(order_events.size(), 3u);
  for (const auto& e : order_events) {
    EXPECT_EQ(e.account_id, "DU1234567");
    ASSERT_EQ(e.orders.size(), 1u);
    EXPECT_EQ(e.orders[0].orderId, "1001");
    EXPECT_EQ(e.orders[0].account, "DU1234567");
  }
  EXPECT_EQ(order_events[1].orders[0].remainingQuantity, 2.0);

  auto positions = wait_for(rx, [](const BrokerEvent& e) {
    const auto* p = std::get_if<event::Positions>(&e);
    return p != nullptr && p->account_id == "DU1234567";
  });
  ASSERT_TRUE(positions);
  ASSERT_EQ(std::get<event::Positions>(*positions).positions.size(), 2u);

  // An order TWS refuses shows as rejected in the stream, though TWS sent no record of it.
  ASSERT_FALSE(s.handle->place_order("ZZZZ", "BUY", 1, "MARKET", std::nullopt, "DAY", {}, {}));
  auto rejected = wait_for(rx, [](const BrokerEvent& e) {
    const auto* o = std::get_if<event::Orders>(&e);
    return o != nullptr && o->orders.size() == 1 && o->orders[0].orderId == "1002";
  });
  ASSERT_TRUE(rejected);
  const Order& refused = std::get<event::Orders>(*rejected).orders[0];
  EXPECT_EQ(refused.status, "REJECTED");
  EXPECT_EQ(refused.instrument, "ZZZZ");

  s.handle->disconnect();
  EXPECT_TRUE(drained(rx, 5s));
  started->thread.join();
  for (const char* line : kExitLines) EXPECT_TRUE(lines_.has(line)) << line;
}

// Waits (bounded) until `done` holds; true when it did.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool is_metrics(const BrokerEvent& e) { return std::holds_alternative<event::AccountMetrics>(e); }

TEST_F(IbkrSession, DroppingTheReceiverEndsEveryThreadWithoutDisconnect) {
  start();
  BrokerSession s = must_connect(config());
  auto started = s.streamer->start();
  ASSERT_TRUE(started);
  // The one P&L update is handled; from then on TWS has nothing to send the order or P&L
  // threads, so only their own checks can end them.
  ASSERT_TRUE(wait_for(started->events, is_metrics));
  { Receiver<BrokerEvent> gone = std::move(started->events); }
  // Joining the one thread handed out joins every thread the stream started: none is left
  // running, none holds the handle.
  started->thread.join();
  for (const char* line : kExitLines) EXPECT_TRUE(lines_.has(line)) << line;
  EXPECT_EQ(s.handle.use_count(), 1);
  s.handle->disconnect();
}

// The request frames with message id `id`, as field lists.
std::vector<std::vector<std::string>> frames_of(const std::vector<nlohmann::json>& log, int id) {
  std::vector<std::vector<std::string>> out;
  for (const auto& r : log) {
    if (r.contains("msg_id") && r["msg_id"] == id) {
      out.push_back(r["fields"].get<std::vector<std::string>>());
    }
  }
  return out;
}

TEST_F(IbkrSession, QuotesArriveAsPriceUpdatesAndTheirRequestEndsWithTheReceiver) {
  auto scenario = default_scenario();
  scenario.ticks_per_second = 50;
  start(scenario);
  BrokerSession s = must_connect(config());
  // Asked before the stream starts (and twice): one request, taken over once it runs.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL", "AAPL"}));
  auto started = s.streamer->start();
  ASSERT_TRUE(started);
  Receiver<BrokerEvent>& rx = started->events;
  AppState state;
  int updates = 0;
  auto full = wait_for(rx, [&](const BrokerEvent& e) {
    const auto* p = std::get_if<event::PriceUpdate>(&e);
    if (p == nullptr) return false;
    EXPECT_EQ(p->quote.symbol, "AAPL");
    ++updates;
    state.apply(BrokerEvent{e});
    const PriceQuote& q = state.quotes.at("AAPL");
    return updates >= 3 && q.bid && q.ask && q.mark_price && q.date;
  });
  ASSERT_TRUE(full);
  const PriceQuote& q = state.quotes.at("AAPL");
  EXPECT_LT(*q.bid, *q.mark_price);
  EXPECT_LT(*q.mark_price, *q.ask);
  EXPECT_NEAR(*q.mark_price, 190.25, 0.1);
  EXPECT_EQ(*q.date % 1000, 0);
  // Already requested: nothing new is sent.
  ASSERT_TRUE(s.handle->subscribe_quotes({"AAPL"}));

  { Receiver<BrokerEvent> gone = std::move(started->events); }
  started->thread.join();
  // The cancel is on the wire once the thread has ended; the simulator logs it on arrival.
  ASSERT_TRUE(eventually([&] { return !frames_of(requests(), 2).empty(); }));
  const auto log = requests();
  const auto asked = frames_of(log, 1);
  const auto cancelled = frames_of(log, 2);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0][3], "265598");  // by the contract the lookup resolved
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0][2], asked[0][2]);
  s.handle->disconnect();
}

TEST_F(IbkrSession, QuotesOfAnUnknownSymbolFailAndRequestsNotTakenOverAreCancelledAtDisconnect) {
  start();
  BrokerSession s = must_connect(config());
  auto refused = s.handle->subscribe_quotes({"MSFT", "NOPE"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("NOPE"), std::string::npos) << refused.error().message();
  // MSFT's request was started, then dropped with the failed call.
  ASSERT_TRUE(s.handle->subscribe_quotes({"TSLA"}));
  s.handle->disconnect();
  EXPECT_FALSE(s.handle->subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(eventually([&] { return frames_of(requests(), 2).size() == 2; }));
  const auto log = requests();
  const auto asked = frames_of(log, 1);
  const auto cancelled = frames_of(log, 2);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0][4], "MSFT");
  EXPECT_EQ(asked[1][4], "TSLA");
  EXPECT_EQ(cancelled[0][2], asked[0][2]);
  EXPECT_EQ(cancelled[1][2], asked[1][2]);
}

TEST_F(IbkrSession, DisconnectEndsTheStreamWhileAnOperationStillHoldsTheClient) {
  start();
  BrokerSession s = must_connect(config());
  auto started = s.streamer->start();
  ASSERT_TRUE(started);
  ASSERT_TRUE(wait_for(started->events, is_metrics));
  // A request in progress elsewhere keeps the connection open past disconnect, and TWS sends
  // no further P&L update: the P&L thread's wait has to end by its own bound.
  auto held = static_cast<IbkrHandle&>(*s.handle).client();
  ASSERT_TRUE(held);
  s.handle->disconnect();
  EXPECT_TRUE(drained(started->events, 15s));
  started->thread.join();
  for (const char* line : kExitLines) EXPECT_TRUE(lines_.has(line)) << line;
  EXPECT_TRUE((*held)->is_connected());
}

TEST_F(IbkrSession, LostConnectionEndsTheStreamWithoutEmptyPositions) {
  test::TempDir dir;
  test::SimProcess tws({"tws", "--scenario", VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml"},
                       dir.path());
  const std::string banner = tws.base_url();  // "... listening on 127.0.0.1:PORT"
  ASSERT_FALSE(banner.empty()) << tws.errors();
  Config c;
  c.broker.broker_type = BrokerType::Ibkr;
  c.broker.gateway_address = banner.substr(banner.rfind(' ') + 1);
  BrokerSession s = must_connect(c);
  auto started = s.streamer->start();
  ASSERT_TRUE(started);
  Receiver<BrokerEvent>& rx = started->events;

  auto positions_sizes = [](std::vector<BrokerEvent>& events) {
    std::vector<std::size_t> sizes;
    for (const auto& e : events) {
      if (const auto* p = std::get_if<event::Positions>(&e)) sizes.push_back(p->positions.size());
    }
    return sizes;
  };
  std::vector<BrokerEvent> before;
  const auto healthy_until = std::chrono::steady_clock::now() + 2s;
  for (auto r = rx.recv_until(healthy_until); r.status == RecvStatus::Value;
       r = rx.recv_until(healthy_until)) {
    before.push_back(std::move(*r.value));
  }
  ASSERT_FALSE(positions_sizes(before).empty());  // the stream was running

  tws.kill();
  std::vector<BrokerEvent> after;
  const auto limit = std::chrono::steady_clock::now() + 15s;
  RecvStatus last = RecvStatus::Value;
  for (int k = 0; k < 1000 && last == RecvStatus::Value; ++k) {
    auto r = rx.recv_until(limit);
    last = r.status;
    if (last == RecvStatus::Value) after.push_back(std::move(*r.value));
  }
  EXPECT_EQ(last, RecvStatus::Disconnected);
  // Anything still queued from before the loss is whole; an empty list never stands for it.
  const auto sizes = positions_sizes(after);
  EXPECT_EQ(std::count(sizes.begin(), sizes.end(), 0u), 0);
  started->thread.join();
  for (const char* line : kExitLines) EXPECT_TRUE(lines_.has(line)) << line;

  // Asked directly, the lost connection is an error, not an empty account.
  auto positions = s.handle->get_positions();
  EXPECT_FALSE(positions) << positions->size() << " positions";
  auto orders = s.handle->get_orders();
  EXPECT_FALSE(orders) << orders->size() << " orders";
  s.handle->disconnect();
}

TEST_F(IbkrSession, FirstPositionsArriveAfterTenOneSecondTicks) {
  start();
  ConnectOptions real;  // the product's own timings
  real.handshake_timeout = 3s;
  auto s = connect(config(), real);
  ASSERT_TRUE(s);
  const auto t0 = std::chrono::steady_clock::now();
  auto started = s->streamer->start();
  ASSERT_TRUE(started);
  auto positions = wait_for(
      started->events,
      [](const BrokerEvent& e) { return std::holds_alternative<event::Positions>(e); }, 15s);
  const auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(positions);
  EXPECT_GE(waited, 9500ms);
  EXPECT_EQ(std::get<event::Positions>(*positions).positions.size(), 2u);
  s->handle->disconnect();
  EXPECT_TRUE(drained(started->events, 5s));
  started->thread.join();
  for (const char* line : kExitLines) EXPECT_TRUE(lines_.has(line)) << line;
}

}  // namespace
}  // namespace velk::ibkr
