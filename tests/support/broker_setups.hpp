// Ready-made brokers for end-to-end runs of the built velk-cli: a DXtrade platform (velk-sim
// over TLS playing the demo scenario for the canary user, optionally with extra TOML) or a
// TWS simulator, each with a private HOME whose config points at it. DXtrade runs need the
// Secret Service of scripts/with-keyring.sh.
#pragma once

#include "support/canary.hpp"
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/ports.hpp"
#include "support/sim_process.hpp"

#include <velk/sim/tws_sim.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace velk::test {

// A HOME with .config/velk/config.toml.
class CliHome {
 public:
  CliHome() : dir_("velk-e2e") { std::filesystem::create_directories(config_path().parent_path()); }

  std::filesystem::path path() const { return dir_.path() / "home"; }
  std::filesystem::path config_path() const { return path() / ".config/velk/config.toml"; }
  const std::filesystem::path& scratch() const { return dir_.path(); }
  void write_config(const std::string& toml) const { std::ofstream(config_path()) << toml; }

  // velk-cli with HOME here and `options.env` on top.
  CliOutcome run(const std::vector<std::string>& args, CliOptions options = {}) const {
    options.env["HOME"] = path().string();
    return run_cli(args, options);
  }

 private:
  TempDir dir_;
};

// velk-sim over TLS playing the demo scenario, `top_keys` placed before it and `tables`
// after it (so they can add top-level keys and tables), with a config for the canary user;
// `broker_toml` adds lines to its [broker] table.
class DxSetup {
 public:
  explicit DxSetup(const std::string& top_keys = "", const std::string& tables = "",
                   const std::string& account_toml = "allow_live = false",
                   const std::string& broker_toml = "") {
    const auto& dir = home_.scratch();
    std::ofstream(dir / "scenario.toml") << top_keys << "\n"
                                         << sim_scenario_text() << "\n"
                                         << tables << "\n";
    sim_.emplace(std::vector<std::string>{"--scenario", (dir / "scenario.toml").string(), "--tls",
                                          "--ca-out", (dir / "ca.pem").string(), "--record",
                                          (dir / "record.jsonl").string()},
                 dir);
    home_.write_config("[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" + sim_->base_url() +
                       "\"\n" + sim_credentials_toml() + broker_toml + "\n\n[account]\n" +
                       account_toml + "\n");
  }

  const std::string& base_url() const { return sim_->base_url(); }
  std::string sim_errors() const { return sim_->errors(); }
  std::filesystem::path record_file() const { return home_.scratch() / "record.jsonl"; }
  const CliHome& home() const { return home_; }

  CliOutcome run(const std::vector<std::string>& args, CliOptions options = {}) const {
    options.env["SSL_CERT_FILE"] = (home_.scratch() / "ca.pem").string();
    return home_.run(args, options);
  }

 private:
  CliHome home_;
  std::optional<SimProcess> sim_;
};

// The TWS simulator in this process, playing `scenario` (the default one unless given).
class TwsSetup {
 public:
  static sim::TwsScenario default_scenario() {
    std::string error;
    auto s = sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
    EXPECT_TRUE(s) << error;
    return s.value_or(sim::TwsScenario{});
  }

  // `broker_toml` adds lines to the config's [broker] table.
  explicit TwsSetup(sim::TwsScenario scenario = default_scenario(),
                    const std::string& broker_toml = "")
      : sim_(std::make_unique<sim::TwsSimulator>(std::move(scenario))) {
    std::string error;
    started_ = sim_->start(0, error);
    EXPECT_TRUE(started_) << error;
    home_.write_config(
        "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\n"
        "gateway_address = \"127.0.0.1:" +
        std::to_string(sim_->port()) + "\"\n" + broker_toml + "\n");
  }

  bool started() const { return started_; }
  sim::TwsSimulator& sim() { return *sim_; }
  const CliHome& home() const { return home_; }
  CliOutcome run(const std::vector<std::string>& args, CliOptions options = {}) const {
    return home_.run(args, options);
  }

 private:
  CliHome home_;
  std::unique_ptr<sim::TwsSimulator> sim_;
  bool started_ = false;
};

}  // namespace velk::test
