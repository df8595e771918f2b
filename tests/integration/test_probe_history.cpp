// velk-cli probe-history against a velk-sim process over TLS: the orders replayed after the
// request are dumped and counted, a silent replay ends in the "No ORDERS" line, and the
// window starts at New York midnight of the local date of the zone named by TZ (computed
// independently with Python's zoneinfo). Each run listens ten seconds. Needs the Secret
// Service of scripts/with-keyring.sh.
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using velk::test::read_file;
using namespace std::chrono_literals;

std::string shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Midnight in New York of today's date in `zone`, epoch milliseconds.
std::string python_midnight(const std::string& zone) {
  return shell(
      "/usr/bin/python3 -c \"import datetime, zoneinfo; "
      "d = datetime.datetime.now(zoneinfo.ZoneInfo('" +
      zone +
      "')).date(); "
      "print(int(datetime.datetime(d.year, d.month, d.day, "
      "tzinfo=zoneinfo.ZoneInfo('America/New_York')).timestamp() * 1000))\"");
}

struct ProbeRun {
  int status = -1;
  std::string out;
  std::string err;
};

class Sim {
 public:
  // The demo scenario with `account_keys` added to its paper account and `extra` at the end.
  Sim(const std::string& name, const std::string& account_keys, const std::string& extra)
      : temp_("velk-probe-" + name), dir_(temp_.path()) {
    fs::create_directories(dir_ / "home/.config/velk");
    std::string demo = velk::test::sim_scenario_text();
    const std::string anchor = "id = \"D-10042\"\n";
    if (const auto at = demo.find(anchor); at != std::string::npos) {
      demo.insert(at + anchor.size(), account_keys + "\n");
    }
    // The switch at connect answers without pushing the account again, so only the replay
    // brings orders.
    std::ofstream(dir_ / "scenario.toml")
        << demo << "\n"
        << extra << "\n[[routes]]\npath = \"/api/accounts/switch\"\nstatus = 200\nbody = \"{}\"\n";
    std::vector<std::string> args = {"--scenario",
                                     (dir_ / "scenario.toml").string(),
                                     "--tls",
                                     "--ca-out",
                                     (dir_ / "ca.pem").string(),
                                     "--record",
                                     (dir_ / "record.jsonl").string()};
    sim_.emplace(std::move(args), dir_);
    base_url_ = sim_->base_url();
  }
  bool up() const { return !base_url_.empty(); }

  // The simulator's request log, one JSON document per line.
  std::vector<nlohmann::json> requests() const {
    std::istringstream lines(shell("curl -s --cacert '" + (dir_ / "ca.pem").string() + "' '" +
                                   base_url_ + "/__sim/requests'"));
    std::vector<nlohmann::json> out;
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  ProbeRun probe(const std::string& tz) const {
    std::ofstream(dir_ / "home/.config/velk/config.toml")
        << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << base_url_ << "\"\n"
        << velk::test::sim_credentials_toml() << "\n[account]\nallow_live = false\n";
    velk::test::CliOptions options;
    options.env["HOME"] = (dir_ / "home").string();
    options.env["SSL_CERT_FILE"] = (dir_ / "ca.pem").string();
    options.env["TZ"] = tz;
    const velk::test::CliOutcome r = velk::test::run_cli({"probe-history"}, options);
    return {r.status, r.out, r.err};
  }

 private:
  velk::test::TempDir temp_;
  fs::path dir_;
  std::optional<velk::test::SimProcess> sim_;
  std::string base_url_;
};

// Checks the POST line against the independently computed window; `offset` is the zone's
// fixed UTC offset as the probe writes it.
void check_window(const ProbeRun& run, const std::string& zone, const std::string& offset,
                  const std::string& before, const std::string& after, std::int64_t start_ms,
                  std::int64_t end_ms) {
  const std::regex line(
      R"(POST /api/orders/historyToOrders from=(-?\d+) to=(\d+) \((\d{4}-\d\d-\d\d) 00:00:00 (EST|EDT) -> )"
      R"((\d{4}-\d\d-\d\d) \d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})? ([+-]\d\d:\d\d)\))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(run.err, m, line)) << run.err;
  SCOPED_TRACE(zone);
  EXPECT_TRUE(m[1] == before || m[1] == after) << m[1] << " vs " << before << "/" << after;
  const std::int64_t to = std::stoll(m[2]);
  EXPECT_GE(to, start_ms);
  EXPECT_LE(to, end_ms);
  EXPECT_EQ(m[3], m[5]);  // the New York midnight is on the local date
  EXPECT_EQ(m[7], offset);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Runs the probe in `zone`; when it succeeds, checks the window it asked for against the
// clock read around the run.
ProbeRun probe_in_window(const Sim& sim, const std::string& zone, const std::string& offset) {
  const std::string before = python_midnight(zone);
  const std::int64_t start = now_ms();
  ProbeRun run = sim.probe(zone);
  const std::int64_t end = now_ms();
  const std::string after = python_midnight(zone);
  if (run.status == 0) check_window(run, zone, offset, before, after, start, end);
  return run;
}

TEST(ProbeHistoryE2E, ReplayedOrdersAreDumpedAndCounted) {
  // Five orders without times (always in the window), replayed three and two at a time.
  std::string history = "history = [";
  for (int i = 1; i <= 5; ++i) {
    history += "{ orderId = " + std::to_string(1000 + i) + ", instrument = \"H" +
               std::to_string(i) + "\", status = \"COMPLETED\", quantity = 1.5 },";
  }
  history += "]";
  Sim sim("orders", history, "[trading]\nhistory_batch = 3\n");
  ASSERT_TRUE(sim.up());
  const ProbeRun run = probe_in_window(sim, "Asia/Kolkata", "+05:30");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Orders from WS handshake: 2\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("  [handshake] AAPL WORKING chain=780011\n"), std::string::npos);
  EXPECT_NE(run.err.find(" WORKING chain=780012\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("POST sent, listening for WS response...\n"), std::string::npos);
  // Quotes keep coming: other events by ordinal, never ticks.
  EXPECT_NE(run.err.find("[ws] other event: Discriminant(6)\n"), std::string::npos);
  EXPECT_EQ(run.err.find("Discriminant(9)"), std::string::npos);
  EXPECT_NE(
      run.out.find("=== ORDERS event: account=D-10042 count=3 ===\n{\n  \"account\": \"D-10042\",\n"
                   "  \"orderId\": \"1001\",\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("=== ORDERS event: account=D-10042 count=2 ===\n"), std::string::npos);
  EXPECT_NE(run.out.find("  \"instrument\": \"H5\",\n"), std::string::npos);
  EXPECT_NE(run.out.find("  \"quantity\": 1.5,\n"), std::string::npos);
  EXPECT_TRUE(run.out.ends_with("}\nTotal orders received: 5\n")) << run.out;

  // The stream ends with the run: the push channel is closed by the client, not torn down
  // with the process.
  const auto log = sim.requests();
  const auto closed = std::count_if(log.begin(), log.end(), [](const nlohmann::json& entry) {
    return entry.value("event", "") == "ws_close" && entry.value("by", "") == "client";
  });
  const auto opened = std::count_if(log.begin(), log.end(), [](const nlohmann::json& entry) {
    return entry.value("event", "") == "ws_upgrade" && entry.value("status", 0) == 101;
  });
  EXPECT_GE(opened, 1);
  EXPECT_EQ(closed, opened) << "every push channel the probe opened is closed by the client";
}

TEST(ProbeHistoryE2E, NothingReplayedEndsWithTheNoOrdersLine) {
  // The demo's orders are from 2024: outside today's window, so nothing is replayed.
  Sim sim("silent", "", "");
  ASSERT_TRUE(sim.up());
  const ProbeRun run = probe_in_window(sim, "UTC", "+00:00");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "No ORDERS events received within 10s after POST.\n");
}

}  // namespace
