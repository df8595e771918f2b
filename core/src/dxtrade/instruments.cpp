// DXtrade symbol search, instrument details and the two quote subscriptions.
#include "dxtrade/session.hpp"
#include "dxtrade/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::dxtrade {

namespace {

Error json_read_error(const Error& cause) {
  return Error::io(fmt::format("Failed to read JSON: {}", cause.detail()));
}

Error json_read_error(std::string_view what) {
  return Error::io(fmt::format("Failed to read JSON: {}", what));
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<std::vector<SymbolSuggest>> read_suggests(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return json_read_error(parsed.error());
  const Json& reply = *parsed;
  if (!reply.is_object()) return json_read_error("expected an object");
  const auto list = reply.find("suggests");
  std::vector<SymbolSuggest> out;
  if (list == reply.end()) return out;
  if (!list->is_array()) return json_read_error("\"suggests\": expected a list");
  for (const Json& item : *list) {
    if (!item.is_object()) return json_read_error("suggestion: expected an object");
    for (const char* key : {"name", "description", "type"}) {
      const auto it = item.find(key);
      if (it != item.end() && !it->is_null() && !it->is_string()) {
        return json_read_error(fmt::format("\"{}\": expected a string", key));
      }
    }
    SymbolSuggest suggest;
    const auto id = item.find("id");
    if (id != item.end()) suggest.id = string_or_number(*id);
    suggest.symbol = optional_text(item, "name");
    suggest.description = optional_text(item, "description");
    suggest.security_type = optional_text(item, "type");
    out.push_back(std::move(suggest));
  }
  return out;
}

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
  auto parsed = parse_json(answer->body);
  if (!parsed) return json_read_error(parsed.error());
  auto instrument = instrument_from_json(*parsed);
  if (!instrument) return json_read_error(instrument.error());
  return std::move(*instrument);
}

// Both requests only ask the platform to start pushing; the quotes arrive as PriceUpdate
// events, so a refused subscription is a diagnostic, never an error.
Result<void> DxTradeHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  const bool debug = debug_enabled();
  const auto put = [&](const char* tag, const char* what, const std::string& url,
                       const std::string& body) {
    if (debug) debug::write_line(fmt::format("[{}] PUT {} body={}", tag, url, body));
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
  put("instruments", "subscribe", base_url_ + "/api/instruments/subscribeInstrumentSymbols",
      fmt::format(R"({{"instruments":{}}})", list));
  put("quotes", "marketdata subscribe", base_url_ + "/api/marketdata",
      fmt::format(R"({{"symbolsToAdd":{},"symbolsToRemove":[]}})", list));
  return {};
}

}  // namespace velk::dxtrade
