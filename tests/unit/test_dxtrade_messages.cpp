// Body decoders, one table per message family: (type, body) -> message and the decoder's own
// debug lines. A failed body must come back as Unhandled with the body as received.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/types.hpp"
#include "test_dxtrade_support.hpp"

namespace velk::dxtrade {
namespace {

using test::DebugCapture;
using test::envelope;
using test::expect_lines;
using test::unhandled;

// One row of a decode table. run_cases wraps type and body in an envelope, decodes it, and
// compares both the message and the decoder's debug output with the row, so a row pins the result
// and the logging together.
struct BodyCase {
  const char* name;
  const char* type;
  // Owned text rather than a pointer because some rows build the body by concatenation, such as
  // "[" + valid_trade + "]".
  std::string body;
  // The body given to unhandled() is the parsed JSON written out again. It matches the sent text
  // in most rows, but a duplicate key shows the difference: {"id":1,"id":2} comes back as
  // {"id":2}.
  DxTradeMessage expected;          // use unhandled(type, body) for failures
  // An empty list on an unhandled row, as in MetricsEmptyObject, means the body is turned down
  // without a failure line.
  std::vector<std::string> lines;   // decoder lines only; "*" is the reader's error text
  // Raw JSON spliced into the envelope, so the quotes are part of the value: "A1" with quotes is a
  // JSON string, while a bare 12345 is a number. It stays last so that rows can leave it out and
  // take the default.
  const char* account_id = R"("A1")";
};

// Shared driver for the table tests. It uses EXPECT checks, so one bad row does not stop the rows
// after it.
void run_cases(const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must exist before the decode call, since the debug lines are written during decoding. A new
    // capture for each row keeps lines from one row out of the next.
    DebugCapture capture;
    EXPECT_EQ(test::decode_single(envelope(c.type, c.body, c.account_id)), c.expected);
    // The capture may hold lines from other parts of the reader, so decoder_lines narrows it
    // before the comparison.
    expect_lines(test::decoder_lines(capture.lines), c.lines);
  }
}

// Builds an expected quote by position. The bid, ask and mark parameters share one type, so
// swapping them compiles and only shows up as a failing row. The last member is false in every
// quote expected here.
PriceQuote quote(std::string symbol, std::optional<double> bid, std::optional<double> ask,
                 std::optional<double> mark, std::optional<std::int64_t> date) {
  return PriceQuote{std::move(symbol), bid, ask, mark, date, false};
}

// An element without a usable symbol is dropped quietly, but an element with a wrongly typed field
// fails the whole body, and the failure line gives its zero-based index. An empty array is a valid
// message with nothing in it, not a failure.
TEST(MarketDataBodies, DecodeByTable) {
  // Only symbol, last and time reach the expected quote: last 10.5 becomes the mark and time
  // becomes the date, while bid and ask stay empty. The other fields are still type checked, as
  // the volume 1.5 and lastDirection "UP" rows show.
  const std::string valid_trade =
      R"({"symbol":"X","last":10.5,"volume":100,"quantity":5,"time":1700000000000,"lastDirection":-1})";
  // Every field is well typed, yet the expected message is empty even for two of these. Summaries
  // are checked but not kept, so only a bad field makes a visible difference.
  const std::string valid_summary =
      R"({"symbol":"X","dayHigh":2,"dayLow":1.5,"dayOpen":1,"dayClosePrice":2,"prevDayClose":1,"openInterest":0,"quantity":9})";
  // In the first row four elements give two quotes: the one with no symbol and the one with a null
  // symbol are dropped, while the empty string counts as a symbol and is kept. Dates must be
  // written as integers that fit in 64 bits, so 1.7e12 and 5.0 fail although their values are
  // whole; 9223372036854775807 passes and one more fails.
  run_cases({
      {"QuoteFieldsNullAndDroppedElements", "QUOTE",
       R"([{"symbol":"AAPL","bid":1,"ask":2.5,"markPrice":1.75,"date":1700000000000,"extra":"x"},)"
       R"({"bid":3},{"symbol":null,"ask":4},{"symbol":"","bid":null,"date":-5}])",
       msg::Quotes{{quote("AAPL", 1.0, 2.5, 1.75, 1700000000000),
                    quote("", std::nullopt, std::nullopt, std::nullopt, -5)}},
       {}},
      {"QuoteEmptyArray", "QUOTE", "[]", msg::Quotes{}, {}},
      {"QuoteBidAsDigitsText", "QUOTE", R"([{"symbol":"A","bid":"1.5"}])",
       unhandled("QUOTE", R"([{"symbol":"A","bid":"1.5"}])"),
       {R"([ws] Failed to parse QUOTE body: element 0: key 'bid': expected a number, found string)"}},
      {"QuoteDateWithExponent", "QUOTE", R"([{"symbol":"A"},{"symbol":"B","date":1.7e12}])",
       unhandled("QUOTE", R"([{"symbol":"A"},{"symbol":"B","date":1.7e12}])"),
       {"[ws] Failed to parse QUOTE body: element 1: key 'date': expected a 64-bit integer, "
        "found number 1700000000000.0"}},
      {"QuoteDateWithFraction", "QUOTE", R"([{"symbol":"A","date":5.0}])",
       unhandled("QUOTE", R"([{"symbol":"A","date":5.0}])"),
       {"[ws] Failed to parse QUOTE body: element 0: key 'date': *"}},
      {"QuoteDateBeyondInt64", "QUOTE", R"([{"symbol":"A","date":9223372036854775808}])",
       unhandled("QUOTE", R"([{"symbol":"A","date":9223372036854775808}])"),
       {"[ws] Failed to parse QUOTE body: element 0: key 'date': *"}},
      {"QuoteDateAtInt64Limit", "QUOTE", R"([{"symbol":"A","date":9223372036854775807}])",
       msg::Quotes{{quote("A", std::nullopt, std::nullopt, std::nullopt, INT64_MAX)}},
       {}},
      {"QuoteSymbolNotText", "QUOTE", R"([{"symbol":7}])", unhandled("QUOTE", R"([{"symbol":7}])"),
       {"[ws] Failed to parse QUOTE body: element 0: key 'symbol': *"}},
      {"QuoteElementNotObject", "QUOTE", R"([{"symbol":"A"},1])",
       unhandled("QUOTE", R"([{"symbol":"A"},1])"),
       {"[ws] Failed to parse QUOTE body: element 1: *"}},
      {"QuoteBodyObject", "QUOTE", R"({"symbol":"A"})", unhandled("QUOTE", R"({"symbol":"A"})"),
       {"[ws] Failed to parse QUOTE body: expected an array, found object"}},
      {"QuoteBodyNull", "QUOTE", "null", unhandled("QUOTE", "null"),
       {"[ws] Failed to parse QUOTE body: expected an array, found null"}},
      {"TradeKeepsLastAsMark", "TRADE", "[" + valid_trade + "]",
       msg::Trades{{quote("X", std::nullopt, std::nullopt, 10.5, 1700000000000)}}, {}},
      {"TradeWithoutSymbolDropped", "TRADE", R"([{"last":1}])", msg::Trades{}, {}},
      {"TradeFractionalVolumeFails", "TRADE", R"([{"symbol":"X","volume":1.5}])",
       unhandled("TRADE", R"([{"symbol":"X","volume":1.5}])"),
       {"[ws] Failed to parse TRADE body: element 0: key 'volume': *"}},
      {"TradeDirectionAsText", "TRADE", R"([{"symbol":"X","lastDirection":"UP"}])",
       unhandled("TRADE", R"([{"symbol":"X","lastDirection":"UP"}])"),
       {"[ws] Failed to parse TRADE body: element 0: key 'lastDirection': *"}},
      {"SummaryValidGivesNothing", "SUMMARY", "[" + valid_summary + "," + valid_summary + "]",
       msg::Summaries{}, {}},
      {"SummaryBadOpenInterest", "SUMMARY", R"([{"symbol":"X","openInterest":0.5}])",
       unhandled("SUMMARY", R"([{"symbol":"X","openInterest":0.5}])"),
       {"[ws] Failed to parse SUMMARY body: element 0: key 'openInterest': *"}},
      {"SummaryDayHighAsText", "SUMMARY", R"([{"dayHigh":"NaN"}])",
       unhandled("SUMMARY", R"([{"dayHigh":"NaN"}])"),
       {"[ws] Failed to parse SUMMARY body: element 0: key 'dayHigh': *"}},
  });
}

// The id is held as JSON, so its wire type survives: the rows expect the number 7, the text "A-7"
// and null to stay distinct.
DxTradeAccount wire_account(Json id) {
  DxTradeAccount account;
  account.id = std::move(id);
  return account;
}

// A missing list and a null currentAccount are both accepted, but a null availableAccounts fails.
// Each account must carry the id key, although its value may be null. Nested failures name the
// path, such as key 'availableAccounts': element 1.
TEST(AccountBodies, DecodeByTable) {
  DxTradeAccount full = wire_account(Json(7));
  full.accountCode = "C7";
  full.paperMoney = false;
  full.cashType = "MARGIN";
  full.tradeAssetTypes = std::vector<std::string>{"STOCK", "OPTION"};
  full.currency = "USD";
  // Metrics take their account id from the envelope, and a numeric 12345 there becomes the text
  // "12345". An absent or null allMetrics gives Unhandled with no failure line, while an empty
  // allMetrics object gives default metrics.
  AccountMetrics metrics;
  metrics.openPl = -2.5;
  metrics.equity = 100.0;
  // A repeated key is reported as a failure even though the returned body keeps only the last
  // value. ACCOUNT_SWITCHED does not fail on a bad id: a numeric accountId or a null body gives an
  // empty id, the envelope's "A1" is not used instead, and the switch line is still logged.
  run_cases({
      {"AccountsEmptyObject", "ACCOUNTS", "{}", msg::Accounts{}, {}},
      {"AccountsListAndCurrent", "ACCOUNTS",
       R"({"currentAccount":{"id":"A-7"},"availableAccounts":[{"id":7,"accountCode":"C7",)"
       R"("paperMoney":false,"cashType":"MARGIN","tradeAssetTypes":["STOCK","OPTION"],)"
       R"("currency":"USD","other":1},{"id":null,"accountCode":null}]})",
       msg::Accounts{{full, wire_account(nullptr)}, wire_account("A-7")}, {}},
      {"AccountsCurrentNull", "ACCOUNTS", R"({"currentAccount":null,"availableAccounts":[]})",
       msg::Accounts{}, {}},
      {"AccountsAvailableNull", "ACCOUNTS", R"({"availableAccounts":null})",
       unhandled("ACCOUNTS", R"({"availableAccounts":null})"),
       {"[ws] Failed to parse ACCOUNTS body: key 'availableAccounts': expected an array, found null"}},
      {"AccountWithoutId", "ACCOUNTS", R"({"availableAccounts":[{"id":1},{"accountCode":"X"}]})",
       unhandled("ACCOUNTS", R"({"availableAccounts":[{"id":1},{"accountCode":"X"}]})"),
       {"[ws] Failed to parse ACCOUNTS body: key 'availableAccounts': element 1: missing field 'id'"}},
      {"AccountCodeAsNumber", "ACCOUNTS", R"({"currentAccount":{"id":1,"accountCode":5}})",
       unhandled("ACCOUNTS", R"({"currentAccount":{"id":1,"accountCode":5}})"),
       {"[ws] Failed to parse ACCOUNTS body: key 'currentAccount': key 'accountCode': *"}},
      {"PaperMoneyAsText", "ACCOUNTS", R"({"availableAccounts":[{"id":1,"paperMoney":"true"}]})",
       unhandled("ACCOUNTS", R"({"availableAccounts":[{"id":1,"paperMoney":"true"}]})"),
       {"[ws] Failed to parse ACCOUNTS body: *paperMoney*"}},
      {"AssetTypeNotText", "ACCOUNTS",
       R"({"availableAccounts":[{"id":1,"tradeAssetTypes":["STOCK",3]}]})",
       unhandled("ACCOUNTS", R"({"availableAccounts":[{"id":1,"tradeAssetTypes":["STOCK",3]}]})"),
       {"[ws] Failed to parse ACCOUNTS body: *tradeAssetTypes*"}},
      {"AccountsDuplicateKeyInAccount", "ACCOUNTS",
       R"({"availableAccounts":[{"id":1,"id":2}]})",
       unhandled("ACCOUNTS", R"({"availableAccounts":[{"id":2}]})"),
       {"[ws] Failed to parse ACCOUNTS body: duplicate key 'id'"}},
      {"SwitchedText", "ACCOUNT_SWITCHED", R"({"accountId":"7"})", msg::AccountSwitched{"7"},
       {"[ws] ACCOUNT_SWITCHED to 7"}},
      {"SwitchedNumberGivesEmpty", "ACCOUNT_SWITCHED", R"({"accountId":7})",
       msg::AccountSwitched{""}, {"[ws] ACCOUNT_SWITCHED to "}},
      {"SwitchedNullBodyIgnoresEnvelopeId", "ACCOUNT_SWITCHED", "null", msg::AccountSwitched{""},
       {"[ws] ACCOUNT_SWITCHED to "}},
      {"MetricsEmptyObject", "ACCOUNT_METRICS", "{}", unhandled("ACCOUNT_METRICS", "{}"), {}},
      {"MetricsNull", "ACCOUNT_METRICS", R"({"allMetrics":null})",
       unhandled("ACCOUNT_METRICS", R"({"allMetrics":null})"), {}},
      {"Metrics", "ACCOUNT_METRICS", R"({"allMetrics":{"equity":100,"openPl":-2.5}})",
       msg::Metrics{metrics, "A1"}, {}},
      {"MetricsNumericAccountId", "ACCOUNT_METRICS", R"({"allMetrics":{}})",
       msg::Metrics{AccountMetrics{}, "12345"}, {}, "12345"},
      {"MetricsBadValue", "ACCOUNT_METRICS", R"({"allMetrics":{"equity":"NaN"}})",
       unhandled("ACCOUNT_METRICS", R"({"allMetrics":{"equity":"NaN"}})"),
       {"[ws] Failed to parse ACCOUNT_METRICS body: *"}},
      {"MetricsBodyArray", "ACCOUNT_METRICS", "[]", unhandled("ACCOUNT_METRICS", "[]"),
       {"[ws] Failed to parse ACCOUNT_METRICS body: expected an object, found array"}},
  });
}

Position position(std::string uid, double quantity) {
  Position p;
  p.uid = std::move(uid);
  p.quantity = quantity;
  return p;
}

// ORDERS and POSITIONS log the raw body before they decode it, so a failing body leaves two lines,
// in that order. INSTRUMENTS logs only failures.
TEST(OrderAndPositionBodies, DecodeByTable) {
  // The wire sends orderId as the number 1 and the decoded order holds the text "1". No side is
  // set because the body has no quantity to derive one from.
  Order plain;
  plain.orderId = "1";
  plain.account = "A1";
  // Precision 2 decodes, while 3000000000, which is above the 32-bit signed maximum of 2147483647,
  // must fail the body.
  Instrument instrument;
  instrument.symbol = "AAPL";
  instrument.precision = 2;
  // The raw body line is the JSON written out again, with keys sorted and spaces removed:
  // {"orderId":1, "account":"A1"} is logged with account first. The account id "A1" in the message
  // comes from the envelope, so it is present even for an empty array.
  run_cases({
      {"OrdersEmpty", "ORDERS", "[]", msg::Orders{"A1", {}}, {"[ws] ORDERS raw body: []"}},
      {"OrdersObjectFails", "ORDERS", "{}", unhandled("ORDERS", "{}"),
       {"[ws] ORDERS raw body: {}", "[ws] Failed to parse ORDERS body: expected an array, found object"}},
      {"OrdersRawBodyKeysSorted", "ORDERS", R"([{"orderId":1, "account":"A1"}])",
       msg::Orders{"A1", {plain}},
       {R"([ws] ORDERS raw body: [{"account":"A1","orderId":1}])"}},
      {"OrdersOneBadElementFailsAll", "ORDERS", R"([{"orderId":1},{"version":1.5}])",
       unhandled("ORDERS", R"([{"orderId":1},{"version":1.5}])"),
       {"[ws] ORDERS raw body: *", "[ws] Failed to parse ORDERS body: element 1: *"}},
      {"PositionsDecoded", "POSITIONS", R"([{"uid":"p1","quantity":10},{"uid":"p2","quantity":-1.5}])",
       msg::Positions{"A1", {position("p1", 10), position("p2", -1.5)}},
       {R"([ws] POSITIONS raw body: [{"quantity":10,"uid":"p1"},{"quantity":-1.5,"uid":"p2"}])"}},
      {"PositionsNumberElement", "POSITIONS", R"([{"uid":"p1"},5])",
       unhandled("POSITIONS", R"([{"uid":"p1"},5])"),
       {"[ws] POSITIONS raw body: *", "[ws] Failed to parse POSITIONS body: element 1: *"}},
      {"PositionsTextElement", "POSITIONS", R"(["p1"])", unhandled("POSITIONS", R"(["p1"])"),
       {"[ws] POSITIONS raw body: *", "[ws] Failed to parse POSITIONS body: element 0: *"}},
      {"PositionsDuplicateKey", "POSITIONS", R"([{"uid":"a","uid":"b"}])",
       unhandled("POSITIONS", R"([{"uid":"b"}])"),
       {"[ws] POSITIONS raw body: *", "[ws] Failed to parse POSITIONS body: duplicate key 'uid'"}},
      {"Instruments", "INSTRUMENTS", R"([{"symbol":"AAPL","precision":2}])",
       msg::Instruments{{instrument}}, {}},
      {"InstrumentsBadPrecision", "INSTRUMENTS", R"([{"symbol":"AAPL","precision":3000000000}])",
       unhandled("INSTRUMENTS", R"([{"symbol":"AAPL","precision":3000000000}])"),
       {"[ws] Failed to parse INSTRUMENTS body: element 0: *"}},
      {"InstrumentsNull", "INSTRUMENTS", "null", unhandled("INSTRUMENTS", "null"),
       {"[ws] Failed to parse INSTRUMENTS body: *"}},
  });
}

// The fill-in rules complete only what the platform left out.
TEST(OrderBodies, FillInRules) {
  // A separate row type, because these rows compare chosen fields of one order rather than a whole
  // message and its log lines.
  struct Case {
    const char* name;
    // A single JSON object; the loop adds the array brackets.
    const char* order;
    const char* account_id;
    Order expected;  // only the completed fields are compared
  };
  // Starts from a default Order, so a field that the row does not set is expected to stay
  // unfilled.
  auto order = [](auto&& fill) {
    Order o;
    fill(o);
    return o;
  };
  // Quantity -5 gives SELL and 0 gives BUY, but no quantity gives no side. The instrument is the
  // smallest key of the object, so AAA wins although ZZZ was sent first; an array or an empty
  // object gives none. Times are milliseconds cut to whole seconds: 1700000000999 becomes
  // 2023-11-14T22:13:20Z. lastFillTime wins over modifiedTime, and a createdTime of -1 gives an
  // empty text. A null envelope account keeps the account rule out of rows that test something
  // else.
  const Case cases[] = {
      {"NegativeQuantitySells", R"({"quantity":-5})", R"("A1")",
       order([](Order& o) { o.account = "A1"; o.side = "SELL"; })},
      {"ZeroQuantityBuys", R"({"quantity":0})", R"("A1")",
       order([](Order& o) { o.account = "A1"; o.side = "BUY"; })},
      {"NoQuantityNoSide", R"({})", R"("A1")", order([](Order& o) { o.account = "A1"; })},
      {"SentSideKept", R"({"quantity":-5,"side":"BUY"})", R"("A1")",
       order([](Order& o) { o.account = "A1"; o.side = "BUY"; })},
      {"OwnAccountKept", R"({"account":"B2"})", R"("A1")", order([](Order& o) { o.account = "B2"; })},
      {"NullEnvelopeAccountFillsNothing", R"({})", "null", Order{}},
      {"NumericEnvelopeAccount", R"({})", "12345", order([](Order& o) { o.account = "12345"; })},
      {"InstrumentFromSmallestKey", R"({"instruments":{"ZZZ":1,"AAA":2}})", "null",
       order([](Order& o) { o.instrument = "AAA"; })},
      {"EmptyInstrumentsObject", R"({"instruments":{}})", "null", Order{}},
      {"InstrumentsArray", R"({"instruments":["ZZZ"]})", "null", Order{}},
      {"SentInstrumentKept", R"({"instrument":"MSFT","instruments":{"AAA":1}})", "null",
       order([](Order& o) { o.instrument = "MSFT"; })},
      {"TifFromTimeInForce", R"({"timeInForce":"DAY"})", "null",
       order([](Order& o) { o.tif = "DAY"; })},
      {"SentTifKept", R"({"tif":"GTC","timeInForce":"DAY"})", "null",
       order([](Order& o) { o.tif = "GTC"; })},
      {"IssueTimeFromCreated", R"({"createdTime":1700000000999})", "null",
       order([](Order& o) { o.issueTime = "2023-11-14T22:13:20Z"; })},
      {"SentIssueTimeKept", R"({"createdTime":0,"issueTime":"x"})", "null",
       order([](Order& o) { o.issueTime = "x"; })},
      {"TransactionTimePrefersLastFill", R"({"modifiedTime":0,"lastFillTime":1700000000000})",
       "null", order([](Order& o) { o.transactionTime = "2023-11-14T22:13:20Z"; })},
      {"TransactionTimeFromModified", R"({"modifiedTime":1000})", "null",
       order([](Order& o) { o.transactionTime = "1970-01-01T00:00:01Z"; })},
      {"UnrepresentableTimeIsEmpty", R"({"createdTime":-1})", "null",
       order([](Order& o) { o.issueTime = ""; })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Log lines are not compared in this test, so capture is switched off.
    DebugCapture capture(/*enabled=*/false);
    auto message = test::decode_single(envelope("ORDERS", std::string("[") + c.order + "]",
                                                c.account_id));
    // The pointer is null if the body came back as another message kind, such as Unhandled.
    const auto* orders = std::get_if<msg::Orders>(&message);
    // ASSERT is needed here and on the size, because the code below dereferences the pointer and
    // calls front(). A failure ends the whole test, so later rows do not run.
    ASSERT_NE(orders, nullptr);
    ASSERT_EQ(orders->orders.size(), 1u);
    const Order& got = orders->orders.front();
    // Comparing field by field lets a row send quantity or createdTime without repeating them in
    // the expected order. All six fields are checked for every row, which also catches a rule that
    // fills in something it should not.
    EXPECT_EQ(got.account, c.expected.account);
    EXPECT_EQ(got.instrument, c.expected.instrument);
    EXPECT_EQ(got.side, c.expected.side);
    EXPECT_EQ(got.tif, c.expected.tif);
    EXPECT_EQ(got.issueTime, c.expected.issueTime);
    EXPECT_EQ(got.transactionTime, c.expected.transactionTime);
  }
}

}  // namespace
}  // namespace velk::dxtrade
