// DXtrade symbol search, instrument details and the two quote subscriptions.
#include "dxtrade/instrument_answers.hpp"
#include "dxtrade/session.hpp"
#include "dxtrade/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::dxtrade {

namespace {

// Looks up symbols and instrument details with authenticated GETs whose answer bodies go to
// separate readers, and starts quote delivery with two PUTs. Each request runs through
// send_checked; the lookups hand its error back to the caller, while subscribe_quotes only logs it
// in debug mode. json_list writes the symbols as one compact array that both PUT bodies embed, and
// its replace handler substitutes U+FFFD for invalid UTF-8, on which dump would otherwise throw.
std::string json_list(const std::vector<std::string>& symbols) {
  return Json(symbols).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<std::vector<SymbolSuggest>> DxTradeHandle::search_symbol(std::string_view query) {
  const std::string url =
      fmt::format("{}/api/suggest?text={}", base_url_, http::encode_query_value(query));
  auto answer = send_checked(http::Method::Get, url, std::nullopt, auth_headers());
  if (!answer) return std::move(answer).error();
  return read_suggests(answer->body);
}

Result<Instrument> DxTradeHandle::get_instrument_info(std::string_view symbol) {
  const std::string url =
      fmt::format("{}/api/instruments/info?symbol={}&timezoneOffset=-300&withExDividends=true",
                  base_url_, http::encode_query_value(symbol));
  auto answer = send_checked(http::Method::Get, url, std::nullopt, auth_headers());
  if (!answer) return std::move(answer).error();
  return read_instrument_info(answer->body);
}

// Both requests only ask the platform to start pushing; the quotes arrive as PriceUpdate
// events, so a refused subscription is a diagnostic, never an error.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  const bool debug = debug_enabled();
  const auto put = [&](const char* tag, const char* what, const std::string& url,
                       const std::string& body) {
    if (debug) debug::write_line(fmt::format("[{}] PUT {} body={}", tag, url, body));
    // Sent whether or not debug is on; the flag only decides if the result is looked at.
    auto answer = send_checked(http::Method::Put, url, body, auth_headers());
    if (!debug) return;
    if (answer) {
      debug::write_line(fmt::format("[{}] {} response: {}", tag, what,
                                    debug::cut_chars(answer->body, 500)));
    } else {
      debug::write_line(fmt::format("[{}] {} failed: {}", tag, what, answer.error().detail()));
    }
  };
  const std::string list = json_list(symbols);
  // Doubled braces are fmt escapes for literal ones, so AAPL and MSFT give
  // {"instruments":["AAPL","MSFT"]}. Since put reports nothing back, the market data request below
  // goes out even after this one fails.
  put("instruments", "subscribe", base_url_ + "/api/instruments/subscribeInstrumentSymbols",
      fmt::format(R"({{"instruments":{}}})", list));
  put("quotes", "marketdata subscribe", base_url_ + "/api/marketdata",
      fmt::format(R"({{"symbolsToAdd":{},"symbolsToRemove":[]}})", list));
  return {};
}

}  // namespace velk::dxtrade
