// The four text reports, byte for byte, over small hand-built states.
#include "reports.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <string>

namespace velk::cli {
namespace {

using Printer = std::function<void(const AppState&, std::ostream&)>;

// Checks the text reports by running a printer over AppState values built in memory and comparing
// the complete output with a literal. Each case holds a name for failure messages, a callable that
// builds the state when the case runs, and the exact text expected; run_cases walks such a list
// against one printer. The wide order listing also takes a broker, which the Printer signature has
// no room for, so its test calls the function directly. Because whole strings are compared, a
// changed column width, space or newline in a printer fails here.
struct Case {
  const char* name;
  std::function<AppState()> state;
  std::string expected;
};

// Every case gets its own stream, so text from one cannot run into the next. EXPECT_EQ instead of
// ASSERT_EQ lets the later cases still run after a mismatch, and SCOPED_TRACE puts the case name
// into the failure message.
void run_cases(const Printer& print, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream out;
    print(c.state(), out);
    EXPECT_EQ(out.str(), c.expected);
  }
}

// The optional arguments stay optional in the record, so a case can tell "not given" from a value:
// an absent code prints as "?", and an absent paper flag prints as Live, the same as false.
Account account(std::string id, std::optional<std::string> code, std::optional<bool> paper) {
  Account a;
  a.id = std::move(id);
  a.account_code = std::move(code);
  a.paper_money = paper;
  return a;
}

TEST(Reports, Status) {
  const std::vector<Case> cases = {
      {"nothing known", [] { return AppState{}; },
       "=== Account Status ===\n"
       "\n"
       "Positions: 0\n"
       "Orders:    0\n"},
      {"account and full metrics",
       [] {
         AppState s;
         Account a = account("D123", "DEMO-1", true);
         a.currency = "USD";
         s.current_account = a;
         AccountMetrics m;
         m.equity = 100250.456;
         // The number keeps its sign and two decimals, -12.35, and is right-aligned with the
         // values above and below it.
         m.cashWithoutLoan = -12.345;
         // Zero is a value that is present, so its line is printed as 0.00. A metric left unset
         // has no line at all, as the equity-only case shows.
         m.availableFunds = 0.0;
         // This rounds to zero at two decimals but keeps its minus sign, so the report prints
         // -0.00.
         m.openPl = -0.004;
         // With two decimals this takes fifteen characters, more than the value column holds. The
         // line grows to the right and no digit is cut.
         m.initialMargin = 123456789012.5;
         s.metrics = m;
         // The report prints only how many positions and orders there are, so default-constructed
         // elements are enough.
         s.positions.resize(2);
         s.orders.resize(13);
         return s;
       },
       "=== Account Status ===\n"
       "Account:  D123 (DEMO-1)\n"
       "Type:     Paper\n"
       "Currency: USD\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:             100250.46\n"
       "Cash Balance:          -12.35\n"
       "Available Funds:         0.00\n"
       "Open P&L:               -0.00\n"
       "Initial Margin:  123456789012.50\n"
       "\n"
       "Positions: 2\n"
       "Orders:    13\n"},
      {"live account without code or currency, equity only",
       [] {
         AppState s;
         // An account without a currency loses the whole Currency line, while a missing code still
         // leaves a "?" in its place.
         s.current_account = account("L9", std::nullopt, std::nullopt);
         AccountMetrics m;
         m.equity = 1234.5;
         s.metrics = m;
         return s;
       },
       "=== Account Status ===\n"
       "Account:  L9 (?)\n"
       "Type:     Live\n"
       "\n"
       "--- Metrics ---\n"
       "Equity:               1234.50\n"
       "\n"
       "Positions: 0\n"
       "Orders:    0\n"},
      {"empty metrics record",
       [] {
         AppState s;
         // A record that is present but has no values still prints the Metrics heading. In the
         // first case, where the record itself is absent, the heading is missing too.
         s.metrics = AccountMetrics{};
         return s;
       },
       "=== Account Status ===\n"
       "\n"
       "--- Metrics ---\n"
       "\n"
       "Positions: 0\n"
       "Orders:    0\n"},
  };
  run_cases(print_status, cases);
}

TEST(Reports, Positions) {
  const std::vector<Case> cases = {
      {"none", [] { return AppState{}; }, "No open positions.\n"},
      {"symbol fallbacks, rounding, negatives and a long symbol",
       [] {
         AppState s;
         Position named;
         named.symbol = "AAPL";
         named.quantity = -100;
         named.cost = 15012.3456;
         named.costBasis = 150.1249;
         Position by_code;
         // Without a symbol the report falls back to the position code, the second value of the
         // key.
         by_code.positionKey = PositionKey{"inst-1", "POS-77"};
         // 2.25 is exact in binary, so one decimal is a true tie; it goes to the even digit and
         // prints 2.2, not 2.3.
         by_code.quantity = 2.25;
         Position bare;
         // The instrument id is not a fallback: with neither symbol nor code the row shows "?",
         // and its unset numbers show as zero.
         bare.positionKey = PositionKey{"inst-2", std::nullopt};
         Position wide;
         // A symbol wider than its column is printed whole and pushes the rest of its row to the
         // right.
         wide.symbol = "VERYLONGSYMBOL";
         wide.quantity = 1;
         wide.cost = 1;
         wide.costBasis = 1;
         s.positions = {named, by_code, bare, wide};
         return s;
       },
       "Symbol          Qty         Cost   Cost Basis\n"
       "----------------------------------------------\n"
       "AAPL         -100.0     15012.35       150.12\n"
       "POS-77          2.2         0.00         0.00\n"
       "?               0.0         0.00         0.00\n"
       "VERYLONGSYMBOL      1.0         1.00         1.00\n"},
  };
  run_cases(print_positions, cases);
}

TEST(Reports, Orders) {
  run_cases(print_orders,
            {
                {"none", [] { return AppState{}; }, "No pending orders.\n"},
                {"first leg only, missing values as 0 and ?",
                 [] {
                   AppState s;
                   Order two_legs;
                   two_legs.instrument = "MSFT";
                   two_legs.side = "BUY";
                   two_legs.type = "LIMIT";
                   two_legs.status = "WORKING";
                   // The order's own quantity and limit price are decoys. The row must show 10.0
                   // and 412.56 from the first leg, so a 999 in the output means the wrong source
                   // was read.
                   two_legs.quantity = 999;
                   two_legs.limitPrice = 999;
                   OrderLeg first;
                   first.quantity = 10;
                   first.price = 412.555;
                   OrderLeg second;
                   second.quantity = 5;
                   second.price = 1;
                   two_legs.legs = std::vector<OrderLeg>{first, second};
                   // Without legs the report does not turn to the order's own numbers: 7 and 200
                   // are set here, yet the row shows 0.0 and 0.00.
                   Order no_legs;
                   no_legs.instrument = "TSLA";
                   no_legs.side = "SELL";
                   no_legs.type = "MARKET";
                   no_legs.status = "PLACED";
                   no_legs.quantity = 7;
                   no_legs.limitPrice = 200;
                   Order leg_without_price;
                   leg_without_price.legs = std::vector<OrderLeg>{OrderLeg{}};
                   leg_without_price.legs->front().quantity = 3;
                   Order long_instrument;
                   long_instrument.instrument = "BRK.B-LONGNAME";
                   long_instrument.side = "BUY";
                   long_instrument.type = "STOP_LIMIT";
                   long_instrument.status = "PENDING_NEW";
                   // A list that is present but empty must give the same zeros as an absent one;
                   // taking the front of an empty vector would be undefined behavior.
                   long_instrument.legs = std::vector<OrderLeg>{};
                   s.orders = {two_legs, no_legs, leg_without_price, long_instrument};
                   return s;
                 },
                 "Symbol       Side     Type      Qty      Price     Status\n"
                 "----------------------------------------------------------\n"
                 "MSFT          BUY    LIMIT     10.0     412.56    WORKING\n"
                 "TSLA         SELL   MARKET      0.0       0.00     PLACED\n"
                 "?               ?        ?      3.0       0.00          ?\n"
                 "BRK.B-LONGNAME    BUY STOP_LIMIT      0.0       0.00 PENDING_NEW\n"},
            });
}

// The wide listing never shows a number the broker did not give as 0: a market order has no
// limit price, and a remaining quantity not told yet is unknown.
TEST(Reports, OrdersLongShowsAMissingNumberAsADash) {
  AppState s;
  Order limit;
  limit.orderId = "7";
  limit.instrument = "AAPL";
  limit.side = "BUY";
  limit.type = "LIMIT";
  // The TIF column has two sources: this order fills timeInForce and the market order below fills
  // tif, and both must show up.
  limit.timeInForce = "GTC";
  limit.status = "WORKING";
  limit.quantity = 10;
  limit.filledQuantity = 4;
  limit.remainingQuantity = 6;
  limit.limitPrice = 140;
  Order market;
  market.orderId = "8";
  market.instrument = "MSFT";
  market.side = "SELL";
  market.type = "MARKET";
  market.tif = "DAY";
  market.status = "PENDING";
  // The market order has no quantity of its own, so its 5.00 comes from the first leg. Nothing
  // supplies filled, remaining or price, which gives the three dashes.
  market.legs = std::vector<OrderLeg>{OrderLeg{}};
  market.legs->front().quantity = 5;
  s.orders = {limit, market};
  std::ostringstream out;
  print_orders_long(s, BrokerType::Ibkr, out);
  EXPECT_EQ(
      out.str(),
      "ID             Symbol      Side     Type  TIF        Qty     Filled  Remaining      "
      "Price     Status\n" +
          std::string(108, '-') +
          "\n"
          "7              AAPL         BUY    LIMIT  GTC      10.00       4.00       6.00     "
          "140.00    WORKING\n"
          "8              MSFT        SELL   MARKET  DAY       5.00          -          -     "
          "     -    PENDING\n");
}

TEST(Reports, Accounts) {
  run_cases(print_accounts,
            {
                {"none", [] { return AppState{}; }, "=== Accounts ===\n"},
                {"asset types, code fallback and the current marker",
                 [] {
                   AppState s;
                   Account a = account("A1", "CODE-1", true);
                   a.trade_asset_types = std::vector<std::string>{"STOCK", "OPTION"};
                   Account b = account("B2", std::nullopt, false);
                   // An empty list prints nothing between its separators, which is why the
                   // expected line has two spaces before the marker.
                   b.trade_asset_types = std::vector<std::string>{};
                   Account c = account("C3", "C", std::nullopt);
                   c.trade_asset_types = std::vector<std::string>{"FX"};
                   s.accounts = {a, b, c};
                   s.current_account = b;
                   return s;
                 },
                 "=== Accounts ===\n"
                 "  A1 (CODE-1) - Paper STOCK, OPTION\n"
                 "  B2 (?) - Live  *\n"
                 "  C3 (C) - Live FX\n"},
                {"no current account marks nothing",
                 [] {
                   AppState s;
                   // An empty id with no current account must stay unmarked; treating the absent
                   // current id as an empty string would match it and print a star.
                   s.accounts = {account("", std::nullopt, true)};
                   return s;
                 },
                 "=== Accounts ===\n"
                 "   (?) - Paper \n"},
            });
}

}  // namespace
}  // namespace velk::cli
