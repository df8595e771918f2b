// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet), through
// libsecret. Entries are addressed by two attributes, service and account, so items made
// by hand with `secret-tool store service velk account username` are found too.
#include <velk/config.hpp>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace velk {

namespace {

constexpr const char* kService = "velk";
// How every error that means "there is no Secret Service to ask" begins.
constexpr std::string_view kNoSecretService = "no Secret Service (keyring) can be reached";

// GLib and libsecret would otherwise print their own warnings on standard error, which
// carries only this program's lines. The writer can be installed once per process.
GLogWriterOutput drop_glib_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

void drop_glib_logs_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_log_set_writer_func(drop_glib_log, nullptr, nullptr);
    g_log_set_default_handler([](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

const SecretSchema& velk_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "org.velk.Credential";
    // Match on the attributes alone, not on the schema name.
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return schema;
}

bool bus_address_set() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// GLib's texts for a missing session bus or keyring ("Cannot autolaunch D-Bus without X11
// $DISPLAY") say nothing to someone logged in over SSH; these do. Empty for other errors.
std::string plain_cause(const GError* error) {
  if (error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
    if (error->domain == G_IO_ERROR &&
        (error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CANCELLED)) {
      return {};
    }
    const char* why =
        bus_address_set()
            ? "the D-Bus session bus named in DBUS_SESSION_BUS_ADDRESS does not answer"
            : "this session has no D-Bus session bus, as on a server reached over SSH";
    return fmt::format("{}: {}", kNoSecretService, why);
  }
  if (error->domain == G_DBUS_ERROR && (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
                                        error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                                        error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
                                        error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                                        error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    return fmt::format("{}: no keyring (such as gnome-keyring) runs on this session's D-Bus bus",
                       kNoSecretService);
  }
  return {};
}

Error store_error(GError* error, const char* fallback) {
  std::string text = fallback;
  if (error != nullptr) {
    text = plain_cause(error);
    if (text.empty() && error->message != nullptr) text = error->message;
    g_error_free(error);
  }
  return Error::config(std::move(text));
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  explicit SecretServiceEntry(std::string account) : account_(std::move(account)) {}

  Result<void> set_password(const std::string& secret) override {
    drop_glib_logs_once();
    const std::string label = fmt::format("{} {}", kService, account_);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(
        &velk_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", kService, "account", account_.c_str(), nullptr);
    if (!ok || error != nullptr) return store_error(error, "Failed to store the secret");
    return {};
  }

  Result<std::string> get_password() override {
    drop_glib_logs_once();
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&velk_schema(), nullptr, &error, "service", kService,
                                               "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) secret_password_free(found);
      return store_error(error, "");
    }
    // A locked store and a missing item look the same here.
    if (found == nullptr) return Error::config(std::string(kNoCredentialEntry));
    std::string secret(found);
    secret_password_free(found);  // wipes the buffer before freeing it
    return secret;
  }

 private:
  std::string account_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::unique_ptr<CredentialEntry>> entry(const std::string& account) override {
    return std::unique_ptr<CredentialEntry>(std::make_unique<SecretServiceEntry>(account));
  }
};

std::atomic<CredentialStore*> g_store_override{nullptr};

}  // namespace

CredentialStore& default_credential_store() {
  static SecretServiceStore store;
  return store;
}

void set_credential_store(CredentialStore* store) { g_store_override.store(store); }

std::optional<std::string_view> credential_store_fix(const Error& error) {
  if (!error.detail().starts_with(kNoSecretService)) return std::nullopt;
  return "start a Secret Service: run `dbus-run-session -- bash`, then in that shell "
         "`gnome-keyring-daemon --unlock --components=secrets` (type the keyring's password, "
         "then Ctrl-D; Debian package gnome-keyring) and run velk-cli there; on a desktop, run "
         "velk-cli in the desktop session";
}

Result<std::unique_ptr<CredentialEntry>> get_entry(const std::string& account) {
  CredentialStore* store = g_store_override.load();
  return (store != nullptr ? *store : default_credential_store()).entry(account);
}

}  // namespace velk
