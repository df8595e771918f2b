// Drives arbitrary bytes through the push pipeline: frame decoding, event conversion and
// AppState::apply, with debug lines on (into a discarding sink) so their rendering runs too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <velk/debug.hpp>
#include <velk/state.hpp>

#include "dxtrade/types.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velk::debug::CaptureLines discard([](std::string_view) {});
  static const bool forced_on = (velk::debug::set_override(true), true);
  (void)forced_on;

  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  auto parsed = velk::dxtrade::parse_atmosphere_frame(frame);
  if (parsed.tracking_id && parsed.tracking_id->size() != 36) __builtin_trap();

  velk::AppState state;
  for (auto& message : parsed.messages) {
    for (auto& event : velk::dxtrade::into_broker_events(std::move(message))) {
      state.apply(std::move(event));
    }
  }
  return 0;
}
