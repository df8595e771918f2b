// Broker-neutral trading records. Six of them (Order, OrderLeg, Position, PositionKey,
// Instrument, AccountMetrics) decode from the DXtrade platform's JSON keys; the rest are
// filled field by field by the connectors. Every record is a plain value.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <velk/result.hpp>

namespace velk {

// Objects are std::map-backed, so keys come out bytewise sorted; later decoders rely on it.
using Json = nlohmann::json;

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;
  std::optional<double> legRatio;
  std::optional<double> quantity;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<double> averagePrice;

  bool operator==(const OrderLeg&) const = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;
  std::optional<double> quantity;
  std::optional<double> limitPrice;
  std::optional<double> averagePrice;
  std::optional<double> filledQuantity;
  std::optional<double> remainingQuantity;
  std::optional<std::string> timeInForce;
  std::optional<Json> instruments;
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  bool operator==(const Order&) const = default;
};

struct PositionKey {
  std::optional<std::string> instrumentId;
  std::optional<std::string> positionCode;

  bool operator==(const PositionKey&) const = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<Json> takeProfit;
  std::optional<Json> stopLoss;
  std::optional<std::string> symbol;

  bool operator==(const Position&) const = default;
};

struct Instrument {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  std::optional<std::map<std::string, std::string>> additionalFields;

  bool operator==(const Instrument&) const = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  bool operator==(const AccountMetrics&) const = default;
};

struct Account {
  std::string id;
  std::optional<std::string> account_code;
  std::optional<bool> paper_money;
  std::optional<std::string> cash_type;
  std::optional<std::vector<std::string>> trade_asset_types;
  std::optional<std::string> currency;

  bool operator==(const Account&) const = default;
};

struct PriceQuote {
  std::string symbol;
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> mark_price;
  std::optional<std::int64_t> date;
  // The prices come from a delayed feed (IBKR without a market-data subscription): minutes
  // behind the market, so shown as such and never used to price an order unasked.
  bool delayed = false;

  bool operator==(const PriceQuote&) const = default;
};

struct SymbolSuggest {
  std::optional<std::string> id;
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> security_type;

  bool operator==(const SymbolSuggest&) const = default;
};

// Order and names are part of the interface (the names are the diagnostic text form).
enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

std::string_view to_string(ShortLocateStatus status);

struct ShortLocateQuote {
  std::string expires_at;
  std::int64_t available_quantity = 0;
  double rate_per_share = 0.0;
  double total_cost = 0.0;

  bool operator==(const ShortLocateQuote&) const = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string created_at;
  std::optional<ShortLocateQuote> quote;
  std::int64_t requested_quantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;

  bool operator==(const ShortLocateRequest&) const = default;
};

// --- Decoding helpers -------------------------------------------------------------------

// A text field the platform sends as a string or a number. `value` is null when the key is
// missing. Numbers render as the JSON writer prints them, other values as compact JSON.
std::optional<std::string> string_or_number(const Json& value);

// A number field the platform may fill with "NaN" or other non-numbers: those read as absent.
std::optional<double> nan_as_none(const Json& value);

// UTC "%Y-%m-%dT%H:%M:%SZ"; milliseconds are dropped; unrepresentable input gives "".
std::string epoch_ms_to_iso(std::int64_t millis);

// What parse_json does with an object that has a key given twice.
enum class DuplicateKeys {
  Reject,   // the whole parse fails
  Discard,  // that object becomes a discarded value (Json::is_discarded()); the record
            // decoders below fail on it, so only the record holding it is lost
};

// Parses one JSON text strictly: the whole text must be one value (whitespace around it is
// allowed). Fails with a JsonError carrying the reader's message; never throws.
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::Reject);

// --- Record decoding and encoding -------------------------------------------------------
// Each decoder takes a JSON object; a wrong JSON type, an int32 out of range, a non-string
// in additionalFields or a discarded value (see DuplicateKeys) that the record would read or
// keep fails the whole record with a JsonError. Unknown keys are ignored; null is absent.

Result<Order> order_from_json(const Json& value);
Result<OrderLeg> order_leg_from_json(const Json& value);
Result<Position> position_from_json(const Json& value);
Result<PositionKey> position_key_from_json(const Json& value);
Result<Instrument> instrument_from_json(const Json& value);
Result<AccountMetrics> account_metrics_from_json(const Json& value);

// The order's 23-key JSON form (key order fixed, absent values as null). Returned as
// ordered_json because the key order is not alphabetical.
nlohmann::ordered_json order_to_json(const Order& order);

}  // namespace velk
