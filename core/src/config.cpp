// Loading, defaulting and rewriting the TOML configuration file, and the one-time move of
// the DXtrade credentials out of it into the credential store.
#include <velk/config.hpp>

#include <fmt/format.h>
#include <toml++/toml.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sstream>
#include <string_view>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace velk {

namespace fs = std::filesystem;

namespace {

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

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// The whole file, or the errno of the step that failed.
struct ReadResult {
  std::optional<std::string> text;
  int err = 0;
  explicit operator bool() const { return text.has_value(); }
  const std::string& operator*() const { return *text; }
  int error() const { return err; }
};

ReadResult read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, errno};
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return {std::nullopt, err};
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {std::move(text), 0};
}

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

// Decodes with defaults; `username` and `password` are still in the broker record.
Result<Config> decode(const std::string& text, const fs::path& path) {
  const std::string source_name = path.string();
  try {
    const toml::table root = toml::parse(text, std::string_view{source_name});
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

Result<std::string> serialize(const Config& config) {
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

// Writes `text` to a fresh file beside `target` and renames it over the target, so a
// reader sees the old file or the new one, never a torn one. The permission bits of an
// existing target are kept; a new file is private to its owner.
Result<void> replace_file(const fs::path& target, const std::string& text) {
  const auto fail = [&](int err) {
    return Error::config(fmt::format("Failed to write {}: {}", target.string(), errno_text(err)));
  };
  mode_t mode = S_IRUSR | S_IWUSR;
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // Built by appending: GCC 12 misreads `"." + name` here as an overlapping copy.
  std::string name = ".";
  name += target.filename().string();
  name += ".XXXXXX";
  std::string tmpl = (dir / name).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(errno);
  const auto abandon = [&](int err) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return fail(err);
  };
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, mode) != 0) return abandon(errno);
  if (::fsync(fd) != 0) return abandon(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(err);
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmpl.c_str());
    return fail(err);
  }
  // Make the rename itself durable.
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

// Stores both secrets; any failure stops the move and leaves the file as it is.
Result<void> move_credentials(const std::string& username, const std::string& password) {
  const auto store = [](const std::string& account, const std::string& secret) -> Result<void> {
    auto entry = get_entry(account);
    if (!entry) return Error::config(entry.error().detail());
    auto stored = (*entry)->set_password(secret);
    if (!stored) return Error::config(stored.error().detail());
    return {};
  };
  if (auto r = store("username", username); !r) {
    return Error::config(fmt::format("Failed to save username to keyring: {}", r.error().detail()));
  }
  if (auto r = store("password", password); !r) {
    return Error::config(fmt::format("Failed to save password to keyring: {}", r.error().detail()));
  }
  return {};
}

}  // namespace

std::vector<HotkeyBinding> default_hotkeys() {
  return {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
}

std::chrono::seconds broker_timeout(const BrokerConfig& broker) {
  return broker.timeout_seconds ? std::chrono::seconds(*broker.timeout_seconds) : kDefaultTimeout;
}

Result<fs::path> default_config_path() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || !is_valid_utf8(home)) {
    return Error::config("Cannot determine home directory");
  }
  return fs::path(home) / ".config" / "velk" / "config.toml";
}

Result<Config> Config::load(const std::optional<fs::path>& given) {
  fs::path path;
  if (given) {
    path = *given;
  } else {
    auto found = default_config_path();
    if (!found) return std::move(found).error();
    path = std::move(*found);
  }

  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Error::config(fmt::format("Config file not found: {}. Copy config.example.toml to {}",
                                     path.string(), path.string()));
  }

  auto text = read_file(path);
  if (!text) {
    return Error::config(
        fmt::format("Failed to read {}: {}", path.string(), errno_text(text.error())));
  }
  if (!is_valid_utf8(*text)) {
    return Error::config(
        fmt::format("Failed to read {}: stream did not contain valid UTF-8", path.string()));
  }

  auto decoded = decode(*text, path);
  if (!decoded) return decoded;
  Config config = std::move(*decoded);
  std::optional<std::string> username = std::exchange(config.broker.username, std::nullopt);
  std::optional<std::string> password = std::exchange(config.broker.password, std::nullopt);

  if (username && password && !username->empty() && !password->empty()) {
    // Neither failure stops the load: the file keeps its credentials and the move is
    // tried again on the next run.
    if (move_credentials(*username, *password)) (void)config.save(path);
  }
  return config;
}

Result<void> Config::save(const fs::path& path) const {
  fs::path target = path;
  // Rewrite the file a symlink points at rather than replacing the link.
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path resolved = fs::canonical(target, ec);
    if (!ec) target = std::move(resolved);
  }
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) {
      return Error::config(fmt::format("Failed to create config directory {}: {}",
                                       target.parent_path().string(), ec.message()));
    }
  }
  auto text = serialize(*this);
  if (!text) return std::move(text).error();
  return replace_file(target, *text);
}

}  // namespace velk
