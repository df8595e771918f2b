// velk-cli tui end to end: the real binary in a real terminal (tmux), against velk-sim for
// DXtrade and the TWS simulator for IBKR. What each key sends is read back from the
// simulators' request logs.
#include "support/broker_setups.hpp"
#include "support/tmux.hpp"

#include <velk/tws/messages.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <tuple>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using velk::test::TmuxPane;

// One request that places or closes, as the platform received it.
struct Sent {
  std::string route;  // "order" or "close"
  std::string side;
  std::string type;
  double quantity = 0;
  std::optional<double> price;
  std::string detail;  // DXtrade: the position effect, or the code of the closed position
  std::string account;  // the account the request names
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << s.route << ' ' << s.side << ' ' << s.type << ' ' << s.quantity << " @ "
            << (s.price ? std::to_string(*s.price) : "-") << ' ' << s.detail << " to " << s.account;
}

// The two brokers behind one face, so each behaviour is one table over both.
class Broker {
 public:
  virtual ~Broker() = default;
  virtual std::string name() const = 0;
  virtual std::vector<Sent> sent() const = 0;
  virtual std::vector<std::string> cancels() const = 0;
  // The [broker] and [account] part of the config.
  virtual std::string config_head(const std::string& account_toml) const = 0;
  virtual std::vector<std::pair<std::string, std::string>> env() const { return {}; }
  virtual std::string paper_account() const = 0;
  virtual std::string first_order_id() const = 0;
  // A symbol the search finds that is not on the watchlist at the start.
  virtual std::string new_symbol() const = 0;
  const fs::path& dir() const { return dir_.path(); }

 protected:
  velk::test::TempDir dir_{"velk-tui"};
};

class DxBroker : public Broker {
 public:
  // Quotes stand still, so the prices a key must send are known; one more instrument for
  // the search. `push` adds tables of faults at the end; `edit` changes the demo's text first.
  explicit DxBroker(const std::string& push = "",
                    const std::function<void(std::string&)>& edit = {}) {
    std::string scenario = velk::test::sim_scenario_text();
    if (edit) edit(scenario);
    const std::string moving = "interval_ms = 1000";
    const std::size_t at = scenario.find(moving);
    if (at != std::string::npos) scenario.replace(at, moving.size(), "interval_ms = 0");
    std::ofstream(dir() / "scenario.toml")
        << scenario
        << "\n[[instruments]]\nid = 3009\nsymbol = \"NVDA\"\ndescription = \"NVIDIA\"\ntype = "
           "\"STOCK\"\ncurrency = \"USD\"\nquantityIncrement = 1.0\npriceIncrement = 0.01\n"
        << push << "\n";
    sim_ = std::make_unique<velk::test::SimProcess>(
        std::vector<std::string>{"--scenario", (dir() / "scenario.toml").string(), "--tls",
                                 "--ca-out", (dir() / "ca.pem").string(), "--record",
                                 (dir() / "record.jsonl").string()},
        dir());
  }
  std::string name() const override { return "dxtrade"; }
  std::string config_head(const std::string& account_toml) const override {
    return "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim_->base_url() + "\"\n" +
           velk::test::sim_credentials_toml() + "\n[account]\n" + account_toml + "\n";
  }
  std::vector<std::pair<std::string, std::string>> env() const override {
    return {{"SSL_CERT_FILE", (dir() / "ca.pem").string()}};
  }
  std::string paper_account() const override { return "D-10042"; }
  std::string first_order_id() const override { return first_order_; }
  std::string new_symbol() const override { return "NVDA"; }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    std::ifstream in(dir() / "record.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      Json r = Json::parse(line);
      if (r["event"] == "request") out.push_back(std::move(r));
    }
    return out;
  }
  static std::string path_of(const Json& r) {
    const std::string target = r["target"];
    return target.substr(0, target.find('?'));
  }
  std::vector<Sent> sent() const override {
    std::vector<Sent> out;
    for (const Json& r : requests()) {
      const std::string path = path_of(r);
      if (path != "/api/orders/single" && path != "/api/positions/close") continue;
      const Json body = Json::parse(r["body"].get<std::string>());
      Sent s;
      if (path == "/api/positions/close") {
        s.route = "close";
        s.detail = body["positionKey"]["positionCode"];
        s.account = body["positionKey"].value("accountId", "");
      } else {
        s.route = "order";
        s.side = body["orderSide"];
        s.type = body["orderType"];
        s.quantity = std::abs(body["quantity"].get<double>());
        if (body.contains("limitPrice")) s.price = body["limitPrice"].get<double>();
        s.detail = body["legs"][0]["positionEffect"];
        s.account = body.value("accountId", "");
      }
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> cancels() const override {
    std::vector<std::string> out;
    for (const Json& r : requests()) {
      if (path_of(r) == "/api/orders/cancel") out.push_back(r["target"]);
    }
    return out;
  }
  std::string sim_errors() const { return sim_->errors(); }
  bool ok() const { return !sim_->base_url().empty(); }
  // Sends `frame` as it is to every push channel of the platform.
  bool push(const std::string& frame) const {
    const fs::path body = dir() / "push.frame";
    std::ofstream(body, std::ios::binary) << frame;
    const std::string command = "curl -s -o /dev/null -w '%{http_code}' --cacert " +
                                velk::test::shell_quote((dir() / "ca.pem").string()) +
                                " --data-binary @" + velk::test::shell_quote(body.string()) + " " +
                                velk::test::shell_quote(sim_->base_url() + "/__sim/push");
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    char code[8] = {};
    const std::size_t n = std::fread(code, 1, sizeof code - 1, pipe);
    ::pclose(pipe);
    return std::string(code, n) == "200";
  }
  // The bodies of the quote subscription requests so far.
  std::vector<std::string> subscriptions() const {
    std::vector<std::string> out;
    for (const Json& r : requests()) {
      if (path_of(r) == "/api/instruments/subscribeInstrumentSymbols") {
        out.push_back(r.value("body", ""));
      }
    }
    return out;
  }

 private:
  std::unique_ptr<velk::test::SimProcess> sim_;
  std::string first_order_;
};

class TwsBroker : public Broker {
 public:
  explicit TwsBroker(std::function<void(velk::sim::TwsScenario&)> change = {}) {
    auto scenario = velk::test::TwsSetup::default_scenario();
    scenario.ticks_per_second = 0;  // one round of quotes: they stand still
    if (change) change(scenario);
    sim_ = std::make_unique<velk::sim::TwsSimulator>(std::move(scenario));
    std::string error;
    ok_ = sim_->start(0, error);
    EXPECT_TRUE(ok_) << error;
  }
  std::string name() const override { return "ibkr"; }
  std::string config_head(const std::string& account_toml) const override {
    return "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\ngateway_address = "
           "\"127.0.0.1:" +
           std::to_string(sim_->port()) + "\"\n\n[account]\n" + account_toml + "\n";
  }
  std::string paper_account() const override { return "DU1234567"; }
  std::string first_order_id() const override { return "7"; }
  std::string new_symbol() const override { return "MSFT"; }
  bool ok() const { return ok_; }

  std::vector<Json> requests() const {
    std::vector<Json> out;
    for (const auto& line : sim_->request_log()) out.push_back(Json::parse(line));
    return out;
  }
  std::vector<Sent> sent() const override {
    std::vector<Sent> out;
    for (const auto& r : requests()) {
      if (r.value("msg_id", 0) != static_cast<int>(velk::tws::OutMsg::kPlaceOrder)) continue;
      std::string payload;
      for (const auto& f : r["fields"]) payload += f.get<std::string>() + '\0';
      auto decoded = velk::tws::decode_place_order(payload, 178);
      EXPECT_TRUE(decoded);
      if (!decoded) continue;
      Sent s;
      s.route = "order";
      s.side = decoded->order.action;
      s.type = decoded->order.order_type == "LMT" ? "LIMIT" : decoded->order.order_type == "MKT"
                                                                  ? "MARKET"
                                                                  : decoded->order.order_type;
      s.quantity = decoded->order.total_quantity;
      s.price = decoded->order.lmt_price;
      s.account = decoded->order.account;
      out.push_back(s);
    }
    return out;
  }
  std::vector<std::string> cancels() const override {
    std::vector<std::string> out;
    for (const auto& r : requests()) {
      if (r.value("msg_id", 0) == static_cast<int>(velk::tws::OutMsg::kCancelOrder)) {
        out.push_back(r["fields"][2].get<std::string>());
      }
    }
    return out;
  }

 private:
  std::unique_ptr<velk::sim::TwsSimulator> sim_;
  bool ok_ = false;
};

// velk-cli tui in a 100x30 pane, started from a shell that records the terminal settings
// before and after and the exit status.
class Session {
 public:
  Session(const Broker& broker, const std::string& account_toml = "allow_live = false",
          const std::string& extra_toml = "",
          std::vector<std::pair<std::string, std::string>> more_env = {})
      : broker_(broker), home_(broker.dir() / "home") {
    fs::create_directories(home_ / ".config/velk");
    std::ofstream(config()) << broker.config_head(account_toml) << extra_toml;
    auto env = broker.env();
    env.insert(env.end(), more_env.begin(), more_env.end());
    env.emplace_back("HOME", home_.string());
    env.emplace_back("TERM", "screen");
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
      env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
    }
    pane_ = std::make_unique<TmuxPane>(broker.dir(), 100, 30, env);
  }

  fs::path config() const { return home_ / ".config/velk/config.toml"; }
  TmuxPane& pane() { return *pane_; }
  fs::path file(const std::string& name) const { return broker_.dir() / name; }
  // The shell has written the settings after the run.
  bool finished() const {
    const std::string after = velk::test::read_file(file("stty.after"));
    return !after.empty() && after.back() == '\n';
  }

  void start() {
    // A session before this one in the same directory left its files.
    fs::remove(file("stty.before"));
    fs::remove(file("stty.after"));
    const std::string before = file("stty.before").string();
    const std::string after = file("stty.after").string();
    // exec keeps the pid the inner shell wrote down.
    pane_->run("stty -g > " + before + "; sh -c 'echo $$ > " + file("pid").string() + "; exec " +
               VELK_CLI_BIN + " tui'; echo EXIT=$?; stty -g > " + after);
  }
  // Started and showing the account.
  bool started_and_showing(const std::string& account) {
    start();
    return pane_->wait_for(" " + account + " ") && pane_->wait_for("POSITIONS");
  }
  pid_t pid() const { return std::stoi(velk::test::read_file(file("pid"))); }
  // q, then the shell is back with the settings it had.
  void quit_and_check_terminal() {
    pane_->keys({"q"});
    ASSERT_TRUE(pane_->wait_for("EXIT=0")) << pane_->screen();
    ASSERT_TRUE(pane_->wait_for([&](const std::string&) { return finished(); }));
    EXPECT_EQ(velk::test::read_file(file("stty.before")),
              velk::test::read_file(file("stty.after")));
  }

 private:
  const Broker& broker_;
  fs::path home_;
  std::unique_ptr<TmuxPane> pane_;
};

// The bid and ask of `symbol` as the watchlist shows them.
std::pair<double, double> watchlist_quote(const std::string& screen, const std::string& symbol) {
  const std::size_t table = screen.find("WATCHLIST");
  std::istringstream lines(screen.substr(table == std::string::npos ? 0 : table));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == ">") words >> first;
    if (first != symbol) continue;
    std::string bid, ask;
    words >> bid >> ask;
    if (bid == "-" || ask == "-") break;
    return {std::stod(bid), std::stod(ask)};
  }
  ADD_FAILURE() << "no quote for " << symbol << " in\n" << screen;
  return {0, 0};
}

bool has_quote(const std::string& screen, const std::string& symbol) {
  const std::size_t table = screen.find("WATCHLIST");
  if (table == std::string::npos) return false;
  std::istringstream lines(screen.substr(table));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, bid;
    words >> first;
    if (first == ">") words >> first;
    // A number: the message line can start with the symbol too.
    if (first == symbol && (words >> bid) && !bid.empty() &&
        std::isdigit(static_cast<unsigned char>(bid[0]))) {
      return true;
    }
  }
  return false;
}

// The header says the connection is up.
bool connected(const std::string& screen) {
  const std::string header = screen.substr(0, screen.find('\n'));
  return header.size() >= 9 && header.compare(header.size() - 9, 9, "Connected") == 0;
}

// The message line says an order went out: "Sent ...", or the order's status line that may
// already have replaced it on a busy machine ("Order 1006 BUY MARKET TSLA: FILLED, filled ...").
bool reports_sent(const std::string& screen) {
  return screen.find("Sent ") != std::string::npos || screen.find(", filled ") != std::string::npos;
}

// The orders table has a row for order `id` with `status`.
bool has_order(const std::string& screen, const std::string& id, const std::string& status) {
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    if (first == ">") words >> first;
    if (first == id && line.find(status) != std::string::npos) return true;
  }
  return false;
}

// Waits until `broker` has received `count` orders or closes.
std::vector<Sent> wait_sent(const Broker& broker, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  auto sent = broker.sent();
  while (sent.size() < count && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = broker.sent();
  }
  return sent;
}

double cents(double price) { return std::round(price * 100) / 100; }

std::vector<std::unique_ptr<Broker>> both_brokers() {
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<DxBroker>());
  brokers.push_back(std::make_unique<TwsBroker>());
  return brokers;
}

TEST(Tui, ShowsTheAccountAndGivesTheTerminalBack) {
  for (const auto& broker : both_brokers()) {
    SCOPED_TRACE(broker->name());
    Session session(*broker);
    ASSERT_TRUE(session.pane().started());
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    ASSERT_TRUE(session.pane().wait_for([](const std::string& s) {
      return has_quote(s, "AAPL") && has_quote(s, "TSLA");
    })) << session.pane().screen();
    const std::string screen = session.pane().screen();
    for (const char* text : {"PAPER", "POSITIONS", "ORDERS", "WATCHLIST", "AAPL", "TSLA",
                             "Equity", broker->name() == "ibkr" ? "IBKR" : "DXtrade"}) {
      EXPECT_NE(screen.find(text), std::string::npos) << text << " missing from\n" << screen;
    }
    EXPECT_NE(screen.find(broker->first_order_id()), std::string::npos) << screen;
    session.quit_and_check_terminal();
    // A working shell: it runs the next command.
    session.pane().run("echo shell-$((40 + 2))");
    EXPECT_TRUE(session.pane().wait_for("shell-42")) << session.pane().screen();
  }
}

TEST(Tui, EachDefaultHotkeySendsItsOrderOnce) {
  for (const auto& broker : both_brokers()) {
    SCOPED_TRACE(broker->name());
    Session session(*broker);
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    ASSERT_TRUE(session.pane().wait_for([](const std::string& s) {
      return has_quote(s, "AAPL") && has_quote(s, "TSLA");
    })) << session.pane().screen();
    const auto [bid, ask] = watchlist_quote(session.pane().screen(), "AAPL");
    const bool dx = broker->name() == "dxtrade";
    // The first row (AAPL, long: 50 on DXtrade, 100 on IBKR) is selected at the start.
    const double aapl = dx ? 50 : 100;
    const std::string paper = broker->paper_account();
    const struct Case {
      std::vector<std::string> keys;
      Sent expected;
    } cases[] = {
        {{"!"}, {"order", "BUY", "LIMIT", 1, cents(ask), dx ? "OPENING" : "", paper}},
        {{"@"}, {"order", "BUY", "LIMIT", 2, cents(ask), dx ? "OPENING" : "", paper}},
        {{"M-1"}, {"order", "SELL", "LIMIT", 1, cents(bid - 0.05), dx ? "OPENING" : "", paper}},
        {{"M-2"}, {"order", "SELL", "LIMIT", 2, cents(bid - 0.05), dx ? "OPENING" : "", paper}},
        {{"C"}, {"order", "SELL", "MARKET", aapl / 2, std::nullopt, dx ? "CLOSING" : "", paper}},
        // TSLA, short: 15 on DXtrade (the third row), 20 on IBKR (the second).
        {dx ? std::vector<std::string>{"Down", "Down", "X"} : std::vector<std::string>{"Down", "X"},
         dx ? Sent{"close", "", "", 0, std::nullopt, "TSLA-SHORT", paper}
            : Sent{"order", "BUY", "MARKET", 20, std::nullopt, "", paper}},
    };
    std::size_t count = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keys.back());
      session.pane().keys(c.keys);
      const auto sent = wait_sent(*broker, ++count);
      ASSERT_EQ(sent.size(), count) << session.pane().screen();
      const Sent& got = sent.back();
      EXPECT_EQ(got.route, c.expected.route) << got;
      EXPECT_EQ(got.side, c.expected.side) << got;
      EXPECT_EQ(got.type, c.expected.type) << got;
      EXPECT_DOUBLE_EQ(got.quantity, c.expected.quantity) << got;
      EXPECT_EQ(got.price.has_value(), c.expected.price.has_value()) << got;
      if (got.price && c.expected.price) {
        EXPECT_DOUBLE_EQ(*got.price, *c.expected.price) << got;
      }
      EXPECT_EQ(got.detail, c.expected.detail) << got;
      EXPECT_EQ(got.account, c.expected.account) << got;
    }
    EXPECT_TRUE(session.pane().wait_for(reports_sent)) << session.pane().screen();
    // Nothing more goes out later: every key sent once.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(broker->sent().size(), count);
    session.quit_and_check_terminal();
  }
}

TEST(Tui, CancelSearchAndAccountSwitch) {
  for (const auto& broker : both_brokers()) {
    SCOPED_TRACE(broker->name());
    Session session(*broker);
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    TmuxPane& pane = session.pane();

    // c on the first working order of the orders table.
    pane.keys({"Tab", "c"});
    // The "Cancel ..." message, or the status line that may already have replaced it.
    ASSERT_TRUE(pane.wait_for([](const std::string& s) {
      return s.find("Cancel ") != std::string::npos || s.find(": CANCELLED") != std::string::npos;
    })) << pane.screen();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (broker->cancels().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto cancels = broker->cancels();
    ASSERT_EQ(cancels.size(), 1u);
    if (broker->name() == "ibkr") {
      EXPECT_EQ(cancels[0], "7");
    }

    // / searches; Enter takes the first answer into the watchlist, with its quote.
    const std::string symbol = broker->new_symbol();
    EXPECT_FALSE(has_quote(pane.screen(), symbol));
    pane.keys({"/"});
    pane.literal(symbol);
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("Symbols for \"" + symbol + "\"")) << pane.screen();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for(symbol + " added to the watchlist.")) << pane.screen();
    if (broker->name() == "ibkr") {
      EXPECT_TRUE(pane.wait_for([&](const std::string& s) { return has_quote(s, symbol); }))
          << pane.screen();
    }
    // Delete drops it again.
    pane.keys({"DC"});
    ASSERT_TRUE(pane.wait_for(symbol + " dropped from the watchlist.")) << pane.screen();

    // a lists the accounts. DXtrade's second one is live, which this config does not allow;
    // IBKR's second is another paper account, and the header follows the switch.
    pane.keys({"a"});
    ASSERT_TRUE(pane.wait_for("Switch account")) << pane.screen();
    pane.keys({"Down", "Enter"});
    if (broker->name() == "dxtrade") {
      EXPECT_TRUE(pane.wait_for("20077 is a live account; set allow_live = true"))
          << pane.screen();
    } else {
      EXPECT_TRUE(pane.wait_for("Switched to account DU7654321.")) << pane.screen();
      EXPECT_TRUE(pane.wait_for(" DU7654321 ")) << pane.screen();
    }
    session.quit_and_check_terminal();
  }
}

// When the lists change under it, the selection stays on its row: a cancelled order moves
// below the working ones, and a second c must not cancel the order that took its place.
TEST(Tui, TheSelectionFollowsItsRowWhenTheListChanges) {
  TwsBroker broker;
  ASSERT_TRUE(broker.ok());
  Session session(broker);
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  TmuxPane& pane = session.pane();
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }));
  // Two more working orders, from the orders table (the selected order is for AAPL): the
  // table reads 7, 1001, 1002.
  pane.keys({"Tab", "!"});
  ASSERT_EQ(wait_sent(broker, 1).size(), 1u);
  pane.keys({"!"});
  ASSERT_EQ(wait_sent(broker, 2).size(), 2u);
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_order(s, "1002", "WORKING"); }))
      << pane.screen();
  // Cancel 1001: it moves below the working ones, 1002 slides into its row.
  // (Not waiting for the "Cancel 1001:" message: on a busy machine the order's status line
  // can replace it before the pane is read.)
  pane.keys({"Down", "c"});
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_order(s, "1001", "CANCELLED"); }))
      << pane.screen();
  // The selection went with 1001; c on it again cancels nothing.
  pane.keys({"c"});
  ASSERT_TRUE(pane.wait_for("Order 1001 is CANCELLED; there is nothing to cancel."))
      << pane.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(broker.cancels(), std::vector<std::string>{"1001"});
  session.quit_and_check_terminal();
}

TEST(Tui, ALiveAccountAsksBeforeEveryOrder) {
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<DxBroker>());
  brokers.push_back(std::make_unique<TwsBroker>(
      [](velk::sim::TwsScenario& s) { s.accounts = {"U1234567"}; }));
  for (const auto& broker : brokers) {
    SCOPED_TRACE(broker->name());
    const bool dx = broker->name() == "dxtrade";
    Session session(*broker, dx ? "id = \"20077\"\nallow_live = true" : "allow_live = true");
    ASSERT_TRUE(session.started_and_showing(dx ? "20077" : "U1234567")) << session.pane().screen();
    TmuxPane& pane = session.pane();
    EXPECT_NE(pane.screen().find(" LIVE "), std::string::npos) << pane.screen();
    // The live account holds nothing here: the watchlist gets a symbol to trade.
    pane.keys({"/"});
    pane.literal("AAPL");
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("Symbols for \"AAPL\"")) << pane.screen();
    pane.keys({"Enter"});
    ASSERT_TRUE(pane.wait_for("AAPL added to the watchlist.")) << pane.screen();
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }))
        << pane.screen();
    pane.keys({"!"});
    ASSERT_TRUE(pane.wait_for(": send this order?")) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(broker->sent().empty());
    // Other keys do not answer the question; Esc drops the order.
    pane.keys({"!", "y"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(broker->sent().empty());
    pane.keys({"Escape"});
    ASSERT_TRUE(pane.wait_for("Dropped; nothing was sent.")) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(broker->sent().empty());
    // Enter sends it, once.
    pane.keys({"!"});
    ASSERT_TRUE(pane.wait_for(": send this order?")) << pane.screen();
    pane.keys({"Enter"});
    EXPECT_EQ(wait_sent(*broker, 1).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(broker->sent().size(), 1u);
    session.quit_and_check_terminal();
  }
}

TEST(Tui, DelayedQuotesAreMarkedAndAPriceFromOneIsAskedForEvenOnPaper) {
  TwsBroker broker([](velk::sim::TwsScenario& s) { s.no_live_market_data = true; });
  Session session(broker);
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  TmuxPane& pane = session.pane();
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }))
      << pane.screen();
  // The header says so, and the quote's row.
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    if (s.substr(0, s.find('\n')).find(" DELAYED ") == std::string::npos) return false;
    const std::size_t table = s.find("WATCHLIST");
    std::istringstream lines(s.substr(table == std::string::npos ? s.size() : table));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string first;
      words >> first;
      if (first == ">") words >> first;
      if (first == "AAPL") return line.find("DELAYED") != std::string::npos;
    }
    return false;
  })) << pane.screen();

  // A limit price taken from the delayed ask: the dialog asks, nothing goes out before Enter.
  pane.keys({"!"});
  ASSERT_TRUE(pane.wait_for("Priced from a DELAYED quote")) << pane.screen();
  EXPECT_NE(pane.screen().find("Paper account DU1234567: send this order?"), std::string::npos)
      << pane.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(broker.sent().empty());
  pane.keys({"Escape"});
  ASSERT_TRUE(pane.wait_for("Dropped; nothing was sent.")) << pane.screen();
  pane.keys({"!"});
  ASSERT_TRUE(pane.wait_for("Priced from a DELAYED quote")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_EQ(wait_sent(broker, 1).size(), 1u);
  EXPECT_EQ(broker.sent()[0].type, "LIMIT");
  // A market order takes no price from the quote: on paper it goes at once, as always.
  pane.keys({"C"});
  EXPECT_EQ(wait_sent(broker, 2).size(), 2u) << pane.screen();
  EXPECT_EQ(broker.sent()[1].type, "MARKET");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(broker.sent().size(), 2u);
  session.quit_and_check_terminal();
}

TEST(Tui, ALostConnectionShowsStaleValuesUntilItIsBack) {
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<DxBroker>("[push]\nclose_after_seconds = 4\ntimes = 1\n"));
  brokers.push_back(std::make_unique<TwsBroker>([](velk::sim::TwsScenario& s) {
    s.drop_after_ms = 3000;
    s.refuse_ms = 2500;
    s.timed_fault_times = 1;
  }));
  for (const auto& broker : brokers) {
    SCOPED_TRACE(broker->name());
    Session session(*broker);
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    TmuxPane& pane = session.pane();
    ASSERT_TRUE(pane.wait_for("STALE since", std::chrono::seconds(30))) << pane.screen();
    EXPECT_FALSE(connected(pane.screen())) << pane.screen();
    // While down, a hotkey sends nothing.
    pane.keys({"!"});
    ASSERT_TRUE(pane.wait_for("not connected; nothing was sent.")) << pane.screen();
    ASSERT_TRUE(pane.wait_for("Connection restored", std::chrono::seconds(40))) << pane.screen();
    EXPECT_EQ(pane.screen().find("STALE since"), std::string::npos) << pane.screen();
    EXPECT_TRUE(connected(pane.screen())) << pane.screen();
    // The quotes come back with the new connection.
    EXPECT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }))
        << pane.screen();
    EXPECT_TRUE(broker->sent().empty());
    session.quit_and_check_terminal();
  }
}

TEST(Tui, SignalsEndTheScreenAndRestoreTheTerminal) {
  TwsBroker broker;
  ASSERT_TRUE(broker.ok());
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Session session(broker);
    ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
    ASSERT_EQ(::kill(session.pid(), sig), 0);
    ASSERT_TRUE(session.pane().wait_for("EXIT=")) << session.pane().screen();
    ASSERT_TRUE(session.pane().wait_for([&](const std::string&) { return session.finished(); }));
    EXPECT_EQ(velk::test::read_file(broker.dir() / "stty.before"),
              velk::test::read_file(broker.dir() / "stty.after"));
    EXPECT_NE(session.pane().screen().find("EXIT=0"), std::string::npos) << session.pane().screen();
  }
}

TEST(Tui, ASmallTerminalGetsANoticeAndResizingRedraws) {
  TwsBroker broker;
  Session session(broker);
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  session.pane().resize(70, 20);
  ASSERT_TRUE(session.pane().wait_for("Terminal too small: 70x20.")) << session.pane().screen();
  EXPECT_EQ(session.pane().screen().find("POSITIONS"), std::string::npos);
  session.pane().resize(100, 30);
  ASSERT_TRUE(session.pane().wait_for("POSITIONS")) << session.pane().screen();
  session.quit_and_check_terminal();
}

// Whether a pane captured with its attributes sets a colour: an SGR sequence (ESC [ ... m)
// with a parameter 30-37 or 40-47 (the screen terminal has eight colours).
bool has_colour(const std::string& painted) {
  for (std::size_t at = painted.find("\x1b["); at != std::string::npos;
       at = painted.find("\x1b[", at + 1)) {
    const std::size_t end = painted.find_first_not_of("0123456789;", at + 2);
    if (end == std::string::npos || painted[end] != 'm') continue;
    std::size_t start = at + 2;
    while (start < end) {
      std::size_t semi = painted.find(';', start);
      if (semi == std::string::npos || semi > end) semi = end;
      const std::string param = painted.substr(start, semi - start);
      if (param.size() == 2 && (param[0] == '3' || param[0] == '4') && param[1] <= '7') return true;
      start = semi + 1;
    }
  }
  return false;
}

// Colours by theme, none with NO_COLOR or the mono theme; LIVE or PAPER stands out in each.
TEST(Tui, ThemesAndNoColor) {
  TwsBroker broker;
  ASSERT_TRUE(broker.ok());
  const struct Case {
    const char* name;
    std::string toml;
    std::vector<std::pair<std::string, std::string>> env;
    bool colours;
  } cases[] = {
      {"dark by default", "", {}, true},
      {"light", "theme = \"light\"\n", {}, true},
      {"mono", "theme = \"mono\"\n", {}, false},
      {"NO_COLOR wins over a theme", "theme = \"light\"\n", {{"NO_COLOR", "1"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The theme is a top-level key: it goes before the tables of the config.
    Session session(broker, "allow_live = false", "", c.env);
    const std::string head = broker.config_head("allow_live = false");
    std::ofstream(session.config()) << c.toml << head;
    ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
    const std::string painted = session.pane().screen_with_attributes();
    EXPECT_EQ(has_colour(painted), c.colours) << painted;
    // The PAPER badge is marked by an attribute (reverse or bold) in every theme.
    EXPECT_NE(painted.find("m PAPER "), std::string::npos) << painted;
    session.quit_and_check_terminal();
  }
}

TEST(Tui, DiagnosticsGoToTheDebugLogNeverToTheScreen) {
  DxBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  const fs::path log = broker.dir() / "debug.log";
  Session session(broker, "allow_live = false",
                  "\n[tui]\nrefresh_ms = 5\ndebug_log = \"" + log.string() + "\"\n",
                  {{"VELK_DEBUG", "1"}});
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  ASSERT_TRUE(session.pane().wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }));
  session.pane().keys({"!"});
  ASSERT_EQ(wait_sent(broker, 1).size(), 1u);
  ASSERT_TRUE(session.pane().wait_for(reports_sent)) << session.pane().screen();
  EXPECT_EQ(session.pane().screen().find("[order]"), std::string::npos) << session.pane().screen();
  session.quit_and_check_terminal();

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = velk::test::read_file(log);
  EXPECT_NE(text.find("[order] POST "), std::string::npos) << text;
  EXPECT_NE(text.find("[tui] !: request for BUY 1 AAPL LIMIT"), std::string::npos) << text;
  EXPECT_NE(text.find("[tui] key on the screen "), std::string::npos) << text;
  EXPECT_NE(text.find(" redraws in "), std::string::npos) << text;
  EXPECT_EQ(text.find(velk::test::kSimPassword), std::string::npos);
}

// What the screen must never do, on both brokers: take a dry run as leave to trade (it has
// none: the option is refused before anything connects), open on a live account that the
// config does not allow, or send a live order twice however often Enter is pressed.
TEST(TuiSafety, NoDryRunNoUnallowedLiveAccountNoSecondSend) {
  for (const bool dx : {true, false}) {
    std::unique_ptr<Broker> broker;
    if (dx) {
      broker = std::make_unique<DxBroker>();
    } else {
      broker = std::make_unique<TwsBroker>(
          [](velk::sim::TwsScenario& s) { s.accounts = {"U1234567"}; });
    }
    SCOPED_TRACE(broker->name());
    const std::string live_id = dx ? "id = \"20077\"\n" : "";

    {
      SCOPED_TRACE("--dry-run");
      Session session(*broker, live_id + "allow_live = true");
      velk::test::CliOptions options;
      for (const auto& [name, value] : broker->env()) options.env[name] = value;
      const auto run =
          velk::test::run_cli({"-c", session.config().string(), "tui", "--dry-run"}, options);
      EXPECT_EQ(run.status, 2) << run.err;
      EXPECT_TRUE(broker->sent().empty());
    }
    {
      SCOPED_TRACE("live account, allow_live = false");
      Session session(*broker, live_id + "allow_live = false");
      session.start();
      ASSERT_TRUE(session.pane().wait_for("EXIT=1")) << session.pane().screen();
      EXPECT_NE(session.pane().screen().find("live account guard"), std::string::npos)
          << session.pane().screen();
      session.pane().keys({"!", "Enter"});  // typed at the shell, not at a screen
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(broker->sent().empty());
    }
    {
      SCOPED_TRACE("Enter pressed three times");
      Session session(*broker, live_id + "allow_live = true");
      ASSERT_TRUE(session.started_and_showing(dx ? "20077" : "U1234567"))
          << session.pane().screen();
      TmuxPane& pane = session.pane();
      pane.keys({"/"});
      pane.literal("AAPL");
      pane.keys({"Enter"});
      ASSERT_TRUE(pane.wait_for("Symbols for \"AAPL\"")) << pane.screen();
      pane.keys({"Enter"});
      ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }))
          << pane.screen();
      pane.keys({"!"});
      ASSERT_TRUE(pane.wait_for(": send this order?")) << pane.screen();
      pane.keys({"Enter", "Enter", "Enter"});
      EXPECT_EQ(wait_sent(*broker, 1).size(), 1u);
      ASSERT_TRUE(pane.wait_for(reports_sent)) << pane.screen();
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_EQ(broker->sent().size(), 1u);
      session.quit_and_check_terminal();
    }
  }
}

// The message line of the screen (the line above the key hints at the bottom).
std::string message_line(const std::string& screen) {
  std::vector<std::string> lines;
  std::istringstream in(screen);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  while (!lines.empty() && lines.back().find_first_not_of(' ') == std::string::npos) {
    lines.pop_back();
  }
  return lines.size() >= 2 ? lines[lines.size() - 2] : std::string();
}

std::string header_line(const std::string& screen) { return screen.substr(0, screen.find('\n')); }

bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A symbol added through the search, with its quote on the watchlist.
void add_to_watchlist(TmuxPane& pane, const std::string& symbol) {
  pane.keys({"/"});
  pane.literal(symbol);
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Symbols for \"" + symbol + "\"")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return has_quote(s, symbol); }))
      << pane.screen();
}

const std::string kSwitchRefused =
    "\n[[routes]]\npath = \"/api/accounts/switch\"\nstatus = 500\n"
    "body = '{\"error\":\"switch unavailable\"}'\n";

// The platform refuses the switch: the screen stays on the paper account, says so, and the
// next key's order names the paper account.
TEST(TuiSafety, ARefusedSwitchLeavesTheScreenAndItsOrdersOnTheAccountShown) {
  // The first switch is the one connecting makes for the account it already has.
  DxBroker broker(kSwitchRefused + "after = 1\n");
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  Session session(broker, "allow_live = true");
  ASSERT_TRUE(session.started_and_showing("D-10042")) << session.pane().screen();
  TmuxPane& pane = session.pane();
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }));
  pane.keys({"a"});
  ASSERT_TRUE(pane.wait_for("Switch account")) << pane.screen();
  pane.keys({"Down", "Enter"});
  ASSERT_TRUE(pane.wait_for("Account not switched")) << pane.screen();
  EXPECT_NE(message_line(pane.screen()).find("HTTP 500"), std::string::npos) << pane.screen();
  const std::string header = header_line(pane.screen());
  EXPECT_NE(header.find(" D-10042 "), std::string::npos) << header;
  EXPECT_NE(header.find("PAPER"), std::string::npos) << header;
  EXPECT_EQ(pane.screen().find("Switched to account"), std::string::npos) << pane.screen();
  pane.keys({"!"});
  const auto sent = wait_sent(broker, 1);
  ASSERT_EQ(sent.size(), 1u) << pane.screen();
  EXPECT_EQ(sent[0].account, "D-10042") << sent[0];
  session.quit_and_check_terminal();
}

// Keys typed right behind the switch (a, Down, Enter, then a hotkey) send nothing: not to
// the account being left, and not to the live one without its dialog.
TEST(TuiSafety, AHotkeyDuringASwitchSendsNothing) {
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<DxBroker>());
  brokers.push_back(std::make_unique<TwsBroker>([](velk::sim::TwsScenario& s) {
    s.accounts = {"DU1234567", "U7654321"};
  }));
  for (const auto& broker : brokers) {
    SCOPED_TRACE(broker->name());
    const std::string live = broker->name() == "dxtrade" ? "20077" : "U7654321";
    Session session(*broker, "allow_live = true");
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    TmuxPane& pane = session.pane();
    ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }));
    pane.keys({"a", "j", "Enter", "!"});
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) {
      return header_line(s).find(" " + live + " ") != std::string::npos;
    })) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    for (const Sent& s : broker->sent()) ADD_FAILURE() << "sent: " << s;
    session.quit_and_check_terminal();
  }
}

// Keys that were on their way before a dialog was painted never answer it: an order's or a
// cancel's on a live account.
TEST(TuiSafety, ALiveDialogTakesNoAnswerTypedBeforeItWasShown) {
  std::vector<std::unique_ptr<Broker>> brokers;
  brokers.push_back(std::make_unique<DxBroker>());
  brokers.push_back(
      std::make_unique<TwsBroker>([](velk::sim::TwsScenario& s) { s.accounts = {"U1234567"}; }));
  for (const auto& broker : brokers) {
    SCOPED_TRACE(broker->name());
    const bool dx = broker->name() == "dxtrade";
    Session session(*broker, dx ? "id = \"20077\"\nallow_live = true" : "allow_live = true");
    ASSERT_TRUE(session.started_and_showing(dx ? "20077" : "U1234567")) << session.pane().screen();
    TmuxPane& pane = session.pane();
    add_to_watchlist(pane, "AAPL");
    pane.keys({"!", "Enter"});
    ASSERT_TRUE(pane.wait_for(": send this order?")) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(broker->sent().empty());
    pane.keys({"Enter"});
    ASSERT_EQ(wait_sent(*broker, 1).size(), 1u) << pane.screen();
    const std::string id = dx ? "900001" : "1001";
    ASSERT_TRUE(pane.wait_for([&](const std::string& s) { return has_order(s, id, "WORKING"); }))
        << pane.screen();

    // c on it asks too, and Enter typed with the c does not answer. (The search left the
    // watchlist focused: Shift+Tab goes back to the orders.)
    pane.keys({"BTab", "c", "Enter"});
    ASSERT_TRUE(pane.wait_for(": cancel order " + id + "?")) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(broker->cancels().empty());
    pane.keys({"Escape"});
    ASSERT_TRUE(pane.wait_for("kept; nothing was sent.")) << pane.screen();
    pane.keys({"c"});
    ASSERT_TRUE(pane.wait_for(": cancel order " + id + "?")) << pane.screen();
    pane.keys({"Enter"});
    EXPECT_TRUE(wait_until([&] { return broker->cancels().size() == 1; })) << pane.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(broker->cancels().size(), 1u);
    EXPECT_EQ(broker->sent().size(), 1u);
    session.quit_and_check_terminal();
  }
}

// Close keys plan from the position less what closing orders sent from here still hold, so
// pressing them again never sells (or buys) past flat.
TEST(TuiSafety, CloseKeysNeverCloseMoreThanThePosition) {
  for (const auto& broker : both_brokers()) {
    SCOPED_TRACE(broker->name());
    const bool dx = broker->name() == "dxtrade";
    Session session(*broker);
    ASSERT_TRUE(session.started_and_showing(broker->paper_account())) << session.pane().screen();
    TmuxPane& pane = session.pane();
    // AAPL is the first row: 50 on DXtrade, 100 on IBKR.
    const double aapl = dx ? 50 : 100;
    for (std::size_t n = 1; n <= 3; ++n) {
      pane.keys({"C"});
      ASSERT_EQ(wait_sent(*broker, n).size(), n) << pane.screen();
      // IBKR fills at once; the next key comes after the fill, as a person's would.
      std::this_thread::sleep_for(std::chrono::milliseconds(dx ? 200 : 1000));
    }
    double sold = 0;
    for (const Sent& s : broker->sent()) {
      EXPECT_EQ(s.side, "SELL") << s;
      sold += s.quantity;
    }
    EXPECT_LE(sold, aapl);
    // TSLA, short: X pressed twice buys back once.
    pane.keys(dx ? std::vector<std::string>{"Down", "Down", "X", "X"}
                 : std::vector<std::string>{"Down", "X", "X"});
    ASSERT_EQ(wait_sent(*broker, 4).size(), 4u) << pane.screen();
    EXPECT_EQ(broker->sent().back().side, dx ? "" : "BUY");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(broker->sent().size(), 4u);
    session.quit_and_check_terminal();
  }
}

// The symbols of the working orders at the start are on the watchlist with their quotes
// from the start, not only after something else changes.
TEST(Tui, WorkingOrdersAtTheStartHaveTheirQuotes) {
  DxBroker broker("", [](std::string& scenario) {
    // The working AAPL order becomes one for NVDA, a symbol without a position.
    for (const std::string from : {"instrument = \"AAPL\"\nstatus", "[{ instrument = \"AAPL\""}) {
      const std::size_t at = scenario.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      std::string to = from;
      to.replace(to.find("AAPL"), 4, "NVDA");
      scenario.replace(at, from.size(), to);
    }
  });
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  Session session(broker);
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  // The first subscription has it, with the positions' symbols.
  ASSERT_TRUE(wait_until([&] { return !broker.subscriptions().empty(); }));
  const std::string first = broker.subscriptions().front();
  for (const char* symbol : {"NVDA", "AAPL", "MSFT", "TSLA"}) {
    EXPECT_NE(first.find(symbol), std::string::npos) << symbol << " not in " << first;
  }
  EXPECT_TRUE(session.pane().wait_for("NVDA")) << session.pane().screen();
  session.quit_and_check_terminal();
}

// With a slow refresh the lists can change between paints: a key acts on the row the
// screen showed selected, and when that row is gone it sends nothing.
TEST(TuiSafety, AHotkeyActsOnTheRowTheScreenShowed) {
  DxBroker broker;
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  Session session(broker, "allow_live = false", "\n[tui]\nrefresh_ms = 6000\n");
  ASSERT_TRUE(session.started_and_showing(broker.paper_account())) << session.pane().screen();
  TmuxPane& pane = session.pane();
  // MSFT, the second position, selected and shown so.
  pane.keys({"Down"});
  ASSERT_TRUE(pane.wait_for([](const std::string& s) {
    return s.find("> MSFT") != std::string::npos || s.find(">MSFT") != std::string::npos;
  })) << pane.screen();
  // The platform's list loses MSFT; the screen repaints it only at its next refresh.
  Json positions = Json::array();
  for (const auto& [symbol, code, id, quantity] :
       {std::tuple{"AAPL", "AAPL-LONG", 3001, 50}, std::tuple{"TSLA", "TSLA-SHORT", 3003, -15}}) {
    positions.push_back({{"uid", std::string("P-") + symbol},
                         {"accountId", "D-10042"},
                         {"positionKey", {{"instrumentId", id}, {"positionCode", code}}},
                         {"quantity", quantity},
                         {"symbol", symbol}});
  }
  const std::string payload =
      Json{{"type", "POSITIONS"}, {"accountId", "D-10042"}, {"body", positions}}.dump();
  ASSERT_TRUE(broker.push(std::to_string(payload.size()) + "|" + payload + "|"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  pane.keys({"X"});
  ASSERT_TRUE(pane.wait_for("is gone; nothing was sent.")) << pane.screen();
  EXPECT_NE(message_line(pane.screen()).find("MSFT"), std::string::npos) << pane.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  for (const Sent& s : broker.sent()) ADD_FAILURE() << "sent: " << s;
  session.quit_and_check_terminal();
}

// After a reconnect the platform refuses to select the chosen account again: the screen
// says the account is not the one chosen and trades nothing until one is picked.
TEST(TuiSafety, AnAccountNotSelectedAgainAfterAReconnectStopsTrading) {
  // Switches: connecting's own, the user's, the reconnect's own; the fourth (selecting the
  // user's account again) is refused.
  DxBroker broker("[push]\nclose_after_seconds = 8\ntimes = 1\n" + kSwitchRefused + "after = 3\n");
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  Session session(broker, "allow_live = true");
  ASSERT_TRUE(session.started_and_showing("D-10042")) << session.pane().screen();
  TmuxPane& pane = session.pane();
  pane.keys({"a"});
  ASSERT_TRUE(pane.wait_for("Switch account")) << pane.screen();
  pane.keys({"Down", "Enter"});
  ASSERT_TRUE(pane.wait_for("Switched to account 20077.")) << pane.screen();
  ASSERT_TRUE(pane.wait_for("is not the one chosen", std::chrono::seconds(40))) << pane.screen();
  EXPECT_NE(header_line(pane.screen()).find(" D-10042 "), std::string::npos) << pane.screen();
  ASSERT_TRUE(pane.wait_for([](const std::string& s) { return has_quote(s, "AAPL"); }));
  pane.keys({"!"});
  ASSERT_TRUE(pane.wait_for("pick an account")) << pane.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(broker.sent().empty());
  // Picking the account shown is a choice too: trading resumes on it.
  pane.keys({"a"});
  ASSERT_TRUE(pane.wait_for("Switch account")) << pane.screen();
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("D-10042 is the current account already.")) << pane.screen();
  pane.keys({"!"});
  const auto sent = wait_sent(broker, 1);
  ASSERT_EQ(sent.size(), 1u) << pane.screen();
  EXPECT_EQ(sent[0].account, "D-10042");
  session.quit_and_check_terminal();
}

// The command line's live confirmation: "yes" typed while it was still connecting is not
// taken as the answer.
TEST(TradePrompt, TypeAheadDoesNotAnswerTheLiveConfirmation) {
  DxBroker broker("[[routes]]\npath = \"/api/auth/login\"\ndelay_ms = 1500\n");
  ASSERT_TRUE(broker.ok()) << broker.sim_errors();
  Session session(broker, "id = \"20077\"\nallow_live = true");
  TmuxPane& pane = session.pane();
  pane.run(std::string(VELK_CLI_BIN) + " buy AAPL 1 --limit 180; echo EXIT=$?");
  pane.literal("yes");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("Type yes to send")) << pane.screen();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(broker.sent().empty());
  EXPECT_EQ(pane.screen().find("EXIT=1"), std::string::npos) << pane.screen();
  pane.literal("yes");
  pane.keys({"Enter"});
  ASSERT_TRUE(pane.wait_for("EXIT=0")) << pane.screen();
  EXPECT_EQ(broker.sent().size(), 1u);
}

// Checked before anything connects: the gateway address here has nothing listening.
TEST(TuiStart, ABadSettingRefusesToStartWithOneLine) {
  velk::test::TempDir dir("velk-tui-start");
  const struct Case {
    const char* name;
    std::string toml;
    std::string message;
  } cases[] = {
      {"unparsable chord", "[[hotkeys]]\nkey = \"Hyper+X\"\naction = \"close_half\"\n",
       "config error: hotkey 1 (key \"Hyper+X\", action \"close_half\"): unknown modifier "
       "\"Hyper\" (Ctrl, Alt and Shift are known)"},
      {"unknown action", "[[hotkeys]]\nkey = \"F5\"\naction = \"buy_all\"\n",
       "config error: hotkey 1 (key \"F5\", action \"buy_all\"): unknown action (limit_buy, "
       "limit_sell, close_half and close_position are known)"},
      {"bound twice",
       "[[hotkeys]]\nkey = \"Shift+X\"\naction = \"close_half\"\n[[hotkeys]]\nkey = "
       "\"X\"\naction = \"close_position\"\n",
       "config error: hotkey 2 (key \"X\", action \"close_position\"): Shift+X is bound already "
       "by hotkey 1 (key \"Shift+X\")"},
      {"a fixed key", "[[hotkeys]]\nkey = \"q\"\naction = \"close_position\"\n",
       "config error: hotkey 1 (key \"q\", action \"close_position\"): q is a key of the screen "
       "itself"},
      {"buy without quantity", "[[hotkeys]]\nkey = \"F2\"\naction = \"limit_buy\"\n",
       "config error: hotkey 1 (key \"F2\", action \"limit_buy\"): a buy or sell needs a "
       "quantity"},
      {"unknown theme", "theme = \"solarized\"\n",
       "config error: unknown theme \"solarized\" (the themes are dark, light and mono)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = dir.path() / "config.toml";
    std::ofstream(config) << c.toml
                          << "\n[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\n"
                             "gateway_address = \"127.0.0.1:1\"\n";
    velk::test::CliOptions options;
    options.env["HOME"] = dir.path().string();
    const auto run = velk::test::run_cli({"-c", config.string(), "tui"}, options);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.message + "\n");
    EXPECT_EQ(run.out, "");
  }
}

// The screen trades, so it opens on the configured account or not at all: a typo in
// [account] id must not open it ready to trade on another account.
TEST(TuiStart, AnAccountTheLoginDoesNotHaveKeepsTheScreenShut) {
  TwsBroker broker;
  ASSERT_TRUE(broker.ok());
  Session session(broker, "id = \"DU1234568\"\nallow_live = false");
  ASSERT_TRUE(session.pane().started());
  session.start();
  ASSERT_TRUE(session.pane().wait_for("EXIT=1")) << session.pane().screen();
  const std::string screen = session.pane().screen();
  // The line is wider than the pane; its start is enough.
  EXPECT_NE(screen.find("Account DU1234568 is not among the managed accounts"), std::string::npos)
      << screen;
  EXPECT_EQ(screen.find("POSITIONS"), std::string::npos) << screen;
  EXPECT_TRUE(broker.sent().empty());
}

TEST(TuiStart, WithoutATerminalItSaysSo) {
  velk::test::TempDir dir("velk-tui-start");
  const fs::path config = dir.path() / "config.toml";
  std::ofstream(config) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\n"
                           "gateway_address = \"127.0.0.1:1\"\n";
  velk::test::CliOptions options;
  options.env["HOME"] = dir.path().string();
  const auto run = velk::test::run_cli({"-c", config.string(), "tui"}, options);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "velk-cli tui needs a terminal on standard input and output\n");
}

}  // namespace
