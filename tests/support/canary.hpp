// The secrets canary of the end-to-end tests. The simulators' user logs in with a name and
// password found nowhere else (set in tests/CMakeLists.txt), and the tests leave what velk-cli
// wrote in $VELK_CANARY_DIR: each run's output (runs/), and every TempDir with its configs,
// debug logs and recordings (scratch/). tests/scripts/canary_scan.py then fails the suite
// if either string is in there, the recorded login request apart.
#pragma once

#include "support/files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace velk::test {

inline constexpr const char* kSimUser = VELK_CANARY_USER;
inline constexpr const char* kSimPassword = VELK_CANARY_PASSWORD;

// A TOML string holding `value` with its last character as a \u escape: inputs the tests
// write (scenarios, configs) carry the credentials without their literal text, so the scan
// only finds what a program wrote.
inline std::string toml_secret(std::string_view value) {
  std::string out = "\"";
  out += value.substr(0, value.size() - 1);
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned char>(value.back()));
  return out + escape + "\"";
}

// The config lines of the simulator's user.
inline std::string sim_credentials_toml() {
  return "username = " + toml_secret(kSimUser) + "\npassword = " + toml_secret(kSimPassword) + "\n";
}

// The demo scenario (sim/scenarios/demo.toml) with the canary user in place of "demo".
inline std::string sim_scenario_text() {
  std::string text = read_file(std::filesystem::path(VELK_SOURCE_DIR) / "sim/scenarios/demo.toml");
  const std::string demo_user = "[[users]]\nusername = \"demo\"\npassword = \"demo-password\"\n";
  const auto at = text.find(demo_user);
  if (at == std::string::npos) {
    ADD_FAILURE() << "sim/scenarios/demo.toml no longer has the demo user block";
    return text;
  }
  return text.replace(at, demo_user.size(), "[[users]]\n" + sim_credentials_toml());
}

// Appends `text` to runs/<pid>.log in the canary directory (nothing without one).
inline void canary_keep(const std::string& text) {
  const auto dir = canary_dir();
  if (!dir) return;
  std::error_code ec;
  std::filesystem::create_directories(*dir / "runs", ec);
  std::ofstream(*dir / "runs" / (std::to_string(::getpid()) + ".log"), std::ios::app) << text;
}

}  // namespace velk::test
