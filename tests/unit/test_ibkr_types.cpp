// The IBKR record mapping and parsers: TWS records in, broker-neutral records out.
#include "ibkr/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velk::ibkr {
namespace {

// Builds the open-order record the order tests start from. Symbol, quantity 10, account and the
// state "Submitted" are fixed, and later expectations depend on them, so changing one here breaks
// tests further down. The limit price is not set; a test that needs one assigns it afterwards.
tws::OpenOrder open_order(std::int32_t id, std::string action, std::string type, std::string tif) {
  tws::OpenOrder o;
  o.order_id = id;
  o.contract.symbol = "AAPL";
  o.contract.con_id = 265598;
  o.order.action = std::move(action);
  o.order.total_quantity = 10;
  o.order.order_type = std::move(type);
  o.order.tif = std::move(tif);
  o.order.account = "DU1234567";
  o.state.status = "Submitted";
  return o;
}

// The last three parameters are adjacent doubles in the order filled, remaining, average price, so
// a swapped pair still compiles and shows up only as a wrong expectation.
tws::OrderStatus status_of(std::int32_t id, std::string status, double filled, double remaining,
                           double avg) {
  tws::OrderStatus s;
  s.order_id = id;
  s.status = std::move(status);
  s.filled = filled;
  s.remaining = remaining;
  s.avg_fill_price = avg;
  return s;
}

// The check is a case-sensitive prefix test with no demand on what follows: "DU" alone passes,
// while "D" is too short and "du1234567" has the wrong case. The code is copied into both id and
// account_code, even when empty, and the two optional type fields stay unset.
TEST(IbkrAccount, PaperMoneyOnlyForCodesStartingWithUpperCaseDU) {
  const struct {
    const char* code;
    bool paper;
  } cases[] = {{"DU1234567", true},  {"DU", true}, {"U1234567", false},
               {"du1234567", false}, {"D", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Account a = account_from_ibkr(c.code);
    EXPECT_EQ(a.paper_money, c.paper);
    EXPECT_EQ(a.id, c.code);
    EXPECT_EQ(a.account_code, c.code);
    EXPECT_EQ(a.currency, "USD");
    EXPECT_FALSE(a.cash_type);
    EXPECT_FALSE(a.trade_asset_types);
  }
}

// Eight TWS words go through a fixed table; any other word falls through to upper-casing. That is
// why "submitted" gives SUBMITTED and not WORKING. A byte-by-byte toupper would fail the last
// rows, where one character can become two and non-ASCII letters must change as well.
TEST(IbkrOrderStatus, KnownWordsMapAndOthersComeOutInUnicodeCapitals) {
  const struct {
    const char* tws;
    const char* ours;
  } cases[] = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"submitted", "SUBMITTED"},  // comparisons are case-sensitive
      {"", ""},
      {"Straße", "STRASSE"},  // full mapping, not one code point per code point
      {"ﬁlled", "FILLED"},    // a ligature expands too
      {"état", "ÉTAT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tws);
    EXPECT_EQ(normalize_order_status(c.tws), c.ours);
  }
}

// Order ids are signed, so -7 must survive as the text "-7", and the chain id repeats it. The
// single leg is derived from the order itself and carries the same symbol, quantity and limit
// price.
TEST(IbkrOrder, LimitOrderWithStatusMapsEveryFieldAndOneLeg) {
  tws::OpenOrder o = open_order(-7, "BUY", "LMT", "GTC");
  o.order.lmt_price = 140.5;
  const tws::OrderStatus s = status_of(-7, "PreSubmitted", 4, 6, 139.75);

  // Fields not assigned here are expected to keep the defaults of Order, since the result is
  // compared as a whole record and not field by field.
  Order expected;
  expected.account = "DU1234567";
  expected.orderId = "-7";
  expected.orderChainId = "-7";
  expected.instrument = "AAPL";
  expected.side = "BUY";
  expected.type = "LIMIT";
  expected.tif = "GTC";
  expected.timeInForce = "GTC";
  expected.status = "PENDING";  // the status record wins over the order state's "Submitted"
  expected.quantity = 10;
  expected.limitPrice = 140.5;
  expected.filledQuantity = 4;
  expected.remainingQuantity = 6;
  expected.averagePrice = 139.75;
  OrderLeg leg;
  leg.instrument = "AAPL";
  leg.quantity = 10;
  leg.price = 140.5;
  expected.legs = std::vector<OrderLeg>{leg};
  EXPECT_EQ(order_from_ibkr(o, &s), expected);
}

// A null status pointer is valid input and means no status record has arrived. The status then
// comes from the order state, where "Submitted" maps to WORKING. Fill figures must be absent and
// not 0, because 0 would claim that the broker had reported no fills.
TEST(IbkrOrder, WithoutStatusRecordUsesOrderStateAndLeavesFillsAbsent) {
  const Order out = order_from_ibkr(open_order(8, "SELL", "MKT", "DAY"), nullptr);
  EXPECT_EQ(out.status, "WORKING");
  EXPECT_FALSE(out.filledQuantity);
  EXPECT_FALSE(out.remainingQuantity);
  EXPECT_FALSE(out.averagePrice);
  EXPECT_FALSE(out.limitPrice);
  // These two assertions stop the test before front() is called on an absent or empty leg list,
  // which would be undefined behaviour.
  ASSERT_TRUE(out.legs);
  ASSERT_EQ(out.legs->size(), 1u);
  EXPECT_EQ(out.legs->front().quantity, 10);
  EXPECT_FALSE(out.legs->front().price);
}

// Each of the three mappings has its own fallback. A side that is not exactly "BUY" becomes SELL,
// which covers SSHORT, SLONG and the lower-case "buy". An unlisted type passes through unchanged,
// such as TRAIL or MOC. An unlisted time in force becomes DAY, so FOK and OPG are both shown as
// DAY.
TEST(IbkrOrder, ActionTypeAndTimeInForceTables) {
  const struct {
    const char* action;
    const char* type;
    const char* tif;
    const char* side;
    const char* our_type;
    const char* our_tif;
  } cases[] = {
      {"BUY", "MKT", "DAY", "BUY", "MARKET", "DAY"},
      {"SELL", "LMT", "GTC", "SELL", "LIMIT", "GTC"},
      {"SSHORT", "STP", "IOC", "SELL", "STOP", "IOC"},
      {"SLONG", "STP LMT", "GTD", "SELL", "STOP_LIMIT", "GTD"},
      {"BUY", "TRAIL", "FOK", "BUY", "TRAIL", "DAY"},
      {"BUY", "MOC", "OPG", "BUY", "MOC", "DAY"},
      {"BUY", "LMT", "DTC", "BUY", "LIMIT", "DAY"},
      {"BUY", "LMT", "AUC", "BUY", "LIMIT", "DAY"},
      {"buy", "mkt", "gtc", "SELL", "mkt", "DAY"},  // exact comparisons only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.type + " " + c.tif);
    const Order out = order_from_ibkr(open_order(1, c.action, c.type, c.tif), nullptr);
    EXPECT_EQ(out.side, c.side);
    EXPECT_EQ(out.type, c.our_type);
    EXPECT_EQ(out.tif, c.our_tif);
    // The value is carried in two fields, tif and timeInForce, which must agree.
    EXPECT_EQ(out.timeInForce, c.our_tif);
  }
}

// TWS sends a limit price of 0 with every order type; only the types that take one keep it.
TEST(IbkrOrder, ZeroLimitPriceOfATypeWithoutOneIsNoPrice) {
  // A price is dropped only when it is zero and the type takes no limit price. So MKT with 0 shows
  // nothing, MKT with 12.5 keeps 12.5, and LMT with 0 shows 0.0, since zero is a real limit there.
  const struct {
    const char* type;
    double sent;
    std::optional<double> shown;
  } cases[] = {
      {"MKT", 0, std::nullopt}, {"STP", 0, std::nullopt}, {"TRAIL", 0, std::nullopt},
      {"MOC", 0, std::nullopt}, {"LMT", 0, 0.0},          {"LMT", 140, 140.0},
      {"STP LMT", 150, 150.0},  {"LIT", 0, 0.0},          {"TRAIL LIMIT", 0, 0.0},
      {"MKT", 12.5, 12.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + std::to_string(c.sent));
    tws::OpenOrder open = open_order(1, "BUY", c.type, "DAY");
    open.order.lmt_price = c.sent;
    const Order out = order_from_ibkr(open, nullptr);
    EXPECT_EQ(out.limitPrice, c.shown);
    // The leg price follows the order's limit price, so the same rule must reach both places.
    EXPECT_EQ(out.legs->front().price, c.shown);
  }
}

// NaN is the row that fixes the form of the check: NaN > 0 is false and drops the value, whereas a
// test that rejects avg <= 0 would let NaN through. Filled and remaining have no such rule; once a
// status record exists, their zeros are kept as present values.
TEST(IbkrOrder, AveragePriceOnlyWhenPositive) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double avg;
    std::optional<double> expected;
  } cases[] = {{0, std::nullopt}, {-1, std::nullopt}, {nan, std::nullopt}, {0.01, 0.01}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.avg);
    const tws::OrderStatus s = status_of(1, "Filled", 0, 0, c.avg);
    const Order out = order_from_ibkr(open_order(1, "BUY", "MKT", "DAY"), &s);
    EXPECT_EQ(out.averagePrice, c.expected);
    EXPECT_EQ(out.filledQuantity, 0);
    EXPECT_EQ(out.remainingQuantity, 0);
  }
}

// The quantity keeps its sign, but cost does not: |-100| * 12.5 = 1250. costBasis stays the
// per-unit 12.5. The uid joins account and contract id with a hyphen, which keeps the same
// contract held in two accounts apart.
TEST(IbkrPosition, ShortPositionCostIsAbsoluteQuantityTimesAverageCost) {
  tws::PositionRow row;
  row.account = "DU1";
  row.contract.con_id = 76792991;
  row.contract.symbol = "TSLA";
  row.position = -100;
  row.avg_cost = 12.5;

  Position expected;
  expected.uid = "DU1-76792991";
  expected.accountId = "DU1";
  expected.positionKey = PositionKey{"76792991", "TSLA"};
  expected.symbol = "TSLA";
  expected.quantity = -100;
  expected.cost = 1250;
  expected.costBasis = 12.5;
  EXPECT_EQ(position_from_ibkr(row), expected);
}

// The whole text must be a number, so blanks, a fraction or a hex prefix reject it instead of
// yielding a partial value. One step beyond either 32-bit limit gives no id and must not wrap
// round. "+-5" catches a parser that strips the plus and then accepts a signed number, and the
// last row shows that only ASCII digits count.
TEST(IbkrParse, OrderIdIsAStrictSigned32BitDecimal) {
  const struct {
    const char* text;
    std::optional<std::int32_t> id;
  } cases[] = {
      {"42", 42},
      {"-5", -5},
      {"+5", 5},
      {"2147483647", 2147483647},
      {"-2147483648", std::numeric_limits<std::int32_t>::min()},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4.2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-5", std::nullopt},
      {"0x10", std::nullopt},
      {"٤٢", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_order_id(c.text), c.id);
  }
}

// Signs and exponents are accepted, but a readable start is not enough: "12abc" must not yield 12,
// nor "1,000" yield 1. Text that is no number gives an absent value, which a caller can tell from
// a real 0.
TEST(IbkrParse, DecimalTextMustBeWhollyANumber) {
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"100250.75", 100250.75},
      {"-3", -3.0},
      {"+1.5", 1.5},
      {"1e3", 1000.0},
      {"INDIVIDUAL", std::nullopt},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"1,000", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text), c.value);
  }
}

// An unlisted code is wrapped with its own text in quotes, so Other("XYZ") still says what was
// received and an empty code stays visible as Other(""). Matching is case-sensitive, hence "stk"
// is not Stock.
TEST(IbkrLookup, SecurityTypeNames) {
  const struct {
    const char* code;
    const char* name;
  } cases[] = {{"STK", "Stock"},          {"FOP", "FuturesOption"}, {"CASH", "ForexPair"},
               {"BAG", "Spread"},         {"FUND", "MutualFund"},   {"CFD", "CFD"},
               {"XYZ", "Other(\"XYZ\")"}, {"", "Other(\"\")"},      {"stk", "Other(\"stk\")"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(security_type_name(c.code), c.name);
  }
}

TEST(IbkrLookup, SymbolSuggestDropsEmptyDescription) {
  tws::ContractDescription d;
  d.contract.con_id = 265598;
  d.contract.symbol = "AAPL";
  d.contract.sec_type = "STK";
  // The extra parentheses keep the preprocessor from splitting the braced initialiser at its
  // commas into separate macro arguments. The description has not been set yet, so it must come
  // out absent and not as an empty string.
  EXPECT_EQ(symbol_from_ibkr(d), (SymbolSuggest{"265598", "AAPL", std::nullopt, "Stock"}));
  d.description = "APPLE INC";
  EXPECT_EQ(symbol_from_ibkr(d).description, "APPLE INC");
}

// The multiplier arrives as text, and an empty or unreadable one gives no value while the rest of
// the instrument is still filled. In the trading hours each ";" between sessions becomes "; " and
// the trailing one is dropped.
TEST(IbkrLookup, InstrumentFromDetails) {
  tws::ContractDetails d;
  d.contract.con_id = 495512552;
  d.contract.symbol = "ES";
  d.contract.sec_type = "FUT";
  d.contract.currency = "USD";
  d.long_name = "E-mini S&P 500";
  d.min_tick = 0.25;
  d.trading_hours = "20250210:1700-20250211:1600;20250211:CLOSED;";
  const struct {
    const char* multiplier;
    std::optional<double> value;
  } multipliers[] = {{"50", 50.0}, {"", std::nullopt}, {"abc", std::nullopt}, {"0.1", 0.1}};
  for (const auto& m : multipliers) {
    SCOPED_TRACE(m.multiplier);
    d.contract.multiplier = m.multiplier;
    Instrument i = instrument_from_ibkr(d);
    EXPECT_EQ(i.multiplier, m.value);
    EXPECT_EQ(i.id, "495512552");
    EXPECT_EQ(i.type, "Future");
    EXPECT_EQ(i.description, "E-mini S&P 500");
    EXPECT_EQ(i.priceIncrement, 0.25);
    EXPECT_EQ(i.tradingHours, "20250210:1700-20250211:1600; 20250211:CLOSED");
    EXPECT_FALSE(i.lotSize);
  }
  // A zero tick and empty hours mean not known and become absent, so no reader takes 0 for a
  // usable price increment. The description is treated differently and stays present.
  d.min_tick = 0;
  d.trading_hours.clear();
  d.long_name.clear();
  Instrument bare = instrument_from_ibkr(d);
  EXPECT_FALSE(bare.priceIncrement);
  EXPECT_FALSE(bare.tradingHours);
  EXPECT_EQ(bare.description, "");  // present even when empty
}

TEST(IbkrMetrics, SummaryTagsMapOntoMetrics) {
  EXPECT_EQ(metrics_from_summary({}), std::nullopt);
  // The values 1 to 11 are distinct, so two tags mapped to each other's fields would be noticed.
  // SettledCash (10) and Leverage (11) have no field, and neither number appears in the expected
  // record.
  const std::map<std::string, double> tags = {
      {"AvailableFunds", 1}, {"UnrealizedPnL", 2},  {"EquityWithLoanValue", 3},
      {"InitMarginReq", 4},  {"MaintMarginReq", 5}, {"NetLiquidation", 6},
      {"TotalCashValue", 7}, {"BuyingPower", 8},    {"RealizedPnL", 9},
      {"SettledCash", 10},   {"Leverage", 11}};
  AccountMetrics expected{1, 2, 3, 4, 5, 6, 7, 8, std::nullopt, 9, std::nullopt, std::nullopt};
  EXPECT_EQ(metrics_from_summary(tags), expected);
  // A tag we do not show still makes the metrics present.
  EXPECT_EQ(metrics_from_summary({{"Leverage", 1}}), AccountMetrics{});
  EXPECT_TRUE(metrics_from_summary({{"Leverage", 1}}).has_value());
}

// The P&L update replaces the P&L fields as a group and does not fill gaps from the summary. Its
// missing unrealized figure clears the summary's 2, its missing realized figure turns 9 into 0.0,
// and 99 and 97 are cleared too. The balances and margins, 1 and 3 to 8, pass through untouched.
TEST(IbkrMetrics, PnlUpdateOverridesSummaryPnlAndDefaultsRealizedToZero) {
  AccountMetrics summary{1, 2, 3, 4, 5, 6, 7, 8, 99, 9, 98, 97};
  const tws::Pnl pnl{1, 125.5, std::nullopt, std::nullopt};
  const AccountMetrics expected{1, std::nullopt, 3,   4,     5,           6, 7,
                                8, std::nullopt, 0.0, 125.5, std::nullopt};
  EXPECT_EQ(metrics_from_pnl(summary, pnl), expected);
  // Without a summary the update alone still makes a record: its three figures land in their
  // fields and the balances stay absent.
  const AccountMetrics only_pnl = metrics_from_pnl(std::nullopt, tws::Pnl{1, 1.0, 2.0, 3.0});
  EXPECT_EQ(only_pnl, (AccountMetrics{std::nullopt, 2.0, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3.0,
                                      1.0, std::nullopt}));
}

// TWS may report a status before the order it belongs to. The table then has no order to show, so
// the status is stored under its id and nothing is sent. When open order 5 arrives, its own
// "Submitted" gives way to the stored "Filled" and its quantities.
TEST(IbkrOrderStream, StatusBeforeOpenOrderIsHeldAndMerged) {
  OrderStreamTables tables;
  EXPECT_EQ(tables.apply(status_of(5, "Filled", 10, 0, 101.5), "DU1"), std::nullopt);
  auto ev = tables.apply(open_order(5, "BUY", "MKT", "DAY"), "DU2");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->account_id, "DU2");  // the session's account, not the order's own
  ASSERT_EQ(ev->orders.size(), 1u);
  EXPECT_EQ(ev->orders[0].status, "FILLED");
  EXPECT_EQ(ev->orders[0].filledQuantity, 10);
  EXPECT_EQ(ev->orders[0].averagePrice, 101.5);
}

// A status record holds no symbol, side or type, so each event is rebuilt from the stored open
// order and the newest status. The open order must therefore have been applied first, otherwise
// these calls would return nothing.
TEST(IbkrOrderStream, EachStatusOfAKnownOrderIsOneSingleOrderEvent) {
  OrderStreamTables tables;
  ASSERT_TRUE(tables.apply(open_order(9, "SELL", "LMT", "GTC"), "DU1"));
  const char* steps[] = {"PreSubmitted", "Submitted", "Cancelled"};
  // Declared outside the loop so that the event of the last step can still be examined after it.
  std::optional<event::Orders> last;
  for (const char* s : steps) {
    last = tables.apply(status_of(9, s, 0, 10, 0), "DU1");
    ASSERT_TRUE(last) << s;
    ASSERT_EQ(last->orders.size(), 1u);
  }
  EXPECT_EQ(last->orders[0].status, "CANCELLED");
  // Executions, commission reports and notices send nothing.
  EXPECT_FALSE(tables.apply(tws::Execution{}, "DU1"));
  EXPECT_FALSE(tables.apply(tws::CommissionReport{}, "DU1"));
  // Order 9 is known here, yet notice 202 sends nothing, since the "Cancelled" status above has
  // already produced the event.
  EXPECT_FALSE(tables.apply(tws::Notice{9, 202, "Order Canceled", ""}, "DU1"));
  // A later open order for the id picks up the stored status.
  auto again = tables.apply(open_order(9, "SELL", "LMT", "GTC"), "DU1");
  ASSERT_TRUE(again);
  // The repeated open order says "Submitted" in its own state, so WORKING here would mean that the
  // stored status had been lost and a cancelled order shown as live.
  EXPECT_EQ(again->orders[0].status, "CANCELLED");
}

// apply_market_data changes the quote in place and returns whether it did. Each row gives one tick
// with the expected result and the complete quote afterwards, so a tick that should be ignored is
// also checked for leaving no trace.
TEST(IbkrQuotes, TicksFoldIntoTheQuoteFields) {
  namespace t = tws::tick;
  struct Case {
    const char* name;
    tws::MarketDataItem item;
    bool changed;
    PriceQuote want;
  };
  // An empty {} argument means an absent field, and delayed defaults to false, so a row spells out
  // only what its tick should write.
  const auto quote = [](std::optional<double> bid, std::optional<double> ask,
                        std::optional<double> last, std::optional<std::int64_t> date,
                        bool delayed = false) {
    return PriceQuote{"AAPL", bid, ask, last, date, delayed};
  };
  // Prices of -1 and 0 mean there is no quote and are ignored. Trade times come as whole seconds
  // and are stored in milliseconds: 1739196187 becomes 1739196187000. The too-large row fits in 64
  // bits as seconds but not after multiplying by 1000, so it must be refused before it overflows.
  const Case cases[] = {
      {"bid", tws::TickPrice{1, t::kBid, 190.24, 100, 0}, true, quote(190.24, {}, {}, {})},
      {"ask", tws::TickPrice{1, t::kAsk, 190.26, 100, 0}, true, quote({}, 190.26, {}, {})},
      {"last", tws::TickPrice{1, t::kLast, 190.25, 100, 0}, true, quote({}, {}, 190.25, {})},
      // A delayed feed's tick marks the quote delayed.
      {"delayed bid", tws::TickPrice{1, t::kDelayedBid, 1.5, {}, 0}, true,
       quote(1.5, {}, {}, {}, true)},
      {"delayed ask", tws::TickPrice{1, t::kDelayedAsk, 1.6, {}, 0}, true,
       quote({}, 1.6, {}, {}, true)},
      {"delayed last", tws::TickPrice{1, t::kDelayedLast, 1.55, {}, 0}, true,
       quote({}, {}, 1.55, {}, true)},
      {"no bid", tws::TickPrice{1, t::kBid, -1, 0, 0}, false, quote({}, {}, {}, {})},
      {"zero ask", tws::TickPrice{1, t::kAsk, 0, 0, 0}, false, quote({}, {}, {}, {})},
      {"day high", tws::TickPrice{1, 6, 191, {}, 0}, false, quote({}, {}, {}, {})},
      {"size", tws::TickSize{1, t::kBidSize, 300}, false, quote({}, {}, {}, {})},
      {"trade time", tws::TickString{1, t::kLastTimestamp, "1739196187"}, true,
       quote({}, {}, {}, 1739196187000)},
      {"delayed trade time", tws::TickString{1, t::kDelayedLastTimestamp, "1739196187"}, true,
       quote({}, {}, {}, 1739196187000, true)},
      {"unreadable time", tws::TickString{1, t::kLastTimestamp, "1739196187.5"}, false,
       quote({}, {}, {}, {})},
      {"time too large", tws::TickString{1, t::kLastTimestamp, "99999999999999999"}, false,
       quote({}, {}, {}, {})},
      {"other string tick", tws::TickString{1, 32, "ISLAND"}, false, quote({}, {}, {}, {})},
      {"request parameters", tws::TickReqParams{1, 0.01, "9c0001", 3}, false,
       quote({}, {}, {}, {})},
      {"notice", tws::Notice{1, 10167, "delayed", ""}, false, quote({}, {}, {}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty quote, so nothing written by an earlier tick can hide a
    // missing or misplaced write.
    PriceQuote q{"AAPL", {}, {}, {}, {}, false};
    EXPECT_EQ(apply_market_data(q, c.item), c.changed);
    EXPECT_EQ(q, c.want);
  }
  // A later tick of one field leaves the others as they were.
  PriceQuote q = quote(1, 2, 3, 4);
  EXPECT_TRUE(apply_market_data(q, tws::TickPrice{1, t::kAsk, 2.5, {}, 0}));
  EXPECT_EQ(q, quote(1, 2.5, 3, 4));
}

// TWS's error notice for an order id is the order's refusal, unless it only informs or
// refuses a cancel; an id the stream has no record of counts only when this session placed it.
TEST(IbkrOrderStream, ARefusalMarksTheOrderRejected) {
  const struct {
    const char* name;
    tws::Notice notice;
    // Present when this session placed the order. It also supplies the instrument for the event
    // when the stream has no record to take it from, as with id 12.
    std::optional<std::string> placed_symbol;
    std::optional<std::string> symbol;  // of the REJECTED order; none: no event
  } cases[] = {
      {"a known order refused", {9, 201, "Order rejected - reason:", ""}, {}, "AAPL"},
      {"an order placed, refused before any record",
       {12, 200, "No security definition", ""},
       "ZZZZ",
       "ZZZZ"},
      {"an id nobody placed", {1073741824, 200, "No security definition", ""}, {}, {}},
      {"a warning", {9, 399, "Order message: warning", ""}, {}, {}},
      {"a farm notice", {9, 2109, "outside regular trading hours", ""}, {}, {}},
      {"cancel confirmed", {9, 202, "Order Canceled - reason:", ""}, {}, {}},
      {"cancel of an unknown order refused", {9, 10147, "not found", ""}, {}, {}},
      {"cancel of a filled order refused", {9, 10148, "cannot be cancelled", ""}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderStreamTables tables;
    // Fresh tables with only order 9 in them: rows with id 9 meet a known order, and the other ids
    // are unknown to the stream.
    ASSERT_TRUE(tables.apply(open_order(9, "BUY", "LMT", "DAY"), "DU1"));
    const auto ev = tables.apply(c.notice, "DU1", c.placed_symbol);
    ASSERT_EQ(ev.has_value(), c.symbol.has_value());
    // Rows that expect no event end here. The assertion above has already shown that both
    // optionals agree, so past this point an event and an expected symbol both exist.
    if (!ev) continue;
    EXPECT_EQ(ev->account_id, "DU1");
    ASSERT_EQ(ev->orders.size(), 1u);
    const Order& o = ev->orders[0];
    EXPECT_EQ(o.orderId, std::to_string(c.notice.id));
    EXPECT_EQ(o.instrument, c.symbol);
    EXPECT_EQ(o.status, "REJECTED");
    // A known order keeps what its record said.
    EXPECT_EQ(o.quantity, c.notice.id == 9 ? std::optional<double>(10) : std::nullopt);
  }
}

}  // namespace
}  // namespace velk::ibkr
