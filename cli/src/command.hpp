// What every velk-cli subcommand has in common: the global options, what it needs from the
// broker connection, and the context it runs in. The driver owns parsing, configuration,
// connecting and error reporting; a command owns its options, its checks and its output.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/error.hpp>

#include <CLI/CLI.hpp>

#include <istream>
#include <optional>
#include <ostream>
#include <string>

namespace velk::cli {

struct GlobalOptions {
  std::optional<std::string> config;   // -c, --config
  std::optional<std::string> account;  // -a, --account: replaces [account] id for this run
  bool json = false;                   // --json
};

// How much of the broker connection a command needs before it runs.
enum class ConnectMode {
  Snapshot,  // the full first snapshot, as the reports show it
  Trade,     // enough to act on the account safely: the account list and the guard
  None,      // the command connects (or not) by itself
};

// The terminal a confirmation is asked on; `interactive` is false when input is not a tty.
struct Terminal {
  std::istream& in;
  bool interactive = false;
};

struct RunContext {
  const GlobalOptions& global;
  Config& config;          // loaded, with -a applied
  BrokerSession* session;  // null when the command connects by itself
  std::ostream& out;
  std::ostream& err;
  Terminal terminal;
  std::optional<std::filesystem::path> config_path;  // as given with -c
};

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// A request was written in full and no answer came: it may have been carried out.
constexpr int kExitUnknown = 3;

class Command {
 public:
  virtual ~Command() = default;
  // Adds the subcommand with its options and help to the parser.
  virtual CLI::App* add_to(CLI::App& app) = 0;
  // After parsing, before the configuration is read or anything connects: the one-line
  // message of a usage error (exit status 2), or nothing.
  virtual std::optional<std::string> check() const { return std::nullopt; }
  // After the configuration is read, before anything connects: the error that ends the run
  // (status 1) when the configured broker cannot serve the command, or nothing.
  virtual std::optional<Error> unsupported(const Config& config) const {
    (void)config;
    return std::nullopt;
  }
  virtual ConnectMode connect_mode() const { return ConnectMode::Snapshot; }
  // With ConnectMode::Trade: the parts of the first snapshot the command reads besides the
  // account list (a close reads the positions, cancel --all the orders). After check().
  virtual SnapshotParts trade_needs(const Config& config) const {
    (void)config;
    return {};
  }
  // True for a command that loads the configuration itself (it reports a bad file as its
  // own result); the driver then hands it a default Config and only the -c path.
  virtual bool loads_config() const { return false; }
  virtual int run(RunContext& ctx) = 0;
};

}  // namespace velk::cli
