// Decoding of the trading records from the platform's JSON, the Order encoding, and the
// strict JSON reader. Decoders build into a local record and hand it out only when every
// field read cleanly, so a caller never sees a half-filled record.
#include <velk/types.hpp>

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace velk {

std::string_view to_string(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  // Reached only for a value outside the cases above.
  return "Pending";
}

namespace {

// Compact text of any value. The replace handler keeps dump() from throwing on invalid
// UTF-8 in values that were built in code rather than parsed.
std::string compact(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// True when `value` is or holds a discarded value. Iterative: input nesting is unbounded.
bool holds_discarded(const Json& value) {
  if (value.is_discarded()) return true;
  if (!value.is_structured()) return false;
  // Holds pointers into `value`, not copies, so the tree must stay unchanged during the walk.
  std::vector<const Json*> todo{&value};
  while (!todo.empty()) {
    const Json* v = todo.back();
    todo.pop_back();
    if (v->is_discarded()) return true;
    if (v->is_object()) {
      for (const auto& [key, child] : v->items()) todo.push_back(&child);
    } else if (v->is_array()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return false;
}

// Builds the DOM through nlohmann's public SAX interface so that duplicate keys can be seen:
// the default DOM keeps the last value silently. A key already present in the object under
// construction is a duplicate, so no separate key sets are needed.
class DomBuilder final : public nlohmann::json_sax<Json> {
 public:
  // Keeps a reference to `root`, which must outlive the builder.
  DomBuilder(Json& root, DuplicateKeys duplicates) : root_(root), duplicates_(duplicates) {}

  // put() returns the address of the stored value, never null, so the scalar callbacks report
  // success; returning false would stop the parse.
  bool null() override { return put(nullptr) != nullptr; }
  bool boolean(bool v) override { return put(v) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(v) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(v) != nullptr; }
  bool number_float(number_float_t v, const string_t& /*text*/) override {
    return put(v) != nullptr;
  }
  bool string(string_t& v) override { return put(std::move(v)) != nullptr; }
  bool binary(binary_t& v) override { return put(Json::binary(std::move(v))) != nullptr; }

  bool start_object(std::size_t /*size*/) override {
    // put() runs before the push, while the parent is still on top of open_, so the new container
    // lands in its parent and only then becomes the current one.
    open_.push_back({put(Json::value_t::object), false});
    return true;
  }
  bool key(string_t& name) override {
    Open& top = open_.back();
    auto* members = top.value->get_ptr<Json::object_t*>();
    if (members == nullptr) return false;  // keys only come inside objects
    // Inserts a null placeholder that the next value overwrites. For a repeated key nothing is
    // inserted and `it` points at the earlier member, whose key the error message uses.
    auto [it, inserted] = members->try_emplace(std::move(name));
    if (!inserted) {
      if (duplicates_ == DuplicateKeys::Reject) {
        error_ = fmt::format("duplicate key '{}'", it->first);
        return false;
      }
      // Parsing goes on so the rest of the text is still checked; the object is thrown away when
      // it closes.
      top.had_duplicate = true;
    }
    slot_ = &it->second;
    return true;
  }
  bool end_object() override {
    const Open done = open_.back();
    open_.pop_back();
    // Replaces the object in place, so its parent keeps a discarded marker:
    // {"x":{"a":1,"a":2},"y":3} ends with x discarded and y still 3.
    if (done.had_duplicate) *done.value = Json(Json::value_t::discarded);
    return true;
  }
  bool start_array(std::size_t /*size*/) override {
    open_.push_back({put(Json::value_t::array), false});
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& ex) override {
    // Returning false makes sax_parse() return false, and parse_json() then reports this text.
    error_ = ex.what();
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  struct Open {
    // Points into the parent container. An array can move its elements when it grows, but it grows
    // only while it is on top of open_, when no pointer to one of its elements is left on the
    // stack.
    Json* value;
    bool had_duplicate;
  };

  // Places a finished scalar or a new container where the parser is; returns its address.
  template <class V>
  Json* put(V&& v) {
    // Nothing is open, so this is the outermost value of the document.
    if (open_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    // get_ptr() gives null when the open container is an object; the value then goes to the slot
    // that key() prepared.
    if (auto* elements = open_.back().value->get_ptr<Json::array_t*>()) {
      elements->emplace_back(std::forward<V>(v));
      return &elements->back();
    }
    *slot_ = Json(std::forward<V>(v));
    // After a nested object closes, slot_ still points at an inner member. That does no harm,
    // because the parser calls key() before the next value in an object.
    return slot_;
  }

  Json& root_;
  DuplicateKeys duplicates_;
  std::vector<Open> open_;
  Json* slot_ = nullptr;  // member value the next key's value goes into
  std::string error_;
};

// Reads the fields of one record from a JSON object. The first failure sticks; later reads
// do nothing, and finish() then returns that error instead of the record.
class FieldReader {
 public:
  // Stores a pointer to `value` and a view of `record`, so both must outlive the reader. On
  // failure object_ stays null, and find() checks ok() before using it.
  FieldReader(const Json& value, std::string_view record) : record_(record) {
    // Tested first because a discarded value is not an object either and would otherwise be
    // reported as a wrong type.
    if (value.is_discarded()) {
      fail(fmt::format("{}: object has a duplicate key", record_));
    } else if (!value.is_object()) {
      fail(fmt::format("{}: type must be object, but is {}", record_, value.type_name()));
    } else {
      object_ = &value;
    }
  }

  // A missing or null member leaves `out` as it was; a member of another type fails the record.
  // The other strict readers follow the same rule.
  void text(const char* key, std::optional<std::string>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_string()) return wrong_type(key, "string", *v);
      out = v->get<std::string>();
    }
  }

  // The number 12345 and the string "12345" both give 12345 as text. Other types are accepted too
  // and kept as compact JSON, so true becomes "true".
  void text_or_number(const char* key, std::optional<std::string>& out) {
    if (const Json* v = find(key); v && kept_whole(key, *v)) out = string_or_number(*v);
  }

  // Unlike number(), a non-numeric value such as the string "NaN" empties `out` instead of failing
  // the record.
  void lenient_number(const char* key, std::optional<double>& out) {
    if (const Json* v = find(key); v && kept_whole(key, *v)) out = nan_as_none(*v);
  }

  void number(const char* key, std::optional<double>& out) {
    if (const Json* v = find(key)) {
      // Accepts integers as well as fractions; both are read as double.
      if (!v->is_number()) return wrong_type(key, "number", *v);
      out = v->get<double>();
    }
  }

  void integer(const char* key, std::optional<std::int64_t>& out) {
    if (const Json* v = find(key)) {
      // True for signed and unsigned integers alike, but not for 1.0, which the parser stores as a
      // float.
      if (!v->is_number_integer()) return wrong_type(key, "integer", *v);
      // The parser stores non-negative integers as unsigned, so 9223372036854775808 gets this far
      // and would turn negative in the signed read below.
      if (v->is_number_unsigned() &&
          v->get<std::uint64_t>() > std::uint64_t{std::numeric_limits<std::int64_t>::max()}) {
        return out_of_range(key, *v, "i64");
      }
      out = v->get<std::int64_t>();
    }
  }

  void int32(const char* key, std::optional<std::int32_t>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_number_integer()) return wrong_type(key, "integer", *v);
      constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
      constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
      // Unsigned values are compared as unsigned: 18446744073709551615 read as signed would be -1
      // and pass the range test.
      if (v->is_number_unsigned() ? v->get<std::uint64_t>() > std::uint64_t{kMax}
                                  : (v->get<std::int64_t>() < kMin ||
                                     v->get<std::int64_t>() > kMax)) {
        return out_of_range(key, *v, "i32");
      }
      out = static_cast<std::int32_t>(v->get<std::int64_t>());
    }
  }

  void boolean(const char* key, std::optional<bool>& out) {
    if (const Json* v = find(key)) {
      if (!v->is_boolean()) return wrong_type(key, "boolean", *v);
      out = v->get<bool>();
    }
  }

  void raw(const char* key, std::optional<Json>& out) {
    // Copies the value unchanged, whatever its type, once no discarded object is found inside it.
    if (const Json* v = find(key); v && kept_whole(key, *v)) out = *v;
  }

  void text_map(const char* key, std::optional<std::map<std::string, std::string>>& out) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_object()) return wrong_type(key, "object", *v);
    // Filled locally so that `out` stays untouched when a later entry fails.
    std::map<std::string, std::string> map;
    for (const auto& [name, entry] : v->items()) {
      // Stricter than a field read: a null entry fails here, while a null field counts as missing.
      if (!entry.is_string()) {
        return fail(fmt::format("{}.{}: value of '{}' must be string, but is {}", record_, key,
                                name, entry.type_name()));
      }
      // The hint suits members that come in key order, where each name belongs at the end; a wrong
      // hint would cost time, not correctness.
      map.emplace_hint(map.end(), name, entry.get<std::string>());
    }
    out = std::move(map);
  }

  // The nested decoder's error is passed on as it is, so the message begins with the inner record,
  // such as "PositionKey.positionCode", not with the outer field.
  template <class T, class Decode>
  void record(const char* key, std::optional<T>& out, Decode decode) {
    if (const Json* v = find(key)) take(decode(*v), out);
  }

  // One bad element fails the whole list, and null is a bad element for a decoder built on this
  // reader. An empty array gives an empty vector, which stays distinct from a missing field.
  template <class T, class Decode>
  void list(const char* key, std::optional<std::vector<T>>& out, Decode decode) {
    const Json* v = find(key);
    if (!v) return;
    if (!v->is_array()) return wrong_type(key, "array", *v);
    std::vector<T> items;
    items.reserve(v->size());
    for (const Json& element : *v) {
      std::optional<T> item;
      take(decode(element), item);
      // Past this check `item` holds a value, because take() sets either the item or the error.
      if (!ok()) return;
      items.push_back(std::move(*item));
    }
    out = std::move(items);
  }

  bool ok() const { return !error_.has_value(); }

  // Call it last and once: it moves the error or the record out.
  template <class T>
  Result<T> finish(T&& record) {
    if (error_) return std::move(*error_);
    return std::forward<T>(record);
  }

 private:
  // The member for `key`, or nullptr when it is missing, null, or a read already failed.
  const Json* find(const char* key) {
    // This test makes the first failure stick, since each field read starts here and stops on
    // nullptr. It also guards object_, which is null after a failed construction.
    if (!ok()) return nullptr;
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    // Checked per requested field, so a repeated key inside a member that no decoder reads does
    // not fail the record.
    if (it->is_discarded()) {
      fail(fmt::format("{}.{}: object has a duplicate key", record_, key));
      return nullptr;
    }
    return &*it;
  }

  // Values that are kept or rendered as a whole must not hide a discarded object.
  bool kept_whole(const char* key, const Json& v) {
    // find() tests only the value itself; this looks through everything nested in it.
    if (!holds_discarded(v)) return true;
    fail(fmt::format("{}.{}: object has a duplicate key", record_, key));
    return false;
  }

  // Turns a nested result into either a filled `out` or this reader's own error.
  template <class T>
  void take(Result<T>&& decoded, std::optional<T>& out) {
    if (decoded) {
      out = std::move(decoded).value();
    } else {
      error_ = std::move(decoded).error();
    }
  }

  void wrong_type(const char* key, std::string_view expected, const Json& v) {
    // type_name() says "number" for integers and fractions alike, so 1.5 in an integer field would
    // read as "must be integer, but is number" without this.
    fail(fmt::format("{}.{}: type must be {}, but is {}", record_, key, expected,
                     v.is_number_float() ? "fractional number" : v.type_name()));
  }
  void out_of_range(const char* key, const Json& v, std::string_view target) {
    fail(fmt::format("{}.{}: number {} out of range for {}", record_, key, compact(v), target));
  }
  // Overwrites an earlier error, so callers must stop after the first failure.
  void fail(std::string message) { error_ = Error::json(std::move(message)); }

  std::string_view record_;
  const Json* object_ = nullptr;
  std::optional<Error> error_;
};

// nan_as_none's encoding side: finite numbers as numbers, everything else as null.
nlohmann::ordered_json finite_or_null(const std::optional<double>& v) {
  // JSON has no NaN or infinity. Storing null also keeps two encodings of the same order equal, as
  // NaN never equals itself.
  if (v && std::isfinite(*v)) return *v;
  return nullptr;
}

template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& v) {
  if (v) return *v;
  return nullptr;
}

// ordered_json keeps insertion order, so the order of these lines is the order of the output.
// Unset fields are written as null rather than left out.
nlohmann::ordered_json order_leg_to_json(const OrderLeg& leg) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["instrument"] = value_or_null(leg.instrument);
  out["positionEffect"] = value_or_null(leg.positionEffect);
  out["price"] = finite_or_null(leg.price);
  out["legRatio"] = finite_or_null(leg.legRatio);
  out["quantity"] = finite_or_null(leg.quantity);
  out["filledQuantity"] = finite_or_null(leg.filledQuantity);
  out["remainingQuantity"] = finite_or_null(leg.remainingQuantity);
  out["averagePrice"] = finite_or_null(leg.averagePrice);
  return out;
}

}  // namespace

// A string is returned without quotes; anything else but null becomes its compact JSON text, so
// the parsed number 1.50 comes back as "1.5".
std::optional<std::string> string_or_number(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return compact(value);
}

// Gives no value for strings, booleans, null and containers; it reports no error, so callers
// cannot tell these from a missing number.
std::optional<double> nan_as_none(const Json& value) {
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

// Returns an empty string when there is no time to print. Milliseconds are cut off: 1500 gives
// 1970-01-01T00:00:01Z. -2000 is a whole second and prints, while -1500 leaves -500 and does not.
std::string epoch_ms_to_iso(std::int64_t millis) {
  // A negative remainder means a pre-1970 time that is not a whole second: no valid instant.
  if (millis % 1000 < 0) return {};
  const std::int64_t seconds = millis / 1000;
  // The calendar covers the years -32767 to 32767; beyond them there is nothing to print.
  static const std::int64_t kFirst =
      date::sys_seconds{date::sys_days{date::year::min() / date::January / 1}}
          .time_since_epoch()
          .count();
  // 86399 is 24 * 3600 - 1, which moves from midnight to the last second of the final day.
  static const std::int64_t kLast =
      date::sys_seconds{date::sys_days{date::year::max() / date::December / 31}}
          .time_since_epoch()
          .count() +
      86399;
  if (seconds < kFirst || seconds > kLast) return {};
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::sys_seconds{std::chrono::seconds{seconds}});
}

// Under Discard a repeated key is not a failure: the result is a success whose root may itself be
// discarded, so callers must test for that. The record decoders do so in FieldReader.
Result<Json> parse_json(std::string_view text, DuplicateKeys duplicates) {
  Json root;
  DomBuilder builder(root, duplicates);
  try {
    // A false return means a callback stopped the parse, and both that do so on bad input, key()
    // and parse_error(), leave their reason in the builder.
    if (!Json::sax_parse(text, &builder)) return Error::json(builder.error());
  } catch (const Json::exception& e) {
    return Error::json(e.what());
  }
  return root;
}

// Also the element decoder for Order's legs. When several fields are bad, the one read first here
// decides the message.
Result<OrderLeg> order_leg_from_json(const Json& value) {
  FieldReader r(value, "OrderLeg");
  OrderLeg leg;
  r.text("instrument", leg.instrument);
  r.text("positionEffect", leg.positionEffect);
  r.lenient_number("price", leg.price);
  r.lenient_number("legRatio", leg.legRatio);
  r.lenient_number("quantity", leg.quantity);
  r.lenient_number("filledQuantity", leg.filledQuantity);
  r.lenient_number("remainingQuantity", leg.remainingQuantity);
  r.lenient_number("averagePrice", leg.averagePrice);
  return r.finish(std::move(leg));
}

Result<Order> order_from_json(const Json& value) {
  FieldReader r(value, "Order");
  Order o;
  r.text("account", o.account);
  // Ids may come as a number or a string; both end up as text, so later code compares one form.
  r.text_or_number("orderId", o.orderId);
  r.text("orderCode", o.orderCode);
  r.integer("version", o.version);
  r.text("clientOrderId", o.clientOrderId);
  r.text("actionCode", o.actionCode);
  r.integer("legCount", o.legCount);
  r.text("type", o.type);
  r.text("instrument", o.instrument);
  r.text("status", o.status);
  r.boolean("finalStatus", o.finalStatus);
  r.text("side", o.side);
  r.text("tif", o.tif);
  // A single malformed leg fails the whole order.
  r.list("legs", o.legs, order_leg_from_json);
  r.text("issueTime", o.issueTime);
  r.text("transactionTime", o.transactionTime);
  r.text_or_number("orderChainId", o.orderChainId);
  r.lenient_number("quantity", o.quantity);
  r.lenient_number("limitPrice", o.limitPrice);
  r.lenient_number("averagePrice", o.averagePrice);
  r.lenient_number("filledQuantity", o.filledQuantity);
  r.lenient_number("remainingQuantity", o.remainingQuantity);
  r.text("timeInForce", o.timeInForce);
  // Kept as raw JSON, with no check of its shape.
  r.raw("instruments", o.instruments);
  r.integer("createdTime", o.createdTime);
  r.integer("modifiedTime", o.modifiedTime);
  r.integer("lastFillTime", o.lastFillTime);
  return r.finish(std::move(o));
}

Result<PositionKey> position_key_from_json(const Json& value) {
  FieldReader r(value, "PositionKey");
  PositionKey key;
  r.text_or_number("instrumentId", key.instrumentId);
  r.text("positionCode", key.positionCode);
  return r.finish(std::move(key));
}

// Amounts use the strict number(), so a string in "quantity" fails the position, whereas the same
// string in an Order only leaves the field empty.
Result<Position> position_from_json(const Json& value) {
  FieldReader r(value, "Position");
  Position p;
  r.text("uid", p.uid);
  r.text("accountId", p.accountId);
  r.record("positionKey", p.positionKey, position_key_from_json);
  r.number("quantity", p.quantity);
  r.number("cost", p.cost);
  r.number("costBasis", p.costBasis);
  r.number("openCost", p.openCost);
  r.number("marginRate", p.marginRate);
  r.integer("time", p.time);
  r.integer("modifiedTime", p.modifiedTime);
  r.text("userLogin", p.userLogin);
  r.raw("takeProfit", p.takeProfit);
  r.raw("stopLoss", p.stopLoss);
  r.text("symbol", p.symbol);
  return r.finish(std::move(p));
}

Result<Instrument> instrument_from_json(const Json& value) {
  FieldReader r(value, "Instrument");
  Instrument i;
  r.text_or_number("id", i.id);
  r.text("symbol", i.symbol);
  r.text("description", i.description);
  r.text("type", i.type);
  r.text("subtype", i.subtype);
  r.text("currency", i.currency);
  // A value outside 32 bits, such as 2147483648, fails the record rather than being cut down.
  r.int32("currencyPrecision", i.currencyPrecision);
  r.int32("precision", i.precision);
  r.number("pipsSize", i.pipsSize);
  r.number("quantityIncrement", i.quantityIncrement);
  r.int32("quantityPrecision", i.quantityPrecision);
  r.number("priceIncrement", i.priceIncrement);
  r.number("lotSize", i.lotSize);
  r.number("multiplier", i.multiplier);
  r.boolean("open", i.open);
  r.text("tradingHours", i.tradingHours);
  r.text_map("additionalFields", i.additionalFields);
  return r.finish(std::move(i));
}

// Every field is strict but optional: a missing or null amount stays unset, and a non-number fails
// the record.
Result<AccountMetrics> account_metrics_from_json(const Json& value) {
  FieldReader r(value, "AccountMetrics");
  AccountMetrics m;
  r.number("availableFunds", m.availableFunds);
  r.number("openPl", m.openPl);
  r.number("equity", m.equity);
  r.number("initialMargin", m.initialMargin);
  r.number("maintenanceMargin", m.maintenanceMargin);
  r.number("netLiquidation", m.netLiquidation);
  r.number("cashWithoutLoan", m.cashWithoutLoan);
  r.number("stockBuyingPower", m.stockBuyingPower);
  r.number("settledFunds", m.settledFunds);
  r.number("dayClosedPl", m.dayClosedPl);
  r.number("dayNetPl", m.dayNetPl);
  r.number("dayOpenPl", m.dayOpenPl);
  return r.finish(std::move(m));
}

// Writes a subset of what order_from_json() reads: instruments, createdTime, modifiedTime and
// lastFillTime are left out, so reading the output back leaves them unset.
nlohmann::ordered_json order_to_json(const Order& order) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["account"] = value_or_null(order.account);
  out["orderId"] = value_or_null(order.orderId);
  out["orderCode"] = value_or_null(order.orderCode);
  out["version"] = value_or_null(order.version);
  out["clientOrderId"] = value_or_null(order.clientOrderId);
  out["actionCode"] = value_or_null(order.actionCode);
  out["legCount"] = value_or_null(order.legCount);
  out["type"] = value_or_null(order.type);
  out["instrument"] = value_or_null(order.instrument);
  out["status"] = value_or_null(order.status);
  out["finalStatus"] = value_or_null(order.finalStatus);
  out["side"] = value_or_null(order.side);
  out["tif"] = value_or_null(order.tif);
  // Absent legs become null and an empty list becomes [], so order_from_json() restores the same
  // distinction.
  if (order.legs) {
    nlohmann::ordered_json legs = nlohmann::ordered_json::array();
    for (const OrderLeg& leg : *order.legs) legs.push_back(order_leg_to_json(leg));
    out["legs"] = std::move(legs);
  } else {
    out["legs"] = nullptr;
  }
  out["issueTime"] = value_or_null(order.issueTime);
  out["transactionTime"] = value_or_null(order.transactionTime);
  out["orderChainId"] = value_or_null(order.orderChainId);
  out["quantity"] = finite_or_null(order.quantity);
  out["limitPrice"] = finite_or_null(order.limitPrice);
  out["averagePrice"] = finite_or_null(order.averagePrice);
  out["filledQuantity"] = finite_or_null(order.filledQuantity);
  out["remainingQuantity"] = finite_or_null(order.remainingQuantity);
  out["timeInForce"] = value_or_null(order.timeInForce);
  return out;
}

}  // namespace velk
