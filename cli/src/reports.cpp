/*
 * Lays out a state snapshot as plain text tables on the stream it is given. The printers only read
 * the state and keep nothing between calls, so they can run in any order. The positions and orders
 * tables give way to a single sentence when their list is empty. Missing text shows as "?", but a
 * missing number depends on the report: the short tables print 0, the wide one prints "-", and the
 * status report leaves the metric's line out.
 */
#include "reports.hpp"

#include "order_ids.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace velk::cli {

namespace {

// The view points into the optional it was given, so it is good only while that state object
// lives; do not pass it a temporary and keep the result.
std::string_view or_unknown(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view("?");
}

// An account that does not say whether it is paper counts as live, the more careful reading.
std::string_view account_type(const Account& account) {
  return account.paper_money.value_or(false) ? "Paper" : "Live";
}

// The newline is a write of its own. Through the escaping stream that ends the line, while a
// newline inside `text` is shown escaped.
void line(std::ostream& out, std::string_view text) { out << text << '\n'; }

// Returns a copy, unlike or_unknown, so it also suits temporaries such as the result of
// order_reference.
std::string text_or(const std::optional<std::string>& value) { return value ? *value : "?"; }

// The order's own value wins even when it is 0; the first leg is asked only when the order has
// none, and later legs are not read. With no own quantity and a first leg of 5 the result is 5;
// with an own filled quantity of 0 and a leg at 3 it stays 0.
std::optional<double> leg_or(const Order& order, std::optional<double> own,
                             std::optional<double> OrderLeg::*field) {
  if (own) return own;
  if (order.legs && !order.legs->empty()) return (*order.legs)[0].*field;
  return std::nullopt;
}

// A number of the wide listing; one the broker did not give (no limit price, a remaining
// quantity not known yet) is "-", never a 0 that could be taken for a value.
std::string number_or_dash(std::optional<double> value) {
  // Both forms fill 10 columns, which is why the row format in print_orders_long has a bare {} for
  // these four: 12.5 becomes five spaces and "12.50".
  return value ? fmt::format("{:>10.2f}", *value) : fmt::format("{:>10}", "-");
}

}  // namespace

void print_orders_long(const AppState& state, BrokerType broker, std::ostream& out) {
  if (state.orders.empty()) {
    out << "No pending orders.\n";
    return;
  }
  out << fmt::format("{:<14} {:<10} {:>5} {:>8} {:>4} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "ID",
                     "Symbol", "Side", "Type", "TIF", "Qty", "Filled", "Remaining", "Price",
                     "Status");
  out << std::string(108, '-') << '\n';
  for (const Order& order : state.orders) {
    // The time in force can come in either of two fields; timeInForce is preferred.
    const std::optional<std::string> tif = order.timeInForce ? order.timeInForce : order.tif;
    // Widths are minimums: a longer id or symbol is not cut but pushes the rest of its row to the
    // right.
    out << fmt::format(
        "{:<14} {:<10} {:>5} {:>8} {:>4} {} {} {} {} {:>10}\n",
        text_or(order_reference(order, broker)), text_or(order.instrument), text_or(order.side),
        text_or(order.type), text_or(tif),
        number_or_dash(leg_or(order, order.quantity, &OrderLeg::quantity)),
        number_or_dash(leg_or(order, order.filledQuantity, &OrderLeg::filledQuantity)),
        number_or_dash(leg_or(order, order.remainingQuantity, &OrderLeg::remainingQuantity)),
        number_or_dash(leg_or(order, order.limitPrice, &OrderLeg::price)), text_or(order.status));
  }
}

// The account and metrics blocks are skipped when the state lacks them; the two counts are printed
// regardless.
void print_status(const AppState& state, std::ostream& out) {
  line(out, "=== Account Status ===");
  if (const auto& account = state.current_account) {
    line(out, fmt::format("Account:  {} ({})", account->id, or_unknown(account->account_code)));
    line(out, fmt::format("Type:     {}", account_type(*account)));
    if (account->currency) line(out, fmt::format("Currency: {}", *account->currency));
  }
  if (const auto& m = state.metrics) {
    line(out, "");
    line(out, "--- Metrics ---");
    // The pairs hold references into state.metrics, so no value is copied. The labels are padded
    // to the same 17 characters, which keeps the numbers in one column.
    const std::pair<std::string_view, const std::optional<double>&> rows[] = {
        {"Equity:          ", m->equity},         {"Cash Balance:    ", m->cashWithoutLoan},
        {"Available Funds: ", m->availableFunds}, {"Open P&L:        ", m->openPl},
        {"Initial Margin:  ", m->initialMargin},
    };
    for (const auto& [label, value] : rows) {
      // A metric that was not given loses its line, while one that is really 0 prints as 0.00.
      if (value) line(out, fmt::format("{}{:>12.2f}", label, *value));
    }
  }
  line(out, "");
  line(out, fmt::format("Positions: {}", state.positions.size()));
  line(out, fmt::format("Orders:    {}", state.orders.size()));
}

void print_positions(const AppState& state, std::ostream& out) {
  if (state.positions.empty()) {
    line(out, "No open positions.");
    return;
  }
  line(out, fmt::format("{:<10} {:>8} {:>12} {:>12}", "Symbol", "Qty", "Cost", "Cost Basis"));
  line(out, std::string(46, '-'));
  for (const Position& p : state.positions) {
    // Falls back from the symbol to the code in the position key, then to "?". The view points
    // into `p`, which outlives the row.
    std::string_view symbol = "?";
    if (p.symbol) {
      symbol = *p.symbol;
    } else if (p.positionKey && p.positionKey->positionCode) {
      symbol = *p.positionKey->positionCode;
    }
    line(out, fmt::format("{:<10} {:>8.1f} {:>12.2f} {:>12.2f}", symbol, p.quantity.value_or(0.0),
                          p.cost.value_or(0.0), p.costBasis.value_or(0.0)));
  }
}

void print_orders(const AppState& state, std::ostream& out) {
  if (state.orders.empty()) {
    line(out, "No pending orders.");
    return;
  }
  line(out, fmt::format("{:<10} {:>6} {:>8} {:>8} {:>10} {:>10}", "Symbol", "Side", "Type", "Qty",
                        "Price", "Status"));
  line(out, std::string(58, '-'));
  for (const Order& o : state.orders) {
    // The first leg carries what the platform shows; the order's own quantity and limit
    // price are not used here.
    const OrderLeg* leg = o.legs && !o.legs->empty() ? &o.legs->front() : nullptr;
    // An order without legs, or whose first leg has no quantity or price, shows 0.0 and 0.00;
    // print_orders_long tells such gaps apart.
    const double quantity = leg != nullptr ? leg->quantity.value_or(0.0) : 0.0;
    const double price = leg != nullptr ? leg->price.value_or(0.0) : 0.0;
    line(out, fmt::format("{:<10} {:>6} {:>8} {:>8.1f} {:>10.2f} {:>10}", or_unknown(o.instrument),
                          or_unknown(o.side), or_unknown(o.type), quantity, price,
                          or_unknown(o.status)));
  }
}

void print_accounts(const AppState& state, std::ostream& out) {
  line(out, "=== Accounts ===");
  const std::optional<std::string> current = state.current_account_id();
  for (const Account& a : state.accounts) {
    // Several asset types are joined as "STOCK, OPTION"; an account without a list leaves the
    // place empty.
    const std::string assets =
        a.trade_asset_types ? fmt::format("{}", fmt::join(*a.trade_asset_types, ", ")) : "";
    // The current account is marked with " *" at the end of its line; with none current no line
    // has the mark.
    const bool is_current = current && *current == a.id;
    line(out, fmt::format("  {} ({}) - {} {}{}", a.id, or_unknown(a.account_code), account_type(a),
                          assets, is_current ? " *" : ""));
  }
}

}  // namespace velk::cli
