// The built velk-cli binary: exit statuses and which stream each line goes to. Every run
// gets HOME in a fresh temporary directory and a deadline.
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Table-driven tests that launch the command-line program as a child process and judge it purely
// by exit status, stdout and stderr. Each test creates a temporary directory, lists its cases in a
// local struct array, and passes every row through run_cli, which returns the captured result. The
// three tests follow a run's progress: argument parsing expects status 0 or 2, while config
// loading and connecting both expect 1. Rows within a test share one directory, so files written
// there persist between runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using velk::test::TempDir;

using Outcome = velk::test::CliOutcome;

// Runs velk-cli with `args`. HOME is `home` (unset when empty); VELK_DEBUG is removed.
Outcome run_cli(const std::vector<std::string>& args, const std::string& home) {
  velk::test::CliOptions options;
  // The explicit optional type is needed because a bare std::string and std::nullopt have no
  // common type for the conditional operator.
  options.env["HOME"] = home.empty() ? std::nullopt : std::optional<std::string>(home);
  return velk::test::run_cli(args, options);
}

// Line endings are dropped and blank lines are kept as empty strings: "a\n\nb\n" gives "a", "",
// "b". A missing final newline does not change the result, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Fragments are searched for separately, so the order and spacing of the help screen may change
// without failing the test, but the wording may not.
const char* const kHelpTexts[] = {
    "Tarnwick Trader CLI",
    "-c,--config CONFIG",
    "Path to config file",
    "Connect and show account status",
    "Connect and show open positions",
    "Connect and show pending orders",
    "Show accounts",
    "Probe trade journal and trade history endpoints (dumps raw JSON)",
};

TEST(Cli, CommandLineParsing) {
  // Message demands only non-empty text ending in a newline; Help and Version add content checks
  // on top of that.
  enum class Expect { Help, Version, Message };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    bool on_stdout;  // where the text goes; the other stream stays empty
    Expect text;
  };
  const Case cases[] = {
      {"no argument", {}, 2, false, Expect::Help},
      {"--help", {"--help"}, 0, true, Expect::Help},
      {"-h after a subcommand", {"status", "-h"}, 0, true, Expect::Message},
      {"--version", {"--version"}, 0, true, Expect::Version},
      {"unknown subcommand", {"bogus"}, 2, false, Expect::Message},
      {"unknown option", {"--nope", "status"}, 2, false, Expect::Message},
      {"option without value", {"-c"}, 2, false, Expect::Message},
      {"option but no subcommand", {"-c", "x.toml"}, 2, false, Expect::Message},
      {"option after the subcommand", {"status", "-c", "x.toml"}, 2, false, Expect::Message},
      {"two subcommands", {"status", "orders"}, 2, false, Expect::Message},
  };
  TempDir home;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run_cli(c.args, home.path().string());
    EXPECT_EQ(r.status, c.status);
    const std::string& text = c.on_stdout ? r.out : r.err;
    const std::string& other = c.on_stdout ? r.err : r.out;
    EXPECT_EQ(other, "");
    // Fatal because back() on an empty string is undefined. A failure here leaves the whole test,
    // so the remaining rows do not run.
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    if (c.text == Expect::Help) {
      for (const char* help : kHelpTexts) EXPECT_NE(text.find(help), std::string::npos) << help;
    } else if (c.text == Expect::Version) {
      // rfind with position 0 can match only at the start, which makes it a prefix test. The
      // version number after the prefix is left open.
      EXPECT_EQ(text.rfind("velk-cli ", 0), 0u) << text;
    }
  }
}

TEST(Cli, ConfigLoadFailuresStopBeforeConnecting) {
  TempDir home;
  const fs::path missing = home.path() / "nowhere" / "config.toml";
  const fs::path default_path = home.path() / ".config" / "velk" / "config.toml";
  const fs::path bad = home.path() / "bad.toml";
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the child process reads it.
  std::ofstream(bad) << "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // Empty makes run_cli unset HOME, which leaves no base for the default config path.
    std::string home;
    std::string expected_prefix;  // of the one stderr line
    // False where the parser's own detail follows the prefix, so that its wording is not pinned.
    bool whole_line;
  };
  const Case cases[] = {
      {"--config names a missing file",
       {"-c", missing.string(), "status"},
       home.path().string(),
       "Error loading config: config error: Config file not found: " + missing.string() +
           ". Copy config.example.toml to " + missing.string(),
       true},
      {"default path under HOME",
       {"accounts"},
       home.path().string(),
       "Error loading config: config error: Config file not found: " + default_path.string() +
           ". Copy config.example.toml to " + default_path.string(),
       true},
      {"HOME unset",
       {"orders"},
       "",
       "Error loading config: config error: Cannot determine home directory",
       true},
      {"schema error",
       {"--config=" + bad.string(), "positions"},
       home.path().string(),
       "Error loading config: config error: Failed to parse " + bad.string() + ": ",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run_cli(c.args, c.home);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const auto lines = lines_of(r.err);
    // Exactly one line also proves that no "Connecting to" line came before the error. It must be
    // fatal, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u) << r.err;
    if (c.whole_line) {
      EXPECT_EQ(lines[0], c.expected_prefix);
    } else {
      EXPECT_EQ(lines[0].rfind(c.expected_prefix, 0), 0u) << lines[0];
    }
  }
}

TEST(Cli, ConnectFailureReportsOnStderrOnly) {
  TempDir home;
  // The expected failures depend on nothing listening on this port until the last run has
  // finished.
  const int port = velk::test::closed_loopback_port();
  // The simulator's credentials, which every test using the shared Secret Service stores.
  const std::string secret = velk::test::kSimPassword;
  struct Case {
    const char* name;
    std::string toml;
    // Expected in the first stderr line. In the ibkr row it differs from gateway_address, which is
    // where the closed port goes.
    std::string base_url;
  };
  const std::string dx_url = "http://127.0.0.1:" + std::to_string(port);
  const Case cases[] = {
      {"dxtrade with credentials in the file",
       "[broker]\nbase_url = \"" + dx_url + "\"\n" + velk::test::sim_credentials_toml(), dx_url},
      {"ibkr prints base_url too",
       "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://unused.example\"\n"
       "gateway_address = \"127.0.0.1:" +
           std::to_string(port) + "\"\n",
       "https://unused.example"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"status", "positions", "orders", "accounts"}) {
      SCOPED_TRACE(std::string(c.name) + " / " + command);
      const fs::path file = home.path() / "config.toml";
      // Opening truncates the file, so each run sees only its own row's settings even though the
      // path is reused.
      std::ofstream(file) << c.toml;
      const Outcome r = run_cli({"-c", file.string(), command}, home.path().string());
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      const auto lines = lines_of(r.err);
      // Two lines are the minimum for front and back to be different lines.
      ASSERT_GE(lines.size(), 2u) << r.err;
      EXPECT_EQ(lines.front(), "Connecting to " + c.base_url + "...");
      EXPECT_EQ(lines.back().rfind("Connection failed: ", 0), 0u) << r.err;
      // Only our own lines: no library warnings, no secrets.
      for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        // Covers only the lines between first and last: with four lines, indices 1 and 2; with
        // two, none.
        EXPECT_EQ(lines[i].rfind('[', 0), 0u) << lines[i];
      }
      // Searches all of stderr, including the first and last lines that the loop skips; stdout is
      // already expected to be empty.
      EXPECT_EQ(r.err.find(secret), std::string::npos);
    }
  }
}

}  // namespace
