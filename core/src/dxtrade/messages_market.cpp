// Body decoders for market data: quotes, trades and daily summaries. Every element is read
// in full under the strict number rules, even keys whose values go no further, so a
// malformed element fails the body the same way whether or not its value is used.
#include <type_traits>

#include "dxtrade/messages_internal.hpp"

namespace velk::dxtrade::detail {

namespace {

// A quote whose symbol was absent: such elements are dropped after reading.
using MaybeQuote = std::optional<PriceQuote>;

Result<MaybeQuote> finish(FieldReader& reader, std::optional<std::string> symbol,
                          PriceQuote quote) {
  if (!reader.ok()) return Error::json(reader.error());
  if (!symbol) return MaybeQuote{};
  quote.symbol = std::move(*symbol);
  return MaybeQuote{std::move(quote)};
}

Result<MaybeQuote> read_quote(const Json& element) {
  if (!element.is_object()) return Error::json("expected an object, found " + describe(element));
  FieldReader reader(element, FieldReader::Null::Absent);
  auto symbol = reader.text("symbol");
  PriceQuote quote;
  quote.bid = reader.number("bid");
  quote.ask = reader.number("ask");
  quote.mark_price = reader.number("markPrice");
  quote.date = reader.integer("date");
  return finish(reader, std::move(symbol), std::move(quote));
}

Result<MaybeQuote> read_trade(const Json& element) {
  if (!element.is_object()) return Error::json("expected an object, found " + describe(element));
  FieldReader reader(element, FieldReader::Null::Absent);
  auto symbol = reader.text("symbol");
  PriceQuote quote;
  quote.mark_price = reader.number("last");
  (void)reader.integer("volume");
  (void)reader.integer("quantity");
  quote.date = reader.integer("time");
  (void)reader.integer("lastDirection");
  return finish(reader, std::move(symbol), std::move(quote));
}

Result<MaybeQuote> read_summary(const Json& element) {
  if (!element.is_object()) return Error::json("expected an object, found " + describe(element));
  FieldReader reader(element, FieldReader::Null::Absent);
  (void)reader.text("symbol");
  for (const char* key : {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"}) {
    (void)reader.number(key);
  }
  (void)reader.integer("openInterest");
  (void)reader.integer("quantity");
  if (!reader.ok()) return Error::json(reader.error());
  return MaybeQuote{};  // summaries carry nothing further
}

// Quotes go straight into the message; elements without a symbol are validated and dropped.
// The list is reserved for every element, which the budget check has allowed, rather than
// grown by doubling; summaries keep nothing and reserve nothing.
template <class Message>
std::optional<DxTradeMessage> decode_market(const Body& body, std::string_view type,
                                            Result<MaybeQuote> (*read_one)(const Json&)) {
  std::string error;
  Message message;
  if (body.duplicate_key) {
    error = duplicate_key_error(*body.duplicate_key);
  } else if (!body.json.is_array()) {
    error = "expected an array, found " + describe(body.json);
  } else if (auto fits = check_record_budget<PriceQuote>(body.json, body.budget);
             !fits) {
    error = fits.error().detail();
  } else {
    if constexpr (!std::is_same_v<Message, msg::Summaries>) {
      message.quotes.reserve(body.json.size());
    }
    std::size_t index = 0;
    for (const Json& element : body.json) {
      auto quote = read_one(element);
      if (!quote) {
        error = fmt::format("element {}: {}", index, quote.error().detail());
        break;
      }
      if (*quote) message.quotes.push_back(std::move(**quote));
      ++index;
    }
  }
  if (!error.empty()) {
    ws_line("[ws] Failed to parse {} body: {}", type, error);
    return std::nullopt;
  }
  return message;
}

}  // namespace

std::optional<DxTradeMessage> decode_quotes(const Body& body) {
  return decode_market<msg::Quotes>(body, "QUOTE", read_quote);
}

std::optional<DxTradeMessage> decode_trades(const Body& body) {
  return decode_market<msg::Trades>(body, "TRADE", read_trade);
}

std::optional<DxTradeMessage> decode_summaries(const Body& body) {
  return decode_market<msg::Summaries>(body, "SUMMARY", read_summary);
}

}  // namespace velk::dxtrade::detail
