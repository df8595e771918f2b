// TWS records onto broker-neutral records. Everything here is a pure function of its input.
#include "ibkr/types.hpp"

#include "platform/unicode.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <system_error>
#include <utility>

namespace velk::ibkr {

namespace {

// Matching is exact and case-sensitive. An empty text also ends up as DAY, so the result is never
// empty.
std::string time_in_force(std::string_view tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return std::string(tif);
  return "DAY";  // day, and the ones we have no word for (OPG, FOK, DTC, AUC)
}

std::string order_type(std::string_view code) {
  if (code == "MKT") return "MARKET";
  if (code == "LMT") return "LIMIT";
  if (code == "STP") return "STOP";
  if (code == "STP LMT") return "STOP_LIMIT";
  // A code without a word of ours passes through unchanged: "TRAIL" stays "TRAIL". Readers of the
  // type must expect raw TWS codes beside the four mapped words.
  return std::string(code);
}

// Order types that carry a limit price; TWS sends 0 as the price of every other type.
bool takes_limit_price(std::string_view code) {
  // This is a substring search, so compound codes count too: "STP LMT" contains "LMT" and "TRAIL
  // LIMIT" contains "LIMIT", while "MKT" and "STP" contain none of these words.
  for (std::string_view word : {"LMT", "LIMIT", "LIT", "LOC", "LOO"}) {
    if (code.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::optional<double> limit_price(const tws::Order& order) {
  // Only a zero on a type without a limit is dropped: "STP" with 0 gives nothing, "LMT" with 0
  // keeps its 0, and a nonzero price is kept whatever the type. A missing price stays missing.
  if (order.lmt_price && *order.lmt_price == 0 && !takes_limit_price(order.order_type)) {
    return std::nullopt;
  }
  return order.lmt_price;
}

// These three answer a cancel request, not the order itself. Counted as refusals, they would make
// OrderStreamTables::apply report an order as REJECTED when only its cancel had failed.
constexpr int kCancelNotFound = 10147;
constexpr int kCancelNotCancellable = 10148;
constexpr int kCancelNotInCancellableState = 161;

}  // namespace

bool refuses_order(int code) {
  return !tws::is_informational(code) && code != kCancelNotFound && code != kCancelNotCancellable &&
         code != kCancelNotInCancellableState;
}

Account account_from_ibkr(std::string_view code) {
  Account a;
  a.id = std::string(code);
  a.account_code = std::string(code);
  a.currency = "USD";
  // The substr starts at 0, so it cannot throw on an empty or one-letter code; such a code
  // compares unequal and reads as not paper.
  a.paper_money = code.substr(0, 2) == "DU";
  return a;
}

std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
    return "PENDING";
  }
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  // The comparisons above are case-sensitive, so "submitted" falls through to here and becomes
  // "SUBMITTED", not "WORKING".
  return platform::unicode_upper(status);
}

Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status) {
  const tws::Order& o = open.order;
  Order out;
  out.account = o.account;
  out.orderId = std::to_string(open.order_id);
  out.orderChainId = out.orderId;
  out.instrument = open.contract.symbol;
  out.side = o.action == "BUY" ? "BUY" : "SELL";
  out.type = order_type(o.order_type);
  out.tif = time_in_force(o.tif);
  out.timeInForce = out.tif;
  // The separate status record wins over the status inside the open-order record, which serves
  // only while no status for the id is known.
  out.status = normalize_order_status(status != nullptr ? status->status : open.state.status);
  out.quantity = o.total_quantity;
  out.limitPrice = limit_price(o);
  if (status != nullptr) {
    out.filledQuantity = status->filled;
    out.remainingQuantity = status->remaining;
    // Zero or less is no fill price, so averagePrice then keeps its initial value instead of
    // showing a fill at 0.
    if (status->avg_fill_price > 0) out.averagePrice = status->avg_fill_price;
  }
  OrderLeg leg;
  leg.instrument = open.contract.symbol;
  leg.quantity = o.total_quantity;
  // Takes the price already filtered by limit_price, so the 0 of a market order does not come back
  // through the leg.
  leg.price = out.limitPrice;
  out.legs = std::vector<OrderLeg>{std::move(leg)};
  return out;
}

Position position_from_ibkr(const tws::PositionRow& row) {
  Position p;
  const std::string con_id = std::to_string(row.contract.con_id);
  // The contract id, not the symbol, makes the key: several contracts, such as options on one
  // stock, can share a symbol within an account. Account "DU1" and contract 42 give "DU1-42".
  p.uid = fmt::format("{}-{}", row.account, con_id);
  p.accountId = row.account;
  p.positionKey = PositionKey{con_id, row.contract.symbol};
  p.symbol = row.contract.symbol;
  p.quantity = row.position;
  // The size is taken without its sign, so a short position has a positive cost: -10 at an average
  // of 50 gives cost 500, while costBasis keeps the 50 and quantity keeps the -10.
  p.cost = std::fabs(row.position) * row.avg_cost;
  p.costBasis = row.avg_cost;
  return p;
}

std::string security_type_name(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"STK", "Stock"},         {"OPT", "Option"},      {"FUT", "Future"}, {"IND", "Index"},
      {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},  {"BAG", "Spread"}, {"WAR", "Warrant"},
      {"BOND", "Bond"},         {"CMDTY", "Commodity"}, {"NEWS", "News"},  {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},     {"CFD", "CFD"},
  };
  for (const auto& [c, name] : kNames) {
    if (c == code) return std::string(name);
  }
  return fmt::format("Other(\"{}\")", code);
}

SymbolSuggest symbol_from_ibkr(const tws::ContractDescription& d) {
  SymbolSuggest s;
  s.id = std::to_string(d.contract.con_id);
  s.symbol = d.contract.symbol;
  if (!d.description.empty()) s.description = d.description;
  s.security_type = security_type_name(d.contract.sec_type);
  return s;
}

Instrument instrument_from_ibkr(const tws::ContractDetails& d) {
  Instrument i;
  i.id = std::to_string(d.contract.con_id);
  i.symbol = d.contract.symbol;
  // Contract-details records carry no contract description, so the long name stands in.
  i.description = d.long_name;
  i.type = security_type_name(d.contract.sec_type);
  i.currency = d.contract.currency;
  // A tick of zero or less is no usable price step, so the increment is left unset.
  if (d.min_tick > 0) i.priceIncrement = d.min_tick;
  // A multiplier that is not wholly a number gives nothing here rather than a partly read value;
  // "100" gives 100.
  if (!d.contract.multiplier.empty()) i.multiplier = parse_decimal(d.contract.multiplier);
  const std::vector<std::string> sessions = tws::split_sessions(d.trading_hours);
  if (!sessions.empty()) i.tradingHours = fmt::format("{}", fmt::join(sessions, "; "));
  return i;
}

std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  // from_chars accepts a leading '-' but not a '+', so one plus is stripped by hand.
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // Without this check "+-5" would lose its plus and then parse as -5.
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) return std::nullopt;
  }
  if (body.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Both tests are needed: ec catches text that is no number or is out of range, such as "1e999",
  // while the end pointer catches leftovers, as in "12abc" or "1.5 ".
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_order_id(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // The sign is already off, so a second one fails here: "+-5" leaves "-5", whose '-' is no digit.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a '-' but not a '+'; the digits were checked above.
  std::string_view number = text.front() == '+' ? text.substr(1) : text;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The digits are known to be good, so what fails here is the range: "2147483648" gives nothing,
  // while "-2147483648" still fits because its minus was handed to from_chars.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string_view summary_tags() {
  // Adjacent literals are glued together without a separator, so each piece but the last must end
  // in its own comma; otherwise two tags would merge into one unknown name.
  return "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
         "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,"
         "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
         "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
         "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
         "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,"
         "Leverage,$LEDGER:ALL";
}

std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& tags) {
  // Nothing collected differs from nothing recognised: a map holding only tags that are not looked
  // up below gives metrics with every field absent.
  if (tags.empty()) return std::nullopt;
  auto tag = [&](const char* name) -> std::optional<double> {
    auto it = tags.find(name);
    // A missing tag stays absent instead of turning into 0, which would read as a real balance.
    if (it == tags.end()) return std::nullopt;
    return it->second;
  };
  AccountMetrics m;
  m.availableFunds = tag("AvailableFunds");
  m.openPl = tag("UnrealizedPnL");
  m.equity = tag("EquityWithLoanValue");
  m.initialMargin = tag("InitMarginReq");
  m.maintenanceMargin = tag("MaintMarginReq");
  m.netLiquidation = tag("NetLiquidation");
  m.cashWithoutLoan = tag("TotalCashValue");
  m.stockBuyingPower = tag("BuyingPower");
  m.dayClosedPl = tag("RealizedPnL");
  return m;
}

AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl) {
  AccountMetrics m;
  // The two P&L fields of the summary are left out on purpose: the update sets them below, and an
  // older summary figure must not survive when the update has none.
  if (summary) {
    m.availableFunds = summary->availableFunds;
    m.equity = summary->equity;
    m.initialMargin = summary->initialMargin;
    m.maintenanceMargin = summary->maintenanceMargin;
    m.netLiquidation = summary->netLiquidation;
    m.cashWithoutLoan = summary->cashWithoutLoan;
    m.stockBuyingPower = summary->stockBuyingPower;
  }
  // Unlike the other two P&L figures, a missing unrealized one stays missing instead of becoming
  // 0.
  m.openPl = pnl.unrealized_pnl;
  m.dayClosedPl = pnl.realized_pnl.value_or(0.0);
  // TWS always sends a daily figure; the client reads TWS's "unset" marker as missing.
  m.dayNetPl = pnl.daily_pnl.value_or(0.0);
  return m;
}

std::optional<event::Orders> OrderStreamTables::apply(
    const tws::OrderUpdate& update, const std::string& account_id,
    const std::optional<std::string>& placed_symbol) {
  if (const auto* status = std::get_if<tws::OrderStatus>(&update)) {
    // Stored even when the order is still unknown: the records can come in either order, and the
    // open-order branch below picks this status up when its record arrives.
    statuses_[status->order_id] = *status;
    auto open = open_orders_.find(status->order_id);
    if (open == open_orders_.end()) return std::nullopt;
    return event::Orders{account_id, {order_from_ibkr(open->second, status)}};
  }
  if (const auto* open = std::get_if<tws::OpenOrder>(&update)) {
    open_orders_[open->order_id] = *open;
    auto status = statuses_.find(open->order_id);
    return event::Orders{
        account_id,
        {order_from_ibkr(*open, status == statuses_.end() ? nullptr : &status->second)}};
  }
  if (const auto* notice = std::get_if<tws::Notice>(&update)) {
    if (!refuses_order(notice->code)) return std::nullopt;
    Order rejected;
    // A known order is rebuilt from its stored records, so the rejection still carries its side,
    // quantity and any fills.
    if (auto open = open_orders_.find(notice->id); open != open_orders_.end()) {
      auto status = statuses_.find(notice->id);
      rejected =
          order_from_ibkr(open->second, status == statuses_.end() ? nullptr : &status->second);
    } else if (placed_symbol) {
      // There is no record to draw on, so only the id, the symbol and the single leg are filled
      // in; the other fields keep their initial values.
      rejected.orderId = std::to_string(notice->id);
      rejected.orderChainId = rejected.orderId;
      rejected.instrument = *placed_symbol;
      OrderLeg leg;
      leg.instrument = *placed_symbol;
      rejected.legs = std::vector<OrderLeg>{std::move(leg)};
    } else {
      return std::nullopt;  // not an order this stream knows: maybe a request's id
    }
    // Set last, because order_from_ibkr fills in the last known status, for example WORKING.
    rejected.status = "REJECTED";
    return event::Orders{account_id, {std::move(rejected)}};
  }
  return std::nullopt;  // executions and commission reports carry nothing we keep
}

bool apply_market_data(PriceQuote& quote, const tws::MarketDataItem& item) {
  if (const auto* p = std::get_if<tws::TickPrice>(&item)) {
    // Written as a negated comparison so that NaN is turned away too: NaN > 0 is false. Infinity
    // passes that test and needs the isfinite check.
    if (!(p->price > 0) || !std::isfinite(p->price)) return false;
    switch (p->tick_type) {
      case tws::tick::kBid:
        quote.bid = p->price;
        return true;
      case tws::tick::kAsk:
        quote.ask = p->price;
        return true;
      case tws::tick::kLast:
        quote.mark_price = p->price;
        return true;
      case tws::tick::kDelayedBid:
        quote.bid = p->price;
        quote.delayed = true;
        return true;
      case tws::tick::kDelayedAsk:
        quote.ask = p->price;
        quote.delayed = true;
        return true;
      case tws::tick::kDelayedLast:
        quote.mark_price = p->price;
        quote.delayed = true;
        return true;
      default:
        return false;
    }
  }
  if (const auto* s = std::get_if<tws::TickString>(&item)) {
    if (s->tick_type != tws::tick::kLastTimestamp &&
        s->tick_type != tws::tick::kDelayedLastTimestamp) {
      return false;
    }
    std::int64_t seconds = 0;
    const auto* end = s->value.data() + s->value.size();
    // The whole text must be one integer; an empty value or one with trailing characters leaves
    // the quote untouched.
    const auto [at, ec] = std::from_chars(s->value.data(), end, seconds);
    // Beyond this the milliseconds would not fit.
    if (ec != std::errc() || at != end || seconds < 0 || seconds > 9'000'000'000'000LL) {
      return false;
    }
    // Seconds become milliseconds: "1700000000" is stored as 1700000000000.
    quote.date = seconds * 1000;
    if (s->tick_type == tws::tick::kDelayedLastTimestamp) quote.delayed = true;
    return true;
  }
  return false;
}

}  // namespace velk::ibkr
