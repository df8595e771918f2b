// Scenario files for the TWS simulator (TOML). Missing keys keep the defaults of TwsScenario.
#include <velk/sim/tws_sim.hpp>

#include <toml++/toml.h>

#include <algorithm>

namespace velk::sim {
namespace {

// Like the numeric helpers below, falls back both when the key is missing and when its value has
// an unsuitable type, so a mistyped value is not reported.
std::string str(const toml::table& t, std::string_view key, std::string fallback = {}) {
  return t[key].value<std::string>().value_or(std::move(fallback));
}
// Whole numbers are accepted too: `price = 100` reads as 100.0.
double num(const toml::table& t, std::string_view key, double fallback = 0) {
  return t[key].value<double>().value_or(fallback);
}
// Keeps an absent value distinct from 0, which matters for a limit price or a profit figure.
std::optional<double> opt_num(const toml::table& t, std::string_view key) {
  return t[key].value<double>();
}
std::int64_t integer(const toml::table& t, std::string_view key, std::int64_t fallback = 0) {
  return t[key].value<std::int64_t>().value_or(fallback);
}

// Calls `fn` for each [[key]] table in file order. A missing key or one that is not an array means
// no calls, and elements that are not tables are skipped.
template <class Fn>
void each_table(const toml::table& root, std::string_view key, Fn fn) {
  if (const auto* arr = root[key].as_array()) {
    for (const auto& node : *arr) {
      if (const auto* t = node.as_table()) fn(*t);
    }
  }
}

}  // namespace

// An exact match against the list, whose spellings load_tws_scenario has checked when it comes
// from a file.
bool TwsScenario::withholds(std::string_view end_marker) const {
  return std::find(withhold.begin(), withhold.end(), end_marker) != withhold.end();
}

// Serves both the scenario file and the --fault option. Names are case-sensitive; "none" is a
// valid answer, while nullopt means the name is unknown.
std::optional<TwsFault> parse_tws_fault(const std::string& name) {
  if (name == "none") return TwsFault::kNone;
  if (name == "refuse") return TwsFault::kRefuse;
  if (name == "reset_handshake") return TwsFault::kResetHandshake;
  if (name == "close_handshake") return TwsFault::kCloseHandshake;
  if (name == "silent") return TwsFault::kSilent;
  if (name == "disconnect_mid_snapshot") return TwsFault::kDisconnectMidSnapshot;
  if (name == "duplicate_client_id") return TwsFault::kDuplicateClientId;
  return std::nullopt;
}

// Fails, with `error` filled in, on a parse error, an unknown fault kind or an unknown withhold
// marker. Other odd values fall back to defaults, so a scenario that loads may still differ from
// what its text seems to say.
std::optional<TwsScenario> load_tws_scenario(const std::string& path, std::string& error) {
  toml::table root;
  try {
    root = toml::parse_file(std::string_view(path));
  } catch (const toml::parse_error& e) {
    error = std::string(e.description()) + " at line " + std::to_string(e.source().begin.line);
    return std::nullopt;
  }
  TwsScenario s;
  s.server_version = static_cast<int>(integer(root, "server_version", s.server_version));
  s.next_order_id = static_cast<std::int32_t>(integer(root, "next_order_id", s.next_order_id));
  // The default is written here and not read from `s`, as is the one for no_live_market_data;
  // changing it in TwsScenario alone has no effect on loaded files.
  s.fill_market_orders = root["fill_market_orders"].value<bool>().value_or(true);
  s.ticks_per_second = num(root, "ticks_per_second", s.ticks_per_second);
  s.no_live_market_data = root["no_live_market_data"].value<bool>().value_or(false);
  if (const auto* accounts = root["accounts"].as_array()) {
    // A list in the file replaces the default accounts instead of adding to them, so `accounts =
    // []` leaves none.
    s.accounts.clear();
    for (const auto& a : *accounts) s.accounts.push_back(a.value<std::string>().value_or(""));
  }
  if (const auto* fault = root["fault"].as_table()) {
    // A [fault] table without a kind counts as "none". The after_rows value is the number of
    // position rows sent before a mid-snapshot disconnect.
    auto kind = parse_tws_fault(str(*fault, "kind", "none"));
    if (!kind) {
      error = "unknown fault kind " + str(*fault, "kind");
      return std::nullopt;
    }
    s.fault = *kind;
    s.fault_after_rows = static_cast<int>(integer(*fault, "after_rows", 1));
  }
  if (const auto* withhold = root["withhold"].as_array()) {
    for (const auto& item : *withhold) {
      const std::string marker = item.value<std::string>().value_or("");
      // Checked at load because a misspelt marker would match nothing later, and the simulator
      // would quietly send the reply the test wanted held back. An item that is not a string
      // becomes "" and is rejected as well.
      if (marker != "position_end" && marker != "open_order_end" &&
          marker != "account_summary_end" && marker != "order_answers" &&
          marker != "cancel_answers") {
        error = "withhold: '" + marker +
                "' is not position_end, open_order_end, account_summary_end, order_answers or "
                "cancel_answers";
        return std::nullopt;
      }
      s.withhold.push_back(marker);
    }
  }
  each_table(root, "positions", [&](const toml::table& t) {
    tws::PositionRow p;
    p.account = str(t, "account");
    p.contract.con_id = integer(t, "con_id");
    p.contract.symbol = str(t, "symbol");
    p.contract.sec_type = str(t, "sec_type", "STK");
    p.contract.exchange = str(t, "exchange", "NASDAQ");
    p.contract.currency = str(t, "currency", "USD");
    // Copied from the symbol, so the symbol has to be read first.
    p.contract.local_symbol = p.contract.symbol;
    p.contract.trading_class = str(t, "trading_class", "NMS");
    p.position = num(t, "position");
    p.avg_cost = num(t, "avg_cost");
    s.positions.push_back(std::move(p));
  });
  // A row marked `ledger` is returned when the client asks for a $LEDGER tag; the others are
  // chosen by their own tag name.
  each_table(root, "summary", [&](const toml::table& t) {
    s.summary.push_back({str(t, "account"), str(t, "tag"), str(t, "value"), str(t, "currency"),
                         t["ledger"].value<bool>().value_or(false)});
  });
  // Fills two views of the same order, the open-order message and the status message. Clients
  // receive both, so id, permanent id, client id and status are copied from one to the other and
  // not read twice.
  each_table(root, "open_orders", [&](const toml::table& t) {
    TwsWorkingOrder w;
    auto& o = w.open;
    o.order_id = static_cast<std::int32_t>(integer(t, "order_id"));
    o.contract.con_id = integer(t, "con_id");
    o.contract.symbol = str(t, "symbol");
    o.contract.sec_type = "STK";
    o.contract.exchange = "SMART";
    o.contract.currency = str(t, "currency", "USD");
    o.contract.local_symbol = o.contract.symbol;
    o.contract.trading_class = "NMS";
    o.order.action = str(t, "action", "BUY");
    o.order.total_quantity = num(t, "quantity");
    o.order.order_type = str(t, "order_type", "LMT");
    o.order.lmt_price = opt_num(t, "lmt_price");
    o.order.tif = str(t, "tif", "DAY");
    o.order.account = str(t, "account");
    o.order.client_id = integer(t, "client_id");
    // Without a perm_id, one is derived from the order id read above: order 7 gets 1007.
    o.order.perm_id = integer(t, "perm_id", 1000 + o.order_id);
    o.state.status = str(t, "status", "Submitted");
    w.status.order_id = o.order_id;
    w.status.status = o.state.status;
    w.status.filled = num(t, "filled");
    // Defaults to what is left: a quantity of 100 with 40 filled gives 60 remaining. `filled` must
    // therefore be set first.
    w.status.remaining = num(t, "remaining", o.order.total_quantity - w.status.filled);
    w.status.avg_fill_price = num(t, "avg_fill_price");
    w.status.perm_id = o.order.perm_id;
    w.status.client_id = static_cast<std::int32_t>(o.order.client_id);
    s.open_orders.push_back(std::move(w));
  });
  each_table(root, "pnl", [&](const toml::table& t) {
    // Figures that are left out stay unset, so the reply can tell an unknown profit from a zero
    // one.
    s.pnl.push_back({str(t, "account"), opt_num(t, "daily"), opt_num(t, "unrealized"),
                     opt_num(t, "realized")});
  });
  // Describes an instrument for contract lookups, symbol search, order checks and market data.
  // Fields the file cannot set get fixed values typical of a US stock.
  each_table(root, "contracts", [&](const toml::table& t) {
    TwsContract c;
    auto& d = c.details;
    d.contract.con_id = integer(t, "con_id");
    d.contract.symbol = str(t, "symbol");
    d.contract.sec_type = str(t, "sec_type", "STK");
    d.contract.exchange = "SMART";
    d.contract.primary_exchange = str(t, "primary_exchange", "NASDAQ");
    d.contract.currency = str(t, "currency", "USD");
    d.contract.local_symbol = d.contract.symbol;
    d.contract.trading_class = str(t, "trading_class", "NMS");
    d.contract.multiplier = str(t, "multiplier");
    d.market_name = d.contract.trading_class;
    d.min_tick = num(t, "min_tick", 0.01);
    d.order_types = "ACTIVETIM,LMT,MKT,STP,TRAIL";
    d.valid_exchanges = "SMART,NASDAQ,ISLAND";
    d.price_magnifier = 1;
    d.long_name = str(t, "long_name");
    d.industry = str(t, "industry");
    d.time_zone_id = "US/Eastern";
    d.trading_hours = str(t, "trading_hours");
    // Falls back to the trading hours read on the line before.
    d.liquid_hours = str(t, "liquid_hours", d.trading_hours);
    // The identifier list stays empty without an ISIN, so no entry with a blank value is sent.
    if (auto isin = str(t, "isin"); !isin.empty()) d.sec_ids.emplace_back("ISIN", isin);
    d.stock_type = "COMMON";
    d.min_size = 1;
    d.size_increment = 1;
    if (const auto* types = t["derivative_sec_types"].as_array()) {
      for (const auto& x : *types) c.derivative_sec_types.push_back(x.value<std::string>().value_or(""));
    }
    // The base around which ticks move, and the price at which market orders fill.
    c.price = num(t, "price", 100);
    s.contracts.push_back(std::move(c));
  });
  return s;
}

}  // namespace velk::sim
