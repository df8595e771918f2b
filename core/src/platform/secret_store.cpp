// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet), through
// libsecret. Entries are addressed by two attributes, service and account, so items made
// by hand with `secret-tool store service velk account username` are found too.
#include <velk/config.hpp>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace velk {

namespace {

constexpr const char* kService = "velk";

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

Error store_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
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
    if (found == nullptr) return Error::config("No matching entry found in secure storage");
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

Result<std::unique_ptr<CredentialEntry>> get_entry(const std::string& account) {
  CredentialStore* store = g_store_override.load();
  return (store != nullptr ? *store : default_credential_store()).entry(account);
}

}  // namespace velk
