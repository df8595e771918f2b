// What symbol search and instrument details read from the platform's answers.
#include "dxtrade/instrument_answers.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::dxtrade {

namespace {

// Rebuilds a parse or conversion failure as an I/O error, keeping only the cause's detail text
// behind the same prefix the shape checks below use.
Error json_read_error(const Error& cause) {
  return Error::io(fmt::format("Failed to read JSON: {}", cause.detail()));
}

Error json_read_error(std::string_view what) {
  return Error::io(fmt::format("Failed to read JSON: {}", what));
}

// Absent, null and non-string values all come back as none, so a caller that must refuse a wrong
// type has to check it first, as read_suggests() does.
std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<SymbolSuggest>> read_suggests(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return json_read_error(parsed.error());
  const Json& reply = *parsed;
  // Without this check a reply such as [] would pass for an answer with no suggestions, since
  // find() on a non-object returns end().
  if (!reply.is_object()) return json_read_error("expected an object");
  const auto list = reply.find("suggests");
  std::vector<SymbolSuggest> out;
  if (list == reply.end()) return out;
  // Only a missing key means no suggestions; "suggests": null is an error.
  if (!list->is_array()) return json_read_error("\"suggests\": expected a list");
  for (const Json& item : *list) {
    if (!item.is_object()) return json_read_error("suggestion: expected an object");
    // {"name": null} passes and leaves the symbol empty, while {"name": 5} fails the whole answer,
    // dropping entries already read.
    for (const char* key : {"name", "description", "type"}) {
      const auto it = item.find(key);
      if (it != item.end() && !it->is_null() && !it->is_string()) {
        return json_read_error(fmt::format("\"{}\": expected a string", key));
      }
    }
    SymbolSuggest suggest;
    const auto id = item.find("id");
    // The id skips the string check above because it may also be a number.
    if (id != item.end()) suggest.id = string_or_number(*id);
    suggest.symbol = optional_text(item, "name");
    suggest.description = optional_text(item, "description");
    suggest.security_type = optional_text(item, "type");
    out.push_back(std::move(suggest));
  }
  return out;
}

Result<Instrument> read_instrument_info(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return json_read_error(parsed.error());
  auto instrument = instrument_from_json(*parsed);
  if (!instrument) return json_read_error(instrument.error());
  return std::move(*instrument);
}

}  // namespace velk::dxtrade
