// Which shared libraries a velk-cli run maps, as the dynamic loader itself reports them
// (LD_DEBUG=files lists every library loaded at start and every one loaded later). The
// Secret Service library and GLib under it, and ICU, are loaded only by runs that need them.
// The DXtrade run needs the Secret Service of scripts/with-keyring.sh.
#include "support/broker_setups.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace velk::test {
namespace {

// The names after "file=" in the loader's report, e.g. "libglib-2.0.so.0".
std::set<std::string> loaded_libraries(const std::string& report) {
  std::set<std::string> names;
  static const std::regex file(R"(file=(\S+) \[)");
  for (std::sregex_iterator it(report.begin(), report.end(), file), end; it != end; ++it) {
    names.insert((*it)[1].str());
  }
  return names;
}

std::string joined(const std::set<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += n + " ";
  return out;
}

// Libraries no run without a credential needs.
constexpr const char* kOnDemand[] = {"libsecret-1", "libglib-2.0", "libgio-2.0", "libgobject-2.0",
                                     "libicuuc"};

bool has_library(const std::set<std::string>& names, const std::string& prefix) {
  for (const auto& n : names) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

CliOptions with_loader_report() {
  CliOptions options;
  options.env["LD_DEBUG"] = "files";
  return options;
}

TEST(LoadedLibraries, RunsWithoutACredentialMapNoSecretServiceGlibOrIcu) {
  TwsSetup tws;
  ASSERT_TRUE(tws.started());
  const std::vector<std::vector<std::string>> commands = {{"--version"}, {"status"}, {"orders"}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const auto run = tws.run(args, with_loader_report());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto names = loaded_libraries(run.err);
    // The report is there: the C library is always loaded.
    ASSERT_TRUE(names.count("libc.so.6")) << run.err;
    for (const char* prefix : kOnDemand) {
      EXPECT_FALSE(has_library(names, prefix)) << prefix << " in " << joined(names);
    }
  }
}

TEST(LoadedLibraries, ADxTradeRunLoadsTheSecretServiceLibraryForItsCredentials) {
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
    GTEST_SKIP() << "needs scripts/with-keyring.sh";
  }
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  const auto run = dx.run({"status"}, with_loader_report());
  ASSERT_EQ(run.status, 0) << run.err;
  const auto names = loaded_libraries(run.err);
  EXPECT_TRUE(names.count("libsecret-1.so.0")) << joined(names);
  EXPECT_TRUE(names.count("libglib-2.0.so.0")) << joined(names);
  EXPECT_FALSE(has_library(names, "libicuuc")) << joined(names);
}

}  // namespace
}  // namespace velk::test
