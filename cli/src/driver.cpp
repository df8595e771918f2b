#include "driver.hpp"

#include "probe.hpp"
#include "reports.hpp"

#include <velk/config.hpp>
#include <velk/dxtrade.hpp>
#include <velk/ibkr.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <optional>
#include <string>

#ifndef VELK_VERSION
#define VELK_VERSION "0.0.0"
#endif

namespace velk::cli {

namespace {

enum class Command { Status, Positions, Orders, Accounts, ProbeHistory };

struct Cli {
  std::optional<std::string> config;
  Command command = Command::Status;
};

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Parses the command line into `cli`, or returns the exit status the run ends with.
std::optional<int> parse(int argc, char** argv, Cli& cli, std::ostream& out, std::ostream& err) {
  CLI::App app{"Tarnwick Trader CLI", "velk-cli"};
  std::string config_path;
  CLI::Option* config_opt =
      app.add_option("-c,--config", config_path, "Path to config file")->type_name("CONFIG");
  app.set_version_flag("--version", fmt::format("velk-cli {}", VELK_VERSION));

  const std::pair<const char*, const char*> subcommands[] = {
      {"status", "Connect and show account status"},
      {"positions", "Connect and show open positions"},
      {"orders", "Connect and show pending orders"},
      {"accounts", "Show accounts"},
      {"probe-history", "Probe trade journal and trade history endpoints (dumps raw JSON)"},
  };
  for (const auto& [name, help] : subcommands) app.add_subcommand(name, help);
  app.require_subcommand(1);

  if (argc <= 1) {
    err << app.help();
    return kExitUsage;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    // CLI11's own exit codes are not ours: every usage error ends with 2.
    (void)app.exit(e, out, err);
    return kExitUsage;
  }

  if (config_opt->count() > 0) cli.config = config_path;
  const std::string chosen = app.get_subcommands().front()->get_name();
  constexpr Command kCommands[] = {Command::Status, Command::Positions, Command::Orders,
                                   Command::Accounts, Command::ProbeHistory};
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    if (chosen == subcommands[i].first) cli.command = kCommands[i];
  }
  return std::nullopt;
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Cli cli;
  if (auto status = parse(argc, argv, cli, out, err)) return *status;

  std::optional<std::filesystem::path> path;
  if (cli.config) path = std::filesystem::path(*cli.config);
  auto config = Config::load(path);
  if (!config) {
    err << fmt::format("Error loading config: {}", config.error().message()) << std::endl;
    return kExitFailure;
  }

  err << fmt::format("Connecting to {}...", config->broker.base_url) << std::endl;
  auto session = config->broker.broker_type == BrokerType::Ibkr ? velk::ibkr::connect(*config)
                                                                : velk::dxtrade::connect(*config);
  if (!session) {
    err << fmt::format("Connection failed: {}", session.error().message()) << std::endl;
    return kExitFailure;
  }

  switch (cli.command) {
    case Command::Status:
      print_status(session->state, out);
      break;
    case Command::Positions:
      print_positions(session->state, out);
      break;
    case Command::Orders:
      print_orders(session->state, out);
      break;
    case Command::Accounts:
      print_accounts(session->state, out);
      break;
    case Command::ProbeHistory:
      return run_probe(*session, out, err);
  }
  out.flush();
  return 0;
}

}  // namespace velk::cli
