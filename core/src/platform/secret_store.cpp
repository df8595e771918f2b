// The credential store on the freedesktop Secret Service (gnome-keyring, KWallet), through
// libsecret, which is loaded on the first credential read or write (secret_library.hpp).
// Entries are addressed by two attributes, service and account, so items made by hand with
// `secret-tool store service velk account username` are found too.
#include "platform/dynamic_library.hpp"
#include "platform/secret_library.hpp"

#include <velk/config.hpp>

#include <fmt/format.h>
// Types and constants only: every function is looked up in the loaded library.
#include <libsecret/secret.h>

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <string>

namespace velk::platform {

struct SecretLibrary {
  decltype(&::secret_password_store_sync) password_store_sync = nullptr;
  decltype(&::secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&::secret_password_free) password_free = nullptr;
  decltype(&::g_error_free) error_free = nullptr;
  decltype(&::g_io_error_quark) io_error_quark = nullptr;
  decltype(&::g_spawn_error_quark) spawn_error_quark = nullptr;
  decltype(&::g_dbus_error_quark) dbus_error_quark = nullptr;
  decltype(&::g_log_set_writer_func) log_set_writer_func = nullptr;
  decltype(&::g_log_set_default_handler) log_set_default_handler = nullptr;
};

namespace {

// How the error for a library that cannot be loaded begins; credential_store_fix() knows it.
constexpr std::string_view kLibraryMissing = "the Secret Service library (";

}  // namespace

Result<std::shared_ptr<const SecretLibrary>> load_secret_library(const char* soname) {
  const auto fail = [soname](const std::string& why) {
    return Error::config(
        fmt::format("{}{}) could not be loaded: {}", kLibraryMissing, soname, why));
  };
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(last_dl_error());
  auto library = std::make_shared<SecretLibrary>();
  SecretLibrary& l = *library;
  // dlsym through the library's handle also finds GLib's functions, which it depends on.
  const bool complete = look_up(handle, "secret_password_store_sync", l.password_store_sync) &&
                        look_up(handle, "secret_password_lookup_sync", l.password_lookup_sync) &&
                        look_up(handle, "secret_password_free", l.password_free) &&
                        look_up(handle, "g_error_free", l.error_free) &&
                        look_up(handle, "g_io_error_quark", l.io_error_quark) &&
                        look_up(handle, "g_spawn_error_quark", l.spawn_error_quark) &&
                        look_up(handle, "g_dbus_error_quark", l.dbus_error_quark) &&
                        look_up(handle, "g_log_set_writer_func", l.log_set_writer_func) &&
                        look_up(handle, "g_log_set_default_handler", l.log_set_default_handler);
  if (!complete) {
    const std::string why = last_dl_error();
    ::dlclose(handle);
    return fail(why);
  }
  // The handle is never closed (see the header), so it need not be kept.
  return std::shared_ptr<const SecretLibrary>(std::move(library));
}

}  // namespace velk::platform

namespace velk {

namespace {

using platform::SecretLibrary;

constexpr const char* kService = "velk";
// How every error that means "there is no Secret Service to ask" begins.
constexpr std::string_view kNoSecretService = "no Secret Service (keyring) can be reached";

// GLib and libsecret would otherwise print their own warnings on standard error, which
// carries only this program's lines. GLib accepts a log writer once per process.
GLogWriterOutput drop_glib_log(GLogLevelFlags, const GLogField*, gsize, gpointer) {
  return G_LOG_WRITER_HANDLED;
}

// The process's one copy of the library, loaded on the first call from any thread (a
// function-local static is initialized once even when threads race to it).
const Result<std::shared_ptr<const SecretLibrary>>& secret_library() {
  static const Result<std::shared_ptr<const SecretLibrary>> loaded = [] {
    auto library = platform::load_secret_library(platform::kSecretLibrary);
    if (library) {
      (*library)->log_set_writer_func(drop_glib_log, nullptr, nullptr);
      (*library)->log_set_default_handler(
          [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
    }
    return library;
  }();
  return loaded;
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
std::string plain_cause(const SecretLibrary& lib, const GError* error) {
  const GQuark io_error = lib.io_error_quark();
  if (error->domain == io_error || error->domain == lib.spawn_error_quark()) {
    if (error->domain == io_error &&
        (error->code == G_IO_ERROR_TIMED_OUT || error->code == G_IO_ERROR_CANCELLED)) {
      return {};
    }
    const char* why =
        bus_address_set()
            ? "the D-Bus session bus named in DBUS_SESSION_BUS_ADDRESS does not answer"
            : "this session has no D-Bus session bus, as on a server reached over SSH";
    return fmt::format("{}: {}", kNoSecretService, why);
  }
  if (error->domain == lib.dbus_error_quark() &&
      (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
       error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
       error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
       error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND)) {
    return fmt::format("{}: no keyring (such as gnome-keyring) runs on this session's D-Bus bus",
                       kNoSecretService);
  }
  return {};
}

Error store_error(const SecretLibrary& lib, GError* error, const char* fallback) {
  std::string text = fallback;
  if (error != nullptr) {
    text = plain_cause(lib, error);
    if (text.empty() && error->message != nullptr) text = error->message;
    lib.error_free(error);
  }
  return Error::config(std::move(text));
}

class SecretServiceEntry final : public CredentialEntry {
 public:
  explicit SecretServiceEntry(std::string account) : account_(std::move(account)) {}

  Result<void> set_password(const std::string& secret) override {
    const auto& library = secret_library();
    if (!library) return library.error();
    const SecretLibrary& lib = **library;
    const std::string label = fmt::format("{} {}", kService, account_);
    GError* error = nullptr;
    const gboolean ok = lib.password_store_sync(
        &velk_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", kService, "account", account_.c_str(), nullptr);
    if (!ok || error != nullptr) return store_error(lib, error, "Failed to store the secret");
    return {};
  }

  Result<std::string> get_password() override {
    const auto& library = secret_library();
    if (!library) return library.error();
    const SecretLibrary& lib = **library;
    GError* error = nullptr;
    gchar* found = lib.password_lookup_sync(&velk_schema(), nullptr, &error, "service", kService,
                                            "account", account_.c_str(), nullptr);
    if (error != nullptr) {
      if (found != nullptr) lib.password_free(found);
      return store_error(lib, error, "");
    }
    // A locked store and a missing item look the same here.
    if (found == nullptr) return Error::config(std::string(kNoCredentialEntry));
    std::string secret(found);
    lib.password_free(found);  // wipes the buffer before freeing it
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
  if (error.detail().starts_with(platform::kLibraryMissing)) {
    return "install Debian's libsecret-1-0 package (`apt-get install libsecret-1-0`)";
  }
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
