// Drives arbitrary text through the JSON answers the program reads over HTTP: symbol
// search, instrument details, the strict JSON reader under both duplicate-key rules, and an
// order read from JSON, which must read back the same from the JSON form --json writes.
#include "dxtrade/instrument_answers.hpp"

#include <velk/error.hpp>
#include <velk/types.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

template <typename T>
void expect_read_error(const velk::Result<T>& read) {
  if (read) return;
  if (read.error().kind() != velk::ErrorKind::IoError) __builtin_trap();
  if (read.error().detail().rfind("Failed to read JSON: ", 0) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);

  expect_read_error(velk::dxtrade::read_suggests(body));
  expect_read_error(velk::dxtrade::read_instrument_info(body));

  // Without a repeated key the two rules read the same value.
  auto strict = velk::parse_json(body, velk::DuplicateKeys::Reject);
  auto lenient = velk::parse_json(body, velk::DuplicateKeys::Discard);
  if (strict && (!lenient || *lenient != *strict)) __builtin_trap();
  if (!lenient) return 0;

  const velk::Json& value = *lenient;
  if (!value.is_object()) return 0;
  auto order = velk::order_from_json(value);
  if (!order) return 0;
  const auto written = velk::order_to_json(*order);
  auto reread = velk::parse_json(written.dump());
  if (!reread) __builtin_trap();
  auto again = velk::order_from_json(*reread);
  if (!again || velk::order_to_json(*again) != written) __builtin_trap();
  return 0;
}
