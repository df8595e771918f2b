// Checks and normalises what a user types for an order or a lookup, before anything
// connects. Each check returns the one-line message of a usage error, or nothing. What
// passes is the only form the core operations ever receive: the core passes texts to the
// broker unchanged, so "sell" in lower case or an unknown time in force must never reach it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk::cli {

// Non-empty valid UTF-8, no blanks or control characters.
std::optional<std::string> check_symbol(std::string_view symbol);
// A search text: not blank, valid UTF-8, no control characters; blanks inside are kept
// ("apple inc").
std::optional<std::string> check_search_text(std::string_view text);
// An id of an order or a locate: non-empty, no blanks or control characters.
std::optional<std::string> check_id(std::string_view what, std::string_view id);
// A decimal number, finite and greater than zero, written whole (no trailing text).
std::optional<std::string> parse_positive(std::string_view what, std::string_view text,
                                          double& value);
// A whole number greater than zero (short-locate quantities).
std::optional<std::string> parse_positive_integer(std::string_view what, std::string_view text,
                                                  long long& value);
// A time span in seconds (--for, --wait): a decimal number, finite, not negative, at most
// a year, written whole.
std::optional<std::string> parse_seconds(std::string_view what, std::string_view text,
                                         double& value);
// DAY, GTC or IOC in any case; `tif` becomes the upper-case form.
std::optional<std::string> normalise_tif(std::string& tif);

}  // namespace velk::cli
