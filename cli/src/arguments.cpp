/*
 * Checks command-line texts and turns numbers and times in force into the form the caller uses. An
 * empty optional means success and a string is the message to show, so a caller must test for the
 * message before using a result. Results go out through reference parameters, written only after
 * every check has passed, so a refused text leaves the caller's value as it was. The decimal
 * parsers share one strict reader and add their own range, while whole numbers are read
 * separately. Nothing is kept between calls.
 */
#include "arguments.hpp"

#include <velk/text.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace velk::cli {

namespace {

// 31,536,000 seconds; parse_seconds accepts this value itself.
constexpr double kMaxSeconds = 365.0 * 24 * 3600;

bool has_control(std::string_view text) {
  // The bytes must be unsigned: as signed chars, those of non-ASCII UTF-8 text would be negative
  // and count as below ' '.
  for (unsigned char c : text) {
    if (c < ' ' || c == 0x7f) return true;
  }
  return false;
}

// Decimal notation only: strtod would also take hex, "nan" and "inf". Absent when the text
// is not one whole finite number.
std::optional<double> parse_decimal(std::string_view text) {
  // strtod needs a terminating zero, which a string_view does not promise.
  const std::string copy(text);
  // This also stops leading blanks, which strtod would skip, and embedded zero bytes, which would
  // look like the end of the text.
  if (copy.empty() || copy.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  // strtod leaves errno alone on success, so an old ERANGE would reject a good number.
  errno = 0;
  const double parsed = std::strtod(copy.c_str(), &end);
  // The character filter still lets odd shapes through: "-" converts nothing, "1.2.3" stops at the
  // second dot and "1e999" overflows.
  if (end == copy.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(parsed)) {
    return std::nullopt;
  }
  return parsed;
}

bool has_blank_or_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_symbol(std::string_view symbol) {
  if (symbol.empty()) return "the symbol is empty";
  // Not echoed: the broker would get replacement characters, and the terminal the bytes.
  if (!text::valid_utf8(symbol)) return "the symbol is not valid UTF-8";
  if (has_blank_or_control(symbol)) {
    return fmt::format("the symbol '{}' has blanks or control characters", symbol);
  }
  return std::nullopt;
}

std::optional<std::string> check_search_text(std::string_view text) {
  // An empty text also gives npos. Only spaces count as blank here; a lone tab is left to
  // has_control.
  if (text.find_first_not_of(' ') == std::string_view::npos) return "the search text is empty";
  if (!text::valid_utf8(text)) return "the search text is not valid UTF-8";
  if (has_control(text)) return fmt::format("the search text '{}' has control characters", text);
  return std::nullopt;
}

std::optional<std::string> check_id(std::string_view what, std::string_view id) {
  if (id.empty()) return fmt::format("the {} is empty", what);
  if (has_blank_or_control(id)) {
    return fmt::format("the {} '{}' has blanks or control characters", what, id);
  }
  return std::nullopt;
}

std::optional<std::string> parse_positive(std::string_view what, std::string_view text,
                                          double& value) {
  const auto parsed = parse_decimal(text);
  if (!parsed || *parsed <= 0.0) {
    return fmt::format("the {} '{}' is not a number greater than zero", what, text);
  }
  value = *parsed;
  return std::nullopt;
}

std::optional<std::string> parse_seconds(std::string_view what, std::string_view text,
                                         double& value) {
  const auto parsed = parse_decimal(text);
  // -0 reads as zero, which is a fine span.
  if (!parsed || *parsed < 0.0 || *parsed > kMaxSeconds) {
    return fmt::format("the {} '{}' is not a number of seconds from 0 up to a year", what, text);
  }
  value = *parsed;
  return std::nullopt;
}

std::optional<std::string> parse_positive_integer(std::string_view what, std::string_view text,
                                                  long long& value) {
  const std::string copy(text);
  char* end = nullptr;
  errno = 0;
  // Refuses the signs and leading blanks that strtoll would accept, so "+5" is an error.
  const bool digits_only =
      !copy.empty() && copy.find_first_not_of("0123456789") == std::string::npos;
  const long long parsed = digits_only ? std::strtoll(copy.c_str(), &end, 10) : 0;
  // On overflow strtoll returns the largest value and sets ERANGE, so a number of twenty nines is
  // refused and not clamped. "007" reads as 7.
  if (!digits_only || errno == ERANGE || parsed <= 0) {
    return fmt::format("the {} '{}' is not a whole number greater than zero", what, text);
  }
  value = parsed;
  return std::nullopt;
}

std::optional<std::string> normalise_tif(std::string& tif) {
  std::string upper;
  // Maps ASCII letters only, whatever the locale. `tif` itself stays untouched so that the message
  // can quote what was typed.
  for (char c : tif) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  if (upper != "DAY" && upper != "GTC" && upper != "IOC") {
    return fmt::format("the time in force '{}' is not one of DAY, GTC, IOC", tif);
  }
  tif = std::move(upper);
  return std::nullopt;
}

}  // namespace velk::cli
