#include "driver.hpp"

#include "command.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "terminal_text.hpp"

#include <velk/config.hpp>
#include <velk/dxtrade.hpp>
#include <velk/ibkr.hpp>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#ifndef VELK_VERSION
#define VELK_VERSION "0.0.0"
#endif

namespace velk::cli {

namespace {

struct Parsed {
  GlobalOptions global;
  Command* command = nullptr;
};

// Whether --json is among the global options, read from the raw arguments: when parsing
// fails, the parsed flag is not there to ask.
bool json_requested(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--json") return true;
  }
  return false;
}

// Parses the command line into `parsed`, or returns the exit status the run ends with.
std::optional<int> parse(int argc, char** argv, CLI::App& app,
                         const std::vector<std::unique_ptr<Command>>& commands, Parsed& parsed,
                         std::ostream& out, std::ostream& err) {
  std::string config_path;
  std::string account;
  CLI::Option* config_opt =
      app.add_option("-c,--config", config_path, "Path to config file")->type_name("CONFIG");
  CLI::Option* account_opt =
      app.add_option("-a,--account", account, "Use this account instead of [account] id")
          ->type_name("ID");
  app.add_flag("--json", parsed.global.json, "Print JSON (schema velk/1) on standard output");
  app.set_version_flag("--version", fmt::format("velk-cli {}", VELK_VERSION));

  std::vector<std::pair<CLI::App*, Command*>> subcommands;
  for (const auto& command : commands)
    subcommands.emplace_back(command->add_to(app), command.get());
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
    if (json_requested(argc, argv)) json::print(out, json::usage_error_document(e.what()));
    (void)app.exit(e, out, err);
    return kExitUsage;
  }

  if (config_opt->count() > 0) parsed.global.config = config_path;
  if (account_opt->count() > 0) parsed.global.account = account;
  for (const auto& [sub, command] : subcommands) {
    if (sub->parsed()) parsed.command = command;
  }
  return std::nullopt;
}

// One line on standard error, and with --json the error document on standard output.
int fail(const GlobalOptions& global, std::ostream& out, std::ostream& err, const std::string& line,
         const Error& error) {
  if (global.json) json::print(out, json::error_document(error));
  err << line << std::endl;
  return kExitFailure;
}

std::optional<std::string> check_account_option(const GlobalOptions& global) {
  if (!global.account) return std::nullopt;
  const std::string& id = *global.account;
  if (id.empty()) return "the account id given with --account is empty";
  for (unsigned char c : id) {
    if (c <= ' ' || c == 0x7f)
      return fmt::format("the account id '{}' has blanks or control characters", id);
  }
  return std::nullopt;
}

}  // namespace

Result<BrokerSession> connect_session(const Config& config, ConnectMode mode, SnapshotParts needs,
                                      bool exact_account) {
  if (config.broker.broker_type == BrokerType::Ibkr) {
    auto options = velk::ibkr::connect_options(config.broker);
    options.exact_account = exact_account;
    if (mode == ConnectMode::Trade) {
      // An order goes to the account asked for or nowhere, and waits for nothing it does
      // not read; DXtrade's own checks already refuse an account that did not become current.
      options.exact_account = true;
      options.load = needs;
    }
    return velk::ibkr::connect(config, options);
  }
  if (mode == ConnectMode::Trade) return velk::dxtrade::connect_to_trade(config, needs);
  return velk::dxtrade::connect(config);
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  Terminal no_terminal{std::cin, false};
  return run(argc, argv, out, err, no_terminal);
}

int run(int argc, char** argv, std::ostream& raw_out, std::ostream& raw_err, Terminal terminal) {
  CLI::App app{"Tarnwick Trader CLI", "velk-cli"};
  const auto commands = all_commands();
  Parsed parsed;
  if (auto status = parse(argc, argv, app, commands, parsed, raw_out, raw_err)) return *status;
  const GlobalOptions& global = parsed.global;
  // From here on commands print broker texts: every text line is escaped on its way out.
  // JSON goes out exact, as its own escaping already keeps it safe.
  EscapingStream escaped_out(raw_out);
  EscapingStream err(raw_err);
  std::ostream& out = global.json ? raw_out : escaped_out;

  auto usage = check_account_option(global);
  if (!usage) usage = parsed.command->check();
  if (usage) {
    if (global.json) json::print(out, json::usage_error_document(*usage));
    err << "Usage error: " << *usage << std::endl;
    return kExitUsage;
  }

  std::optional<std::filesystem::path> path;
  if (global.config) path = std::filesystem::path(*global.config);
  if (parsed.command->loads_config()) {
    Config unloaded;
    RunContext ctx{global, unloaded, nullptr, out, err, terminal, path};
    const int status = parsed.command->run(ctx);
    out.flush();
    return status;
  }
  auto config = Config::load(path);
  if (!config) {
    return fail(global, out, err, fmt::format("Error loading config: {}", config.error().message()),
                config.error());
  }
  if (global.account) config->account.id = *global.account;
  if (auto refused = parsed.command->unsupported(*config)) {
    return fail(global, out, err, refused->message(), *refused);
  }

  RunContext ctx{global, *config, nullptr, out, err, terminal, path};
  const ConnectMode mode = parsed.command->connect_mode();
  if (mode == ConnectMode::None) return parsed.command->run(ctx);

  err << fmt::format("Connecting to {}...", config->broker.base_url) << std::endl;
  // An account named with -a is shown or nowhere; [account] id alone may fall back.
  auto session = connect_session(*config, mode, parsed.command->trade_needs(*config),
                                 global.account.has_value());
  if (!session) {
    return fail(global, out, err, fmt::format("Connection failed: {}", session.error().message()),
                session.error());
  }
  ctx.session = &*session;
  const int status = parsed.command->run(ctx);
  out.flush();
  return status;
}

}  // namespace velk::cli
