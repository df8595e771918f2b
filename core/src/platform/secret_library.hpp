// libsecret loaded at run time. Linking it would map GLib, GIO, GObject and a dozen more
// libraries into every run, also the ones that never touch a credential; loaded on the first
// credential read or write, they cost only those runs.
#pragma once

#include <velk/result.hpp>

#include <memory>

namespace velk::platform {

// Debian's runtime library (package libsecret-1-0).
inline constexpr const char* kSecretLibrary = "libsecret-1.so.0";

// The libsecret and GLib functions the credential store calls (defined in secret_store.cpp,
// which alone includes the libsecret headers).
struct SecretLibrary;

// Loads `soname` and looks up every function the store calls. Fails with a ConfigError that
// says the library could not be loaded and why (not installed, or a function missing). The
// library stays loaded: GLib cannot be unloaded safely.
Result<std::shared_ptr<const SecretLibrary>> load_secret_library(const char* soname);

}  // namespace velk::platform
