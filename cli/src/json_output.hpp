// The --json output format, "velk/1": one JSON document per command on standard output, or
// one per line for a stream. Every document starts with "schema". The format is published
// as docs/velk-1.schema.json; changing it means a new schema version.
#pragma once

#include <velk/error.hpp>
#include <velk/state.hpp>
#include <velk/types.hpp>

#include <nlohmann/json.hpp>

#include <ostream>
#include <string_view>

namespace velk::cli::json {

using Doc = nlohmann::ordered_json;

inline constexpr std::string_view kSchema = "velk/1";

// {"schema": "velk/1", "command": name}: the start of every command's document.
Doc document(std::string_view command);

// {"schema": "velk/1", "error": {"kind": ..., "message": ...}}.
Doc error_document(const Error& error);
// The same for a usage error, whose kind is "UsageError".
Doc usage_error_document(std::string_view message);

// Writes one document as one compact line and flushes, so a reader of a stream sees each
// document as it happens.
void print(std::ostream& out, const Doc& doc);

// A number, or null when absent or not finite.
Doc number(const std::optional<double>& value);

// Record forms. Identifiers are strings, numbers numbers, absent values null.
Doc account_json(const Account& account);
Doc metrics_json(const AccountMetrics& metrics);
Doc position_json(const Position& position);
Doc order_json(const Order& order);  // the 23-key order form
Doc instrument_json(const Instrument& instrument);
Doc quote_json(const PriceQuote& quote);
Doc short_locate_json(const ShortLocateRequest& request);

}  // namespace velk::cli::json
