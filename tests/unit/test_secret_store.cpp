// Loading libsecret at run time. The store's reads and writes through the loaded library run
// against the real Secret Service in test_config and the end-to-end tests.
#include "platform/secret_library.hpp"

#include <velk/config.hpp>

#include <gtest/gtest.h>

#include <string>

namespace velk::platform {
namespace {

TEST(SecretLibrary, ALibraryThatCannotServeSaysSoAndHowToFixIt) {
  const struct {
    const char* name;
    const char* soname;
    const char* cause;  // dlerror's words for it
  } cases[] = {
      {"not installed", "libsecret-velk-missing.so.0", "cannot open shared object file"},
      {"not libsecret", "libc.so.6", "undefined symbol: secret_password_store_sync"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto library = load_secret_library(c.soname);
    ASSERT_FALSE(library);
    const Error& error = library.error();
    EXPECT_EQ(error.kind(), ErrorKind::ConfigError);
    const std::string text = error.detail();
    EXPECT_TRUE(text.starts_with("the Secret Service library (" + std::string(c.soname) +
                                 ") could not be loaded: "))
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    // The fix is the package, not starting a Secret Service.
    const auto fix = credential_store_fix(error);
    ASSERT_TRUE(fix) << text;
    EXPECT_NE(fix->find("apt-get install libsecret-1-0"), std::string_view::npos);
    EXPECT_EQ(fix->find("Secret Service"), std::string_view::npos);
  }
}

TEST(SecretLibrary, TheInstalledLibraryHasEveryFunctionTheStoreCalls) {
  const auto library = load_secret_library(kSecretLibrary);
  ASSERT_TRUE(library) << library.error().detail();
  EXPECT_NE(*library, nullptr);
}

}  // namespace
}  // namespace velk::platform
