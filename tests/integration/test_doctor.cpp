// velk-cli doctor end to end: the real binary against velk-sim (DXtrade over TLS, and TWS),
// one row per fault the simulator or the session can produce. Each row must fail exactly the
// check that names the fault, with its cause and its fix, exit with 1 and print no secret.
// Runs that need credentials get a Secret Service of their own (scripts/with-keyring.sh), so
// no other test's credentials can be read in between.
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/json_schema.hpp"
#include "support/ports.hpp"
#include "support/sim_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using velk::test::CliOutcome;
using velk::test::read_file;
using velk::test::SimProcess;
using velk::test::TempDir;

// The canary's: no output may show them.
constexpr const char* kUser = velk::test::kSimUser;
// start_dxtrade gives the platform this password unless a row passes another one, and
// expect_one_failure searches both output streams for it.
constexpr const char* kPassword = velk::test::kSimPassword;

// Where the credentials come from.
enum class Store {
  Keyring,       // a fresh Secret Service; the config file's credentials move into it
  EmptyKeyring,  // a fresh Secret Service and a config file without credentials
  NoBus,         // no D-Bus session bus at all, as over SSH
  DeadBus,       // a session bus address where nothing listens
  BusNoKeyring,  // a session bus that offers no Secret Service
};

// A session bus that can start no service, so nothing provides the Secret Service.
constexpr const char* kBareBusConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// getline drops the line ends, and a line break at the very end adds no empty entry. The size is
// therefore the number of printed lines, which the tests compare with the number of checks.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// velk-sim's DXtrade platform over TLS: the demo scenario, the user kUser with `password`,
// and `extra` TOML at the end.
void start_dxtrade(std::optional<SimProcess>& sim, const fs::path& dir, const std::string& extra,
                   const std::string& password = kPassword) {
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the simulator reads it. The extra text goes last because it may open tables such as
  // [push] or [[routes]], and any key written after it would fall into them.
  std::ofstream(dir / "scenario.toml")
      << read_file(fs::path(VELK_SOURCE_DIR) / "sim/scenarios/demo.toml") << "\n[[users]]\n"
      << "username = " << velk::test::toml_secret(kUser)
      << "\npassword = " << velk::test::toml_secret(password) << "\n"
      << extra << "\n";
  // The process lives in the caller's optional, so the caller's scope decides how long the
  // simulator runs. The CA file is written where run_doctor looks for it, so both functions must
  // be given the same dir.
  sim.emplace(std::vector<std::string>{"--scenario", (dir / "scenario.toml").string(), "--tls",
                                       "--ca-out", (dir / "ca.pem").string()},
              dir);
}

// velk-sim tws with `args`; the port from its first line.
int start_tws(std::optional<SimProcess>& sim, const fs::path& dir, std::vector<std::string> args) {
  // tws is the simulator's subcommand and has to stand before the options passed by the caller.
  args.insert(args.begin(), "tws");
  sim.emplace(std::move(args), dir);
  const std::string& line = sim->base_url();  // "velk-sim tws listening on 127.0.0.1:PORT"
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::stoi(line.substr(colon + 1));
}

// Runs the binary with doctor as the last argument, in an environment built from dir: a home of
// its own, the simulator's CA or none, and the credential store asked for. The config file has to
// be written before the call. Global options such as --json or -a go into args.
CliOutcome run_doctor(const fs::path& dir, const fs::path& config, Store store,
                      bool trust_ca = true, std::vector<std::string> args = {}) {
  velk::test::CliOptions options;
  options.env["HOME"] = (dir / "home").string();
  // An entry without a value takes the variable out of the child's environment. The "TLS
  // untrusted" row depends on this, because its fix must say that SSL_CERT_FILE is not set now.
  options.env["SSL_CERT_FILE"] =
      trust_ca ? std::optional<std::string>((dir / "ca.pem").string()) : std::nullopt;
  // Removed whether or not the CA is trusted: a certificate directory inherited from the
  // surrounding environment could change the result of the TLS check.
  options.env["SSL_CERT_DIR"] = std::nullopt;
  switch (store) {
    case Store::Keyring:
    case Store::EmptyKeyring:
      // Both stores run in the same way. Their difference lies in the config file, where
      // write_dx_config leaves out the credentials for EmptyKeyring.
      options.wrapper = {VELK_SOURCE_DIR "/scripts/with-keyring.sh"};
      break;
    case Store::NoBus:
      options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
      // DISPLAY goes together with the bus address, because D-Bus libraries can use an X11 display
      // to find or start a session bus when no address is set.
      options.env["DISPLAY"] = std::nullopt;
      break;
    case Store::DeadBus:
      // Nothing creates a socket at this path, so the address is well formed but connecting to it
      // fails.
      options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (dir / "no-bus").string();
      break;
    case Store::BusNoKeyring:
      std::ofstream(dir / "bus.conf") << kBareBusConfig;
      // The -- ends dbus-run-session's own options; the command it has to run follows.
      options.wrapper = {"/usr/bin/dbus-run-session",
                         "--config-file=" + (dir / "bus.conf").string(), "--"};
      break;
  }
  std::vector<std::string> argv = {"-c", config.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("doctor");
  return velk::test::run_cli(argv, options);
}

// For every store but EmptyKeyring the credentials are in the file, so with NoBus, DeadBus and
// BusNoKeyring it is the store that fails and not the lack of a user name. account_toml is the
// body of the [account] table, for example allow_live = false, and may be empty.
void write_dx_config(const fs::path& file, const std::string& base_url, Store store,
                     const std::string& account_toml) {
  std::ofstream out(file);
  out << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << base_url << "\"\n";
  // These lines belong to the [broker] table, so they have to come before [account] opens the next
  // one.
  if (store != Store::EmptyKeyring) {
    out << velk::test::sim_credentials_toml();
  }
  out << "\n[account]\n" << account_toml << "\n";
}

// The client id 7 is fixed here and quoted by the "client id in use" row in both its cause and its
// fix, so the two places must change together.
void write_ibkr_config(const fs::path& file, int port, const std::string& account_toml) {
  std::ofstream(file) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"ibkr\"\n"
                      << "gateway_address = \"127.0.0.1:" << port << "\"\nclient_id = 7\n\n"
                      << "[account]\n"
                      << account_toml << "\n";
}

// Exactly one FAIL line, for `check`, with each of `cause` before " Fix: " and each of `fix`
// after it; only ok lines before it; status 1; no secret and no raw library text anywhere.
void expect_one_failure(const CliOutcome& r, const std::string& check,
                        const std::vector<std::string>& cause,
                        const std::vector<std::string>& fix) {
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const auto lines = lines_of(r.out);
  // An optional keeps "no FAIL line" apart from a failure at index 0, which does occur: with a
  // missing config file the only line printed is the FAIL line.
  std::optional<std::size_t> failed;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("FAIL ")) continue;
    // A second FAIL line is reported without ending the loop, so the text checks below then look
    // at the last one.
    EXPECT_FALSE(failed) << "a second FAIL line: " << lines[i];
    failed = i;
  }
  // Leaves the function before *failed would be read without a value.
  ASSERT_TRUE(failed) << r.out << r.err;
  const std::string& line = lines[*failed];
  EXPECT_TRUE(line.starts_with("FAIL " + check + ": ")) << line;
  // The marker includes the full stop after the cause, and the text is cut there. "FAIL login: x.
  // Fix: y" gives "FAIL login: x" as the cause and ". Fix: y" as the fix, so a word on the wrong
  // side is not found.
  const auto fix_at = line.find(". Fix: ");
  ASSERT_NE(fix_at, std::string::npos) << line;
  const std::string cause_text = line.substr(0, fix_at);
  const std::string fix_text = line.substr(fix_at);
  for (const auto& word : cause) EXPECT_NE(cause_text.find(word), std::string::npos) << word;
  for (const auto& word : fix) EXPECT_NE(fix_text.find(word), std::string::npos) << word;
  // Lines after the failure are left out on purpose: some checks there are skipped and others may
  // still pass, as with the network checks after missing credentials.
  for (std::size_t i = 0; i < *failed; ++i) {
    // ok is padded with three blanks to the width of "FAIL ", five characters in both cases.
    EXPECT_TRUE(lines[i].starts_with("ok   ")) << lines[i];
  }
  for (const std::string& text : {r.out, r.err}) {
    EXPECT_EQ(text.find(kPassword), std::string::npos);
    EXPECT_EQ(text.find(kUser), std::string::npos);
    // This word comes from the D-Bus libraries' own error text; finding it would mean that the
    // text was passed on as it is.
    EXPECT_EQ(text.find("autolaunch"), std::string::npos);
    EXPECT_EQ(text.find("Error loading config"), std::string::npos);
  }
}

// A row starts from a setup that passes and names only what differs, so the fault it describes
// decides which check fails. Designated initialisers must follow the order of the fields, and
// fields left out keep the defaults given here.
TEST(Doctor, DxTradeFaults) {
  struct Row {
    const char* name = "";
    std::string scenario = "";  // TOML added to the demo scenario
    Store store = Store::Keyring;
    // The live account row relies on this default: -a picks account 20077, and the cause must then
    // say that allow_live is false.
    std::string account = "allow_live = false";
    bool trust_ca = true;
    bool closed_port = false;
    std::string password = kPassword;    // the platform's password for kUser
    std::vector<std::string> args = {};  // global options before "doctor"
    std::string check = "";
    std::vector<std::string> cause = {};
    std::vector<std::string> fix = {};
  };
  // The rows follow the order of doctor's checks, from credentials to account type. The two [push]
  // rows fail at different steps: reject = true refuses the channel, so "push channel" fails,
  // while close_after = 0 lets it open, so that check must pass and "account list" is the one that
  // fails.
  const std::vector<Row> rows = {
      {.name = "credentials missing",
       .store = Store::EmptyKeyring,
       .check = "credentials",
       .cause = {"no user name is stored in the Secret Service"},
       .fix = {"put username and password under [broker]", "secret-tool store"}},
      {.name = "no Secret Service: no session bus",
       .store = Store::NoBus,
       .check = "credentials",
       .cause = {"no Secret Service", "no D-Bus session bus", "SSH"},
       .fix = {"dbus-run-session", "gnome-keyring-daemon --unlock"}},
      {.name = "no Secret Service: the bus does not answer",
       .store = Store::DeadBus,
       .check = "credentials",
       .cause = {"no Secret Service", "DBUS_SESSION_BUS_ADDRESS does not answer"},
       .fix = {"dbus-run-session"}},
      {.name = "no Secret Service: no keyring on the bus",
       .store = Store::BusNoKeyring,
       .check = "credentials",
       .cause = {"no Secret Service", "no keyring"},
       .fix = {"dbus-run-session"}},
      {.name = "host refuses",
       .closed_port = true,
       .check = "host",
       .cause = {"does not accept connections"},
       .fix = {"port in [broker] base_url"}},
      {.name = "TLS untrusted",
       .trust_ca = false,
       .check = "TLS",
       .cause = {"is not trusted", "certificate"},
       .fix = {"SSL_CERT_FILE", "is not set now"}},
      {.name = "login page without a CSRF token",
       .scenario = "[[routes]]\nmethod = \"GET\"\npath = \"/\"\nstatus = 200\n"
                   "content_type = \"text/html\"\nbody = \"<html><body>Welcome</body></html>\"\n",
       .check = "login page",
       .cause = {"no CSRF token"},
       .fix = {"[broker] base_url", "login page"}},
      {.name = "login refused",
       .password = "another-password",
       .check = "login",
       .cause = {"refused the stored user name and password"},
       .fix = {"put the right username and password under [broker]"}},
      {.name = "push channel refused",
       .scenario = "[push]\nreject = true\n",
       .check = "push channel",
       .cause = {"could not be opened", "503"},
       .fix = {"try again later", "WebSocket"}},
      {.name = "no account list",
       .scenario = "[push]\nclose_after = 0\n",
       .check = "account list",
       .cause = {"no account list"},
       .fix = {"trading account"}},
      {.name = "configured account missing",
       .account = "id = \"NOPE-1\"",
       .check = "account",
       .cause = {"NOPE-1", "is not one of this login's accounts", "D-10042"},
       .fix = {"set [account] id"}},
      {.name = "live account, chosen with -a",
       .args = {"-a", "20077"},
       .check = "account type",
       .cause = {"20077 is a live account", "allow_live is false"},
       .fix = {"allow_live = true", "paper account"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row has its own directory and simulator, so no certificate, scenario or moved
    // credential carries over to the next row.
    TempDir dir("velk-doctor");
    fs::create_directories(dir.path() / "home");
    std::optional<SimProcess> sim;
    start_dxtrade(sim, dir.path(), row.scenario, row.password);
    ASSERT_FALSE(sim->base_url().empty()) << sim->errors();
    // With closed_port the URL leads to a local port where nothing listens, so the host exists but
    // refuses. The simulator is started in that row too and is simply not contacted.
    const std::string url =
        row.closed_port ? "https://127.0.0.1:" + std::to_string(velk::test::closed_loopback_port())
                        : sim->base_url();
    const fs::path config = dir.path() / "config.toml";
    write_dx_config(config, url, row.store, row.account);
    const CliOutcome r = run_doctor(dir.path(), config, row.store, row.trust_ca, row.args);
    expect_one_failure(r, row.check, row.cause, row.fix);
  }
}

// These runs use Store::NoBus throughout: the checks for this broker include none for credentials,
// so a missing Secret Service must not show up as a failure.
TEST(Doctor, IbkrFaults) {
  struct Row {
    const char* name = "";
    std::vector<std::string> sim_args = {};
    std::string scenario = "";  // a scenario file's text, when not empty
    std::string account = "";
    std::string check = "";
    std::vector<std::string> cause = {};
    std::vector<std::string> fix = {};
  };
  // The --fault rows stop the connection at the port, in the handshake and at the client id. The
  // reset and the closed handshake fail the same check and differ only in the cause. In the last
  // two rows the gateway works and the account is at fault; the live row sets no allow_live, so
  // its only account, U7654321, is refused.
  const std::vector<Row> rows = {
      {.name = "port refused",
       .sim_args = {"--fault", "refuse"},
       .check = "gateway port",
       .cause = {"nothing accepts connections at 127.0.0.1:"},
       .fix = {"ActiveX and Socket Clients", "7497", "4002", "[broker] gateway_address"}},
      {.name = "handshake reset",
       .sim_args = {"--fault", "reset_handshake"},
       .check = "API handshake",
       .cause = {"API handshake failed", "connection reset"},
       .fix = {"ActiveX and Socket Clients", "trusted IPs"}},
      {.name = "handshake closed",
       .sim_args = {"--fault", "close_handshake"},
       .check = "API handshake",
       .cause = {"API handshake failed", "closed the connection"},
       .fix = {"ActiveX and Socket Clients"}},
      {.name = "client id in use",
       .sim_args = {"--fault", "duplicate_client_id"},
       .check = "client id",
       .cause = {"client id 7 is already in use"},
       .fix = {"[broker] client_id", "it is 7 now"}},
      {.name = "account not managed",
       .account = "id = \"DU9999999\"",
       .check = "account",
       .cause = {"DU9999999", "is not one of this login's accounts", "DU1234567"},
       .fix = {"set [account] id"}},
      {.name = "live account",
       .scenario = "accounts = [\"U7654321\"]\n",
       .check = "account type",
       .cause = {"U7654321 is a live account"},
       .fix = {"allow_live = true"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir("velk-doctor");
    fs::create_directories(dir.path() / "home");
    std::vector<std::string> args = row.sim_args;
    // Only rows with scenario text get a file and the --scenario option; the others start the
    // simulator with their fault arguments alone, or with none.
    if (!row.scenario.empty()) {
      std::ofstream(dir.path() / "tws.toml") << row.scenario;
      args.insert(args.end(), {"--scenario", (dir.path() / "tws.toml").string()});
    }
    std::optional<SimProcess> sim;
    const int port = start_tws(sim, dir.path(), args);
    // This holds for the "port refused" row as well: the simulator has to name its port even
    // though connections to it are refused.
    ASSERT_GT(port, 0) << sim->errors();
    const fs::path config = dir.path() / "config.toml";
    write_ibkr_config(config, port, row.account);
    const CliOutcome r = run_doctor(dir.path(), config, Store::NoBus);
    expect_one_failure(r, row.check, row.cause, row.fix);
  }
}

TEST(Doctor, ConfigFaults) {
  TempDir dir("velk-doctor");
  fs::create_directories(dir.path() / "home");
  // The directory nowhere is never created, so the file and its parent are both missing.
  const fs::path missing = dir.path() / "nowhere" / "config.toml";
  const fs::path bad = dir.path() / "bad.toml";
  // The table heading has no closing bracket, a TOML syntax error in the first line. The file
  // exists, so this tests the parse error and not the missing file.
  std::ofstream(bad) << "[broker\nbase_url = \"x\"\n";
  const CliOutcome absent = run_doctor(dir.path(), missing, Store::NoBus);
  // Cause and fix must both give the full path, which tells the user where the file was looked for
  // and where to put the copy.
  expect_one_failure(absent, "config file", {"there is no config file at " + missing.string()},
                     {"copy config.example.toml to " + missing.string(), "-c CONFIG"});
  const CliOutcome unparsable = run_doctor(dir.path(), bad, Store::NoBus);
  expect_one_failure(unparsable, "config file", {"Failed to parse " + bad.string()},
                     {"correct the file"});
  // Nothing can be checked without a configuration.
  EXPECT_EQ(lines_of(absent.out).size(), 1u) << absent.out;
}

TEST(Doctor, HealthySetupsPass) {
  TempDir dir("velk-doctor");
  fs::create_directories(dir.path() / "home");
  std::optional<SimProcess> dx;
  start_dxtrade(dx, dir.path(), "");
  ASSERT_FALSE(dx->base_url().empty()) << dx->errors();
  const fs::path dx_config = dir.path() / "dx.toml";
  write_dx_config(dx_config, dx->base_url(), Store::Keyring, "id = \"D-10042\"");

  // The second simulator works in a directory of its own, which keeps its files apart from those
  // of the first.
  fs::create_directories(dir.path() / "tws");
  std::optional<SimProcess> tws;
  const int port = start_tws(tws, dir.path() / "tws",
                             {"--scenario", VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml"});
  ASSERT_GT(port, 0);
  const fs::path ibkr_config = dir.path() / "ibkr.toml";
  write_ibkr_config(ibkr_config, port, "");

  // Each run has a fresh Secret Service, so each gets the credentials in the file again.
  const struct {
    fs::path config;
    // Read before any run: with Store::Keyring a run moves the credentials out of the file, so the
    // file itself cannot supply them for the second run.
    std::string text;
    Store store;
    // The names in the order in which they must appear; text lines and JSON entries are both
    // compared with this list index by index.
    std::vector<std::string> checks;
  } cases[] = {
      {dx_config,
       read_file(dx_config),
       Store::Keyring,
       {"config file", "credentials", "host", "TLS", "login page", "login", "push channel",
        "account list", "account", "account type"}},
      {ibkr_config,
       read_file(ibkr_config),
       Store::NoBus,
       {"config file", "gateway port", "API handshake", "client id", "account", "account type"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.string());
    std::ofstream(c.config) << c.text;
    const CliOutcome text = run_doctor(dir.path(), c.config, c.store);
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    const auto lines = lines_of(text.out);
    // Asserted before the loop, which uses the line number as an index into c.checks. It also
    // means that doctor prints one line per check and nothing else on standard output.
    ASSERT_EQ(lines.size(), c.checks.size()) << text.out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // The colon keeps apart names that begin alike: "ok   account: " does not match the line for
      // "account list" or "account type".
      EXPECT_TRUE(lines[i].starts_with("ok   " + c.checks[i] + ": ")) << lines[i];
    }

    // The same checks as one JSON document, valid against the published schema.
    std::ofstream(c.config) << c.text;
    // true is the default of trust_ca, written out only to reach the args parameter after it.
    const CliOutcome json = run_doctor(dir.path(), c.config, c.store, true, {"--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(velk::test::schema_problems(json.out), "");
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], true);
    ASSERT_EQ(doc["checks"].size(), c.checks.size());
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      EXPECT_EQ(doc["checks"][i]["name"], c.checks[i]);
      EXPECT_EQ(doc["checks"][i]["ok"], true);
      // A check that passed has null as its fix; a failed one has text, as the next test shows for
      // credentials.
      EXPECT_TRUE(doc["checks"][i]["fix"].is_null());
    }
    for (const std::string& out : {text.out, text.err, json.out, json.err}) {
      EXPECT_EQ(out.find(kPassword), std::string::npos);
      EXPECT_EQ(out.find(kUser), std::string::npos);
    }
  }
}

TEST(Doctor, FailureAsJsonSkipsWhatDependsOnIt) {
  TempDir dir("velk-doctor");
  fs::create_directories(dir.path() / "home");
  std::optional<SimProcess> sim;
  start_dxtrade(sim, dir.path(), "");
  ASSERT_FALSE(sim->base_url().empty()) << sim->errors();
  const fs::path config = dir.path() / "config.toml";
  // The file does hold credentials, since only EmptyKeyring leaves them out. What fails is
  // reaching a store, while the simulator itself is in order.
  write_dx_config(config, sim->base_url(), Store::NoBus, "");
  const CliOutcome r = run_doctor(dir.path(), config, Store::NoBus, true, {"--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(velk::test::schema_problems(r.out), "");
  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["ok"], false);
  std::map<std::string, nlohmann::json> by_name;
  // Looking checks up by name makes the test independent of their order. A name that is absent
  // yields null, and so does its "ok" field; null equals neither true nor false, so a missing
  // check fails the expectations below.
  for (const auto& c : doc["checks"]) by_name[c["name"].get<std::string>()] = c;
  // Without credentials the network checks still run; the login and what follows do not.
  EXPECT_EQ(by_name["credentials"]["ok"], false);
  // ok and skipped together tell two kinds of failure apart: false and false is a check that ran
  // and failed, false and true is one that was not run.
  EXPECT_EQ(by_name["credentials"]["skipped"], false);
  EXPECT_TRUE(by_name["credentials"]["fix"].is_string());
  EXPECT_EQ(by_name["login page"]["ok"], true);
  // These are the checks that come after "login page" in the full list of HealthySetupsPass, and
  // each of them needs the login.
  for (const char* name : {"login", "push channel", "account list", "account", "account type"}) {
    EXPECT_EQ(by_name[name]["ok"], false) << name;
    EXPECT_EQ(by_name[name]["skipped"], true) << name;
  }
  EXPECT_EQ(r.out.find(kPassword), std::string::npos);
}

// The ordinary commands' connect error says the same in plain words.
TEST(Doctor, ConnectErrorWithoutSecretServiceReadsPlainly) {
  TempDir dir("velk-doctor");
  const fs::path config = dir.path() / "config.toml";
  // The port is closed, yet the expected error is about the keyring: the user name is loaded
  // before any connection is tried. With the order reversed, the message would be about the
  // refused connection.
  write_dx_config(config, "https://127.0.0.1:" + std::to_string(velk::test::closed_loopback_port()),
                  Store::NoBus, "");
  velk::test::CliOptions options;
  options.env["HOME"] = dir.path().string();
  // The same session as Store::NoBus, set up by hand because run_doctor appends the doctor command
  // to whatever it runs.
  options.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  options.env["DISPLAY"] = std::nullopt;
  const CliOutcome r = velk::test::run_cli({"-c", config.string(), "status"}, options);
  EXPECT_EQ(r.status, 1);
  const auto lines = lines_of(r.err);
  // back() on an empty vector is undefined, so a run without error output has to stop here.
  ASSERT_FALSE(lines.empty());
  // Only the last line is compared, which leaves room for progress messages before the error.
  EXPECT_TRUE(
      lines.back().starts_with("Connection failed: config error: Failed to load username "
                               "from keyring: no Secret Service (keyring) can be "
                               "reached: this session has no D-Bus session bus"))
      << lines.back();
  EXPECT_NE(lines.back().find("dbus-run-session"), std::string::npos);
  EXPECT_EQ(r.err.find("autolaunch"), std::string::npos);
  EXPECT_EQ(r.err.find(kPassword), std::string::npos);
}

}  // namespace
