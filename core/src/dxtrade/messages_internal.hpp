// Shared by the push decoder's translation units: the body decoders of each message family
// and the strict field reader they use. Not part of the module's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <velk/debug.hpp>
#include <velk/events.hpp>
#include <velk/types.hpp>

#include "dxtrade/types.hpp"

namespace velk::dxtrade::detail {

// Memory a body's records may take: beside the DOM while decoding (`records`), beside the
// events they become afterwards (`records_and_events`).
struct RecordBudget {
  std::size_t records = std::numeric_limits<std::size_t>::max();
  std::size_t records_and_events = std::numeric_limits<std::size_t>::max();
  // Where a list that fits adds what its records and events were allowed, so the frame can
  // keep it charged.
  std::size_t* granted = nullptr;
  // Heap every record takes beyond its size and bulk cost: a copy of a text that is not in
  // its element (the envelope's account id given to each order).
  std::size_t heap_per_record = 0;
};

// A body as the envelope carried it, with the first key found twice inside it.
struct Body {
  const Json& json;
  const std::optional<std::string>& duplicate_key;
  RecordBudget budget;
};

// Bytes a copy of `value` allocates, by the same reckoning the envelope reader uses.
std::size_t json_cost(const Json& value);

// Bytes a text of `length` characters allocates beyond its string object.
std::size_t text_cost(std::size_t length);

// What a record of type T decoded from `element` holds on the heap in bulk beyond its own
// size: JSON values it keeps as they are, nested records and texts made while decoding (time
// texts). Strings read from the element are left out; a copy costs no more than the string
// it was read from.
template <class T>
std::size_t bulk_cost(const Json& /*element*/) {
  return 0;
}
template <>
std::size_t bulk_cost<Order>(const Json& element);
template <>
std::size_t bulk_cost<Position>(const Json& element);
template <>
std::size_t bulk_cost<DxTradeAccount>(const Json& element);
template <>
std::size_t bulk_cost<ShortLocateRequest>(const Json& element);

// Refuses a list whose records would not fit the budget; checked before decoding, so
// nothing is allocated for a refused list.
template <class T>
Result<void> check_record_budget(const Json& list, const RecordBudget& budget) {
  const std::size_t count = list.size();
  std::size_t bulk = 0;
  for (const Json& element : list) bulk += bulk_cost<T>(element);
  const auto fits = [&](std::size_t allowed, std::size_t per_record) {
    return count <= allowed / per_record && bulk <= allowed - count * per_record;
  };
  const std::size_t record = sizeof(T) + budget.heap_per_record;
  if (!fits(budget.records, record) ||
      !fits(budget.records_and_events, record + sizeof(BrokerEvent))) {
    return Error::json(fmt::format("{} elements need more memory than the frame allows", count));
  }
  if (budget.granted != nullptr) *budget.granted += count * (record + sizeof(BrokerEvent)) + bulk;
  return {};
}

// Each decoder returns its message, or nullopt after writing its own failure line (or, for
// metrics without metrics, silently); the caller then keeps the body as Unhandled.
std::optional<DxTradeMessage> decode_accounts(const Body& body);
DxTradeMessage decode_account_switched(const Json& body);
std::optional<DxTradeMessage> decode_metrics(const Body& body, const std::string& account_id);
std::optional<DxTradeMessage> decode_orders(const Body& body, const std::string& account_id);
std::optional<DxTradeMessage> decode_positions(const Body& body, const std::string& account_id);
std::optional<DxTradeMessage> decode_instruments(const Body& body);
std::optional<DxTradeMessage> decode_quotes(const Body& body);
std::optional<DxTradeMessage> decode_trades(const Body& body);
std::optional<DxTradeMessage> decode_summaries(const Body& body);
std::optional<DxTradeMessage> decode_short_locate_destinations(const Body& body);
std::optional<DxTradeMessage> decode_short_locate_orders(const Body& body);
std::optional<DxTradeMessage> decode_short_locate_update(const Body& body, std::string_view type);

// Empties a DOM from its leaves up and leaves null. The library's own destructor first
// moves every child of a container into a new vector, which for a large array briefly
// needs as much again as the array itself.
void free_json(Json& value);

// Compact JSON with keys in byte order; the empty text when the value cannot be written.
std::string compact_json(const Json& value);

// The current UTC time as a time text.
std::string now_iso();

template <class... Args>
void ws_line(fmt::format_string<Args...> format, Args&&... args) {
  if (debug_enabled()) velk::debug::write_line(fmt::format(format, std::forward<Args>(args)...));
}

std::string duplicate_key_error(std::string_view key);

// Reads keys of one wire object under the strict number rules: number takes any JSON number,
// integer only a JSON integer that fits int64, text only a string. The first problem is kept
// and later reads return nullopt, so a decoder reads all keys and checks ok() once.
class FieldReader {
 public:
  enum class Null { Absent, Rejected };

  FieldReader(const Json& object, Null null_rule) : object_(object), null_rule_(null_rule) {}

  std::optional<double> number(std::string_view key);
  std::optional<std::int64_t> integer(std::string_view key);
  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::vector<std::string>> text_list(std::string_view key);
  // Text where null is allowed even under Null::Rejected.
  std::optional<std::string> nullable_text(std::string_view key);
  // A key that must be present.
  std::optional<std::int64_t> required_integer(std::string_view key);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  // The value to convert, or nullptr when the key is absent (or null and null means absent).
  const Json* find(std::string_view key, bool null_allowed);
  void fail(std::string_view key, std::string_view expected, const Json& found);

  const Json& object_;
  Null null_rule_;
  std::string error_;
};

// "string" / "number 1.5": what an error text says was found.
std::string describe(const Json& value);

// Reads a body that must be a JSON array, one element at a time; the first bad element fails
// the whole list (its index is named in the error) so no partial list ever escapes.
template <class T, class ReadOne>
Result<std::vector<T>> read_list(const Json& body, const RecordBudget& budget,
                                 ReadOne&& read_one) {
  if (!body.is_array()) return Error::json("expected an array, found " + describe(body));
  if (auto fits = check_record_budget<T>(body, budget); !fits) return fits.error();
  // Reserved only now that the budget has granted the records: growing by doubling would
  // hold up to three times as many while the last block is filled.
  std::vector<T> out;
  out.reserve(body.size());
  std::size_t index = 0;
  for (const Json& element : body) {
    auto item = read_one(element);
    if (!item) return Error::json(fmt::format("element {}: {}", index, item.error().detail()));
    out.push_back(std::move(*item));
    ++index;
  }
  return out;
}

}  // namespace velk::dxtrade::detail
