// The configuration file: where it lives, its defaults, and the one-time move of the
// DXtrade user name and password into the operating system's credential store.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <velk/result.hpp>

namespace velk {

enum class BrokerType { DxTrade, Ibkr };

struct BrokerConfig {
  BrokerType broker_type = BrokerType::DxTrade;
  std::string base_url;
  std::optional<std::string> gateway_address;
  std::optional<std::int32_t> client_id;
  // How long to wait on a broker that does not answer; none: the default, kDefaultTimeout.
  std::optional<std::int32_t> timeout_seconds;
  std::optional<std::string> username;  // never set in a loaded Config
  std::optional<std::string> password;  // never set in a loaded Config
  bool operator==(const BrokerConfig&) const = default;
};

struct AccountConfig {
  std::optional<std::string> id;
  bool allow_live = false;
  bool operator==(const AccountConfig&) const = default;
};

struct TuiConfig {
  std::uint64_t refresh_ms = 100;
  std::optional<std::string> debug_log;
  bool operator==(const TuiConfig&) const = default;
};

struct HotkeyBinding {
  std::string key;
  std::string action;
  std::optional<double> quantity;
  std::optional<double> price_offset;
  bool operator==(const HotkeyBinding&) const = default;
};

// One secret in the credential store (service "velk", account name "username"/"password").
class CredentialEntry {
 public:
  virtual ~CredentialEntry() = default;
  virtual Result<void> set_password(const std::string& secret) = 0;
  // Fails when there is no such entry or the store cannot be reached.
  virtual Result<std::string> get_password() = 0;
};

// The store behind get_entry. The default is the Secret Service (libsecret); tests inject a
// failing store where a failure must be shown. Errors carry the store's own message in
// detail() (the kind is not used by callers).
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual Result<std::unique_ptr<CredentialEntry>> entry(const std::string& account) = 0;
};

CredentialStore& default_credential_store();
// Replaces the process-wide store (tests); nullptr restores the Secret Service.
void set_credential_store(CredentialStore* store);

// The text of a credential-store lookup that found no such entry (or a locked store).
inline constexpr std::string_view kNoCredentialEntry = "No matching entry found in secure storage";

// What to do when a credential-store error says that no Secret Service can be reached (no
// D-Bus session bus, as over SSH, or no keyring on it); nothing for any other error. Those
// errors' texts already name the cause in plain words.
std::optional<std::string_view> credential_store_fix(const Error& error);

// An entry of service "velk" in the current credential store.
Result<std::unique_ptr<CredentialEntry>> get_entry(const std::string& account);

std::vector<HotkeyBinding> default_hotkeys();

inline constexpr std::chrono::seconds kDefaultTimeout{30};

// [broker] timeout_seconds or the default: the bound on a TCP connect and TLS handshake, on
// opening the DXtrade push channel, on the TWS API handshake and on each TWS request and
// snapshot row. A DXtrade HTTP request, redirects and body included, ends within twice this.
std::chrono::seconds broker_timeout(const BrokerConfig& broker);

// $HOME/.config/velk/config.toml; fails with "Cannot determine home directory".
Result<std::filesystem::path> default_config_path();

struct Config {
  BrokerConfig broker;
  AccountConfig account;
  TuiConfig tui;
  std::vector<HotkeyBinding> hotkeys = default_hotkeys();
  std::optional<std::string> theme;

  // Every error is a ConfigError. Moves credentials found in the file into the store and
  // rewrites the file without them; failures of that move are not reported.
  static Result<Config> load(const std::optional<std::filesystem::path>& path);

  // Writes this record as TOML, replacing `path` atomically and keeping its permissions.
  Result<void> save(const std::filesystem::path& path) const;

  bool operator==(const Config&) const = default;
};

}  // namespace velk
