// TOML text to Config and back. toml++ reads the text inside one try; schema problems are
// thrown from deep in the decoders as SchemaError and become the same kind of ConfigError.
#include "config_toml.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>

namespace velk {

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      code = (code << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (code < kMin[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

namespace {

// --- Decoding ---------------------------------------------------------------------------

// A schema problem, worded like the TOML reader's own errors: what, then where.
struct SchemaError {
  std::string text;
};

std::string at(const toml::node& node) {
  const auto& begin = node.source().begin;
  return fmt::format("line {}, column {}", begin.line, begin.column);
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

[[noreturn]] void wrong_type(std::string_view key, std::string_view expected,
                             const toml::node& node) {
  throw SchemaError{fmt::format("invalid type for '{}': expected {}, found {} ({})", key, expected,
                                type_name(node), at(node))};
}

[[noreturn]] void missing(std::string_view key, std::string_view where, const toml::node& node) {
  throw SchemaError{fmt::format("missing key '{}' in {} ({})", key, where, at(node))};
}

std::optional<std::string> opt_string(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* s = node->as_string()) return s->get();
  wrong_type(key, "a string", *node);
}

std::string req_string(const toml::table& table, std::string_view key, std::string_view where) {
  auto value = opt_string(table, key);
  if (!value) missing(key, where, table);
  return std::move(*value);
}

std::optional<bool> opt_bool(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* b = node->as_boolean()) return b->get();
  wrong_type(key, "a boolean", *node);
}

std::optional<double> opt_float(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  if (const auto* f = node->as_floating_point()) return f->get();
  if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
  wrong_type(key, "a float", *node);
}

std::optional<std::int64_t> opt_integer(const toml::table& table, std::string_view key,
                                        std::int64_t min, std::int64_t max,
                                        std::string_view range_name) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  const auto* i = node->as_integer();
  if (i == nullptr) wrong_type(key, "an integer", *node);
  if (i->get() < min || i->get() > max) {
    throw SchemaError{fmt::format("invalid value for '{}': {} does not fit in {} ({})", key,
                                  i->get(), range_name, at(*node))};
  }
  return i->get();
}

// An optional sub-table of the root; absent gives an empty table.
const toml::table* opt_table(const toml::table& root, std::string_view key) {
  const toml::node* node = root.get(key);
  if (node == nullptr) return nullptr;
  if (const auto* t = node->as_table()) return t;
  wrong_type(key, "a table", *node);
}

BrokerConfig decode_broker(const toml::table& root) {
  const toml::table* table = opt_table(root, "broker");
  if (table == nullptr) throw SchemaError{"missing table [broker]"};
  BrokerConfig broker;
  if (const toml::node* node = table->get("broker_type")) {
    const auto* s = node->as_string();
    if (s == nullptr) wrong_type("broker_type", "a string", *node);
    if (s->get() == "dxtrade") {
      broker.broker_type = BrokerType::DxTrade;
    } else if (s->get() == "ibkr") {
      broker.broker_type = BrokerType::Ibkr;
    } else {
      throw SchemaError{fmt::format("unknown broker_type '{}', expected 'dxtrade' or 'ibkr' ({})",
                                    s->get(), at(*node))};
    }
  }
  broker.base_url = req_string(*table, "base_url", "[broker]");
  broker.gateway_address = opt_string(*table, "gateway_address");
  if (auto id = opt_integer(*table, "client_id", std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max(), "a 32-bit signed integer")) {
    broker.client_id = static_cast<std::int32_t>(*id);
  }
  if (auto seconds = opt_integer(*table, "timeout_seconds", 1, 3600, "1 to 3600 seconds")) {
    broker.timeout_seconds = static_cast<std::int32_t>(*seconds);
  }
  broker.username = opt_string(*table, "username");
  broker.password = opt_string(*table, "password");
  return broker;
}

AccountConfig decode_account(const toml::table& root) {
  AccountConfig account;
  if (const toml::table* table = opt_table(root, "account")) {
    account.id = opt_string(*table, "id");
    account.allow_live = opt_bool(*table, "allow_live").value_or(false);
  }
  return account;
}

TuiConfig decode_tui(const toml::table& root) {
  TuiConfig tui;
  if (const toml::table* table = opt_table(root, "tui")) {
    // TOML integers are signed 64-bit, so the non-negative ones are the whole usable range.
    if (auto ms = opt_integer(*table, "refresh_ms", 0, std::numeric_limits<std::int64_t>::max(),
                              "an unsigned 64-bit integer")) {
      tui.refresh_ms = static_cast<std::uint64_t>(*ms);
    }
    tui.debug_log = opt_string(*table, "debug_log");
  }
  return tui;
}

std::vector<HotkeyBinding> decode_hotkeys(const toml::table& root) {
  const toml::node* node = root.get("hotkeys");
  if (node == nullptr) return default_hotkeys();
  const auto* array = node->as_array();
  if (array == nullptr) wrong_type("hotkeys", "an array of tables", *node);
  std::vector<HotkeyBinding> hotkeys;
  for (const toml::node& element : *array) {
    const auto* table = element.as_table();
    if (table == nullptr) wrong_type("hotkeys", "an array of tables", element);
    HotkeyBinding binding;
    binding.key = req_string(*table, "key", "[[hotkeys]]");
    binding.action = req_string(*table, "action", "[[hotkeys]]");
    binding.quantity = opt_float(*table, "quantity");
    binding.price_offset = opt_float(*table, "price_offset");
    hotkeys.push_back(std::move(binding));
  }
  return hotkeys;
}

}  // namespace

Result<Config> decode_config(std::string_view text, std::string_view source_name) {
  if (!is_valid_utf8(text)) {
    return Error::config(
        fmt::format("Failed to read {}: stream did not contain valid UTF-8", source_name));
  }
  try {
    const toml::table root = toml::parse(text, source_name);
    Config config;
    config.broker = decode_broker(root);
    config.account = decode_account(root);
    config.tui = decode_tui(root);
    config.hotkeys = decode_hotkeys(root);
    config.theme = opt_string(root, "theme");
    return config;
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return Error::config(fmt::format("Failed to parse {}: {} (line {}, column {})", source_name,
                                     e.description(), begin.line, begin.column));
  } catch (const SchemaError& e) {
    return Error::config(fmt::format("Failed to parse {}: {}", source_name, e.text));
  }
}

// --- Encoding ---------------------------------------------------------------------------

namespace {

// toml++ sorts the keys of a table when it writes one, so each key is written on its own
// and the lines are put in our order.
class TomlWriter {
 public:
  template <class V>
  void key(std::string_view name, V&& value) {
    toml::table one;
    one.insert(name, std::forward<V>(value));
    out_ << toml::toml_formatter{one} << '\n';
  }
  // toml++ writes a double with all 17 digits (0.05 as 0.050000000000000003); the shortest
  // text that reads back as the same double is what the user wrote in the first place.
  void key(std::string_view name, double value) {
    std::string text = fmt::format("{}", value);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos) text += ".0";
    toml::table one;
    one.insert(name, 0);
    std::ostringstream line;
    line << toml::toml_formatter{one};
    std::string rendered = line.str();
    // Keep toml++'s quoting of the key; only the value text is ours.
    out_ << rendered.substr(0, rendered.size() - 1) << text << '\n';
  }
  template <class V>
  void key(std::string_view name, const std::optional<V>& value) {
    if (value) key(name, *value);
  }
  void header(std::string_view line) {
    if (out_.tellp() > 0) out_ << '\n';
    out_ << line << '\n';
  }
  std::string text() const { return out_.str(); }

 private:
  std::ostringstream out_;
};

}  // namespace

Result<std::string> encode_config(const Config& config) {
  if (config.tui.refresh_ms >
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return Error::config("Failed to serialize config: refresh_ms is too large for TOML");
  }
  TomlWriter w;
  // Top-level keys must come before the first table header to read back as top-level.
  w.key("theme", config.theme);
  if (config.hotkeys.empty()) w.key("hotkeys", toml::array{});

  w.header("[broker]");
  w.key("broker_type", config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade");
  w.key("base_url", config.broker.base_url);
  w.key("gateway_address", config.broker.gateway_address);
  if (config.broker.client_id)
    w.key("client_id", static_cast<std::int64_t>(*config.broker.client_id));
  if (config.broker.timeout_seconds)
    w.key("timeout_seconds", static_cast<std::int64_t>(*config.broker.timeout_seconds));
  // Credentials are never written: they belong in the credential store.

  w.header("[account]");
  w.key("id", config.account.id);
  w.key("allow_live", config.account.allow_live);

  w.header("[tui]");
  w.key("refresh_ms", static_cast<std::int64_t>(config.tui.refresh_ms));
  w.key("debug_log", config.tui.debug_log);

  for (const HotkeyBinding& binding : config.hotkeys) {
    w.header("[[hotkeys]]");
    w.key("key", binding.key);
    w.key("action", binding.action);
    w.key("quantity", binding.quantity);
    w.key("price_offset", binding.price_offset);
  }
  return w.text();
}

}  // namespace velk
