// Drives arbitrary text through the configuration loader's decoder (the one Config::load
// runs on the file's text, before any credential is moved), and writes every accepted
// file back out: reading what was written must give the same record.
#include "config_toml.hpp"

#include <velk/config.hpp>
#include <velk/error.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace {

bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// Config's operator== but with NaN equal to NaN: "nan" is a valid TOML float.
bool same(const velk::Config& a, const velk::Config& b) {
  if (!(a.broker == b.broker && a.account == b.account && a.tui == b.tui && a.theme == b.theme &&
        a.hotkeys.size() == b.hotkeys.size())) {
    return false;
  }
  for (std::size_t i = 0; i < a.hotkeys.size(); ++i) {
    const auto& x = a.hotkeys[i];
    const auto& y = b.hotkeys[i];
    if (x.key != y.key || x.action != y.action || !same_number(x.quantity, y.quantity) ||
        !same_number(x.price_offset, y.price_offset)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = velk::decode_config(text, "config.toml");
  if (!config) {
    if (config.error().kind() != velk::ErrorKind::ConfigError) __builtin_trap();
    (void)config.error().message();
    return 0;
  }
  // The writer leaves the credentials out: they go to the credential store.
  config->broker.username.reset();
  config->broker.password.reset();
  auto written = velk::encode_config(*config);
  if (!written) __builtin_trap();  // a loaded record always fits TOML
  auto back = velk::decode_config(*written, "written.toml");
  if (!back || !same(*back, *config)) __builtin_trap();
  return 0;
}
