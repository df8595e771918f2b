// Pure mapping from TWS records onto the broker-neutral records, plus the small parsers the
// IBKR connector needs. No I/O, no locks, no failures: every input maps to some value.
#pragma once

#include <velk/events.hpp>
#include <velk/tws/client.hpp>
#include <velk/tws/messages.hpp>
#include <velk/types.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ibkr {

// A managed account code as an Account; paper accounts are the codes starting with "DU".
Account account_from_ibkr(std::string_view code);

// TWS status words onto ours; unknown words come back in Unicode upper case.
std::string normalize_order_status(std::string_view status);

// An open order (with the latest status record for its id, when one is known) as an Order.
// The order carries one leg (symbol, total quantity, limit price) because the reports read
// quantity and price from the first leg. TWS's 0 limit price on an order type without one
// (MKT, STP, TRAIL, ...) is no limit price.
Order order_from_ibkr(const tws::OpenOrder& open, const tws::OrderStatus* status);

// A TWS position row as a Position (no filtering; the loader decides which rows count).
Position position_from_ibkr(const tws::PositionRow& row);

// "Stock", "Option", ... for TWS security type codes; Other("XYZ") for unknown ones.
std::string security_type_name(std::string_view code);

SymbolSuggest symbol_from_ibkr(const tws::ContractDescription& description);

// The instrument described by one contract-details record.
Instrument instrument_from_ibkr(const tws::ContractDetails& details);

// A whole text as a decimal floating-point number (optional sign, digits, point, exponent,
// inf and nan); anything else, surrounding blanks included, gives nothing.
std::optional<double> parse_decimal(std::string_view text);

// A signed 32-bit decimal: optional '+' or '-', then ASCII digits only; nothing on overflow.
std::optional<std::int32_t> parse_order_id(std::string_view text);

// The account-summary tags requested, comma-joined, in TWS's expected order.
std::string_view summary_tags();

// Summary tag values (last row per tag wins) as metrics; absent when no tag was collected.
std::optional<AccountMetrics> metrics_from_summary(const std::map<std::string, double>& tags);

// Metrics for one P&L update: balances from the summary (when there is one), P&L fields from
// the update. Realized P&L reads as 0 when the update has none.
AccountMetrics metrics_from_pnl(const std::optional<AccountMetrics>& summary, const tws::Pnl& pnl);

// Folds one market-data item into `quote`: bid, ask and last prices of the live and the
// delayed feed (a delayed one also marks the quote delayed), and the last trade time
// (seconds, kept in milliseconds). Sizes, request parameters, notices and the "no price"
// marker (a price of zero or less) change nothing. True when a field was set.
bool apply_market_data(PriceQuote& quote, const tws::MarketDataItem& item);

// Whether a TWS error notice for an order id refuses that order: every code but the
// informational ones (warnings such as 399, the 2100-2199 notices, 202 "Order Canceled") and
// the refusals of a cancel (10147, 10148, 161), which leave the order as it was.
bool refuses_order(int code);

// The order stream's memory: the latest status and open-order record per order id. Each
// update yields the single-order event to send, if any. Not thread-safe; one owner.
class OrderStreamTables {
 public:
  // A notice that refuses an order yields it with status REJECTED: with its known fields, or,
  // for an order with no record yet, its id and `placed_symbol` (the symbol it was placed
  // for, when this session placed it). Notices about other ids yield nothing.
  std::optional<event::Orders> apply(const tws::OrderUpdate& update, const std::string& account_id,
                                     const std::optional<std::string>& placed_symbol = {});

 private:
  std::map<std::int32_t, tws::OrderStatus> statuses_;
  std::map<std::int32_t, tws::OpenOrder> open_orders_;
};

}  // namespace velk::ibkr
