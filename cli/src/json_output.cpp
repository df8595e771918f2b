/*
 * Turns broker records and errors into ordered JSON documents and writes them as lines. A caller
 * takes document() for the start of its output, adds record forms under its own keys and passes
 * the result to print(). Doc keeps keys in the order they are assigned, so the order of the
 * statements is the order in the output. In the records built here an absent value becomes null
 * instead of a missing key, so a reader finds the same keys each time.
 */
#include "json_output.hpp"

#include <cmath>
#include <string>

namespace velk::cli::json {

namespace {

// Indexed by the numeric value of Error::kind(), so the order has to follow that enum and a new
// kind needs its name here in the same place.
constexpr std::string_view kErrorKindNames[] = {
    "ConfigError", "LoginFailed", "HttpError",        "WebSocketError",
    "JsonError",   "IoError",     "LiveAccountGuard", "OutcomeUnknown", "Refused",
};

// For optional strings, integers, flags and other types Doc can hold. Optional doubles go through
// number() instead, which also turns NaN and infinities into null.
template <class T>
Doc value_or_null(const std::optional<T>& value) {
  if (!value) return nullptr;
  return Doc(*value);
}

// An error document carries no "command" key; a reader tells it from a command's document by the
// "error" key.
Doc error_body(std::string_view kind, std::string_view message) {
  Doc doc = Doc::object();
  doc["schema"] = kSchema;
  // The JSON library reads a braced list of pairs that each start with a string as an object, so
  // this becomes {"kind": ..., "message": ...} and not an array.
  doc["error"] = {{"kind", kind}, {"message", message}};
  return doc;
}

}  // namespace

Doc document(std::string_view command) {
  Doc doc = Doc::object();
  doc["schema"] = kSchema;
  doc["command"] = command;
  return doc;
}

Doc error_document(const Error& error) {
  return error_body(kErrorKindNames[static_cast<std::size_t>(error.kind())], error.message());
}

Doc usage_error_document(std::string_view message) { return error_body("UsageError", message); }

// An indent of -1 gives the compact form, and line breaks inside strings are escaped, so the only
// raw newline is the one that ends the document. Non-ASCII text stays as UTF-8.
void print(std::ostream& out, const Doc& doc) {
  // Texts from the broker may hold invalid UTF-8; replace rather than fail the document.
  out << doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  out.flush();
}

// Zero is a value and stays 0; only an absent, NaN or infinite value gives null, since JSON has no
// form for the last two.
Doc number(const std::optional<double>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

Doc account_json(const Account& account) {
  Doc doc = Doc::object();
  doc["id"] = account.id;
  doc["account_code"] = value_or_null(account.account_code);
  doc["paper_money"] = value_or_null(account.paper_money);
  doc["cash_type"] = value_or_null(account.cash_type);
  doc["trade_asset_types"] = value_or_null(account.trade_asset_types);
  doc["currency"] = value_or_null(account.currency);
  return doc;
}

Doc metrics_json(const AccountMetrics& m) {
  Doc doc = Doc::object();
  doc["availableFunds"] = number(m.availableFunds);
  doc["openPl"] = number(m.openPl);
  doc["equity"] = number(m.equity);
  doc["initialMargin"] = number(m.initialMargin);
  doc["maintenanceMargin"] = number(m.maintenanceMargin);
  doc["netLiquidation"] = number(m.netLiquidation);
  doc["cashWithoutLoan"] = number(m.cashWithoutLoan);
  doc["stockBuyingPower"] = number(m.stockBuyingPower);
  doc["settledFunds"] = number(m.settledFunds);
  doc["dayClosedPl"] = number(m.dayClosedPl);
  doc["dayNetPl"] = number(m.dayNetPl);
  doc["dayOpenPl"] = number(m.dayOpenPl);
  return doc;
}

Doc position_json(const Position& p) {
  Doc doc = Doc::object();
  doc["uid"] = value_or_null(p.uid);
  doc["accountId"] = value_or_null(p.accountId);
  // The key is a nested object whose two members may each be null; without a position key the
  // whole member is null.
  if (p.positionKey) {
    doc["positionKey"] = {{"instrumentId", value_or_null(p.positionKey->instrumentId)},
                          {"positionCode", value_or_null(p.positionKey->positionCode)}};
  } else {
    doc["positionKey"] = nullptr;
  }
  doc["symbol"] = value_or_null(p.symbol);
  doc["quantity"] = number(p.quantity);
  doc["cost"] = number(p.cost);
  doc["costBasis"] = number(p.costBasis);
  doc["openCost"] = number(p.openCost);
  doc["marginRate"] = number(p.marginRate);
  doc["time"] = value_or_null(p.time);
  doc["modifiedTime"] = value_or_null(p.modifiedTime);
  doc["userLogin"] = value_or_null(p.userLogin);
  // Both branches are spelled as Doc because the conditional operator needs one common type.
  doc["takeProfit"] = p.takeProfit ? Doc(*p.takeProfit) : Doc(nullptr);
  doc["stopLoss"] = p.stopLoss ? Doc(*p.stopLoss) : Doc(nullptr);
  return doc;
}

Doc order_json(const Order& order) { return order_to_json(order); }

Doc instrument_json(const Instrument& i) {
  Doc doc = Doc::object();
  doc["id"] = value_or_null(i.id);
  doc["symbol"] = value_or_null(i.symbol);
  doc["description"] = value_or_null(i.description);
  doc["type"] = value_or_null(i.type);
  doc["subtype"] = value_or_null(i.subtype);
  doc["currency"] = value_or_null(i.currency);
  doc["currencyPrecision"] = value_or_null(i.currencyPrecision);
  doc["precision"] = value_or_null(i.precision);
  doc["pipsSize"] = number(i.pipsSize);
  doc["quantityIncrement"] = number(i.quantityIncrement);
  doc["quantityPrecision"] = value_or_null(i.quantityPrecision);
  doc["priceIncrement"] = number(i.priceIncrement);
  doc["lotSize"] = number(i.lotSize);
  doc["multiplier"] = number(i.multiplier);
  doc["open"] = value_or_null(i.open);
  doc["tradingHours"] = value_or_null(i.tradingHours);
  doc["additionalFields"] = value_or_null(i.additionalFields);
  return doc;
}

// The mark price is published as "last", and the time stays in epoch milliseconds, unlike the text
// output, which formats it.
Doc quote_json(const PriceQuote& q) {
  Doc doc = Doc::object();
  doc["symbol"] = q.symbol;
  doc["bid"] = number(q.bid);
  doc["ask"] = number(q.ask);
  doc["last"] = number(q.mark_price);
  doc["time"] = value_or_null(q.date);
  doc["delayed"] = q.delayed;
  return doc;
}

Doc short_locate_json(const ShortLocateRequest& r) {
  Doc doc = Doc::object();
  doc["id"] = r.id;
  doc["symbol"] = r.symbol;
  doc["destination"] = r.destination;
  doc["created_at"] = r.created_at;
  doc["requested_quantity"] = r.requested_quantity;
  doc["status"] = std::string(to_string(r.status));
  // "quote" stays null as long as the request carries no offer; the other keys are there either
  // way.
  if (r.quote) {
    doc["quote"] = {{"expires_at", r.quote->expires_at},
                    {"available_quantity", r.quote->available_quantity},
                    {"rate_per_share", number(r.quote->rate_per_share)},
                    {"total_cost", number(r.quote->total_cost)}};
  } else {
    doc["quote"] = nullptr;
  }
  return doc;
}

}  // namespace velk::cli::json
