// `velk-sim [dxtrade]`: loads a scenario, starts the platform on 127.0.0.1 and prints its base
// URL as the first line of standard output, so scripts and tests can read where it listens.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <velk/sim/dx_scenario.hpp>
#include <velk/sim/dx_server.hpp>
#include <velk/sim/entry.hpp>

namespace velk::sim {
namespace {

// Written under a temporary name and renamed, so a reader polling the file never sees half.
bool write_ready_file(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << '\n';
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int dxtrade_main(int argc, char** argv) {
  CLI::App app{"velk-sim: a local DXtrade platform for tests, demos and benchmarks"};
  std::string scenario_name;
  std::string scenario_dir;
  int port = 0;
  DxServerOptions options;
  std::string ready_file;
  app.add_option("--scenario", scenario_name, "scenario name or TOML file")->required();
  app.add_option("--scenario-dir", scenario_dir,
                 "directory of <name>.toml scenarios (default: $VELK_SIM_SCENARIOS)");
  app.add_option("--port", port, "port on 127.0.0.1 (default: a free one)")
      ->check(CLI::Range(0, 65535));
  app.add_flag("--tls", options.tls, "serve HTTPS/WSS");
  app.add_option("--cert", options.cert_file, "PEM certificate chain (default: generate one)");
  app.add_option("--key", options.key_file, "PEM private key for --cert");
  app.add_option("--ca-out", options.ca_out, "write the generated CA certificate here");
  app.add_option("--record", options.record_file, "append every request as JSON lines here");
  app.add_option("--ready-file", ready_file, "write the base URL here once listening");
  app.add_option("--quotes-per-second", options.quotes_per_second,
                 "load mode: push this many QUOTE frames per second")
      ->check(CLI::NonNegativeNumber);
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e, std::cout, std::cerr);
    return 2;
  }
  if (!options.key_file.empty() && options.cert_file.empty()) {
    std::cerr << "velk-sim: --key needs --cert\n";
    return 2;
  }

  auto scenario = load_dx_scenario(scenario_name, scenario_dir);
  if (!scenario) {
    std::cerr << fmt::format("velk-sim: {}\n", scenario.error().message());
    return 1;
  }
  options.scenario = std::move(*scenario);
  options.port = static_cast<std::uint16_t>(port);
  options.handle_signals = true;
  auto server = DxServer::create(std::move(options));
  if (!server) {
    std::cerr << fmt::format("velk-sim: {}\n", server.error().message());
    return 1;
  }
  // The ready file first: whoever reads either signal finds both in place.
  const std::string url = (*server)->base_url();
  if (!ready_file.empty() && !write_ready_file(ready_file, url)) {
    std::cerr << fmt::format("velk-sim: cannot write ready file '{}'\n", ready_file);
    return 1;
  }
  std::cout << url << std::endl;
  (*server)->run();
  return 0;
}

}  // namespace velk::sim
