// search, info, quote and locate end to end: the built velk-cli against velk-sim (DXtrade
// over TLS, and TWS): their text output, the requests the platform saw, what quote shows and
// how it ends (time up, Ctrl-C), and the IBKR refusals. Needs the Secret Service of
// scripts/with-keyring.sh.
#include "support/broker_setups.hpp"
#include "support/cli_process.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The platform's record of requests (login, switch and push channel left out).
std::vector<Json> api_requests(const DxSetup& dx) {
  std::vector<Json> out;
  std::ifstream in(dx.record_file());
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    Json entry = Json::parse(line, nullptr, false);
    if (entry.value("event", "") != "request") continue;
    const std::string target = entry.value("target", "");
    if (target == "/" || target.starts_with("/api/auth/") || target.starts_with("/api/accounts/")) {
      continue;
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> events_of(const DxSetup& dx, const std::string& event) {
  std::vector<Json> out;
  std::ifstream in(dx.record_file());
  for (std::string line; std::getline(in, line);) {
    Json entry = Json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("event", "") == event) out.push_back(std::move(entry));
  }
  return out;
}

TEST(LookupE2E, DxTradeSearchAndInfoText) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string target;  // of the one request it sends
  };
  const Case cases[] = {
      {{"search", "ms"},
       "MSFT         STOCK          Microsoft Corporation\n",
       "/api/suggest?text=ms"},
      // Several words are one search text; the blank is encoded in the query.
      {{"search", "apple", "inc"},
       "No matches for 'apple inc'.\n",
       "/api/suggest?text=apple%20inc"},
      {{"info", "AAPL"},
       "ID: 3001\nSymbol: AAPL\nDescription: Apple Inc.\nType: STOCK\nCurrency: USD\n"
       "Currency precision: 2\nPrecision: 2\nQuantity increment: 1\nPrice increment: 0.01\n"
       "Lot size: 1\nMultiplier: 1\nOpen: yes\n",
       "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true"},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const CliOutcome r = dx.run(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "Connecting to " + dx.base_url() + "...\n");
    const auto reqs = api_requests(dx);
    ASSERT_EQ(reqs.size(), seen + 1);
    EXPECT_EQ(reqs.back()["method"], "GET");
    EXPECT_EQ(reqs.back()["target"], c.target);
    seen = reqs.size();
  }
  const CliOutcome missing = dx.run({"info", "NOPE"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("\nInstrument info failed: HTTP error: HTTP 404 from "),
            std::string::npos)
      << missing.err;
}

TEST(LookupE2E, DxTradeLocateRequestAcceptAndDecline) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  const CliOutcome requested = dx.run({"locate", "XYZ", "300", "--wait", "1.5"});
  ASSERT_EQ(requested.status, 0) << requested.err;
  const auto lines = lines_of(requested.out);
  ASSERT_EQ(lines.size(), 3u) << requested.out;
  EXPECT_EQ(lines[0], "Short locate requested: 300 XYZ (account D-10042)");
  const std::regex pending(R"(Locate (\d+) XYZ Pending: requested 300, destination LOCATE-A)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, pending)) << lines[1];
  const std::string id = m[1];
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex("Locate " + id +
                 R"( XYZ Quoted: requested 300, destination LOCATE-A; offer 300 at )"
                 R"(0\.05 per share, total 15\.00, expires \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << lines[2];

  const CliOutcome accepted = dx.run({"locate", "accept", id, "--wait", "1.5"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_TRUE(accepted.out.starts_with("Short locate " + id + ": accept sent (account D-10042)\n" +
                                       "Locate " + id + " XYZ Accepted: "))
      << accepted.out;

  // Another request's offer, declined; the answer names only that id.
  const CliOutcome again = dx.run({"--json", "locate", "XYZ", "50", "--wait", "1"});
  const std::string other = Json::parse(lines_of(again.out).at(1))["locate"]["id"];
  const CliOutcome declined = dx.run({"locate", "decline", other, "--wait", "1"});
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, "Short locate " + other + ": decline sent (account D-10042)\n" +
                              "Locate " + other + " XYZ Declined: requested 50, destination " +
                              "LOCATE-A\n");

  std::vector<std::string> targets;
  for (const auto& req : api_requests(dx)) {
    EXPECT_EQ(req["method"], "POST");
    EXPECT_EQ(req["body"], "");
    targets.push_back(req["target"]);
  }
  const std::vector<std::string> expected = {
      "/api/shortlocate/issue?accountId=D-10042&symbol=XYZ&quantity=300",
      "/api/shortlocate/accept?accountId=D-10042&shortLocateOrderId=" + id,
      "/api/shortlocate/issue?accountId=D-10042&symbol=XYZ&quantity=50",
      "/api/shortlocate/decline?accountId=D-10042&locateId=" + other,
  };
  EXPECT_EQ(targets, expected);
}

TEST(LookupE2E, QuoteShowsTheWatchedSymbolsUntilTheTimeIsUp) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  // The platform pushes quotes of every symbol it knows; only AAPL is asked for (twice).
  const auto started = std::chrono::steady_clock::now();
  const CliOutcome r = dx.run({"quote", "AAPL", "AAPL", "--for", "2.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Time                 Symbol            Bid        Ask       Last");
  const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ AAPL +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  const auto reqs = api_requests(dx);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["target"], "/api/instruments/subscribeInstrumentSymbols");
  EXPECT_EQ(reqs[0]["body"], R"({"instruments":["AAPL"]})");
  EXPECT_EQ(reqs[1]["target"], "/api/marketdata");
  EXPECT_EQ(reqs[1]["body"], R"({"symbolsToAdd":["AAPL"],"symbolsToRemove":[]})");
  // The push channel was closed by the program, not dropped at exit.
  const auto closes = events_of(dx, "ws_close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["by"], "client");
}

// velk-cli as a child whose output can be read while it runs and which can be signalled.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra) {
    std::vector<std::string> argv_store{VELK_CLI_BIN};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    const auto replaced = [&](const std::string& entry) {
      const std::string name = entry.substr(0, entry.find('=') + 1);
      if (name == "VELK_DEBUG=") return true;
      return std::any_of(env_extra.begin(), env_extra.end(),
                         [&](const std::string& e) { return e.starts_with(name); });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) env_store.push_back(*e);
    }
    env_store.insert(env_store.end(), env_extra.begin(), env_extra.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }

  // Reads standard output until it holds `lines` lines or `limit` passes.
  std::string read_lines(std::size_t lines, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::count(text_.begin(), text_.end(), '\n') < static_cast<long>(lines) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return text_;
  }

  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status, or -1 when it has not ended within `limit` (or ended by a signal).
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string text_;
};

TEST(LookupE2E, QuoteEndsCleanlyOnCtrlC) {
  DxSetup dx;
  ASSERT_FALSE(dx.base_url().empty()) << dx.sim_errors();
  // Run once so the credentials move into the store; the child then reads them from there.
  ASSERT_EQ(dx.run({"search", "AAPL"}).status, 0);
  Child child({"--json", "quote", "TSLA", "--for", "120"},
              {"HOME=" + dx.home().path().string(),
               "SSL_CERT_FILE=" + (dx.home().scratch() / "ca.pem").string()});
  const std::string first = child.read_lines(1, 60s);
  ASSERT_NE(first.find("\"symbol\":\"TSLA\""), std::string::npos) << first;
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 0);
  const std::string all = child.read_lines(1000, 1s);
  EXPECT_EQ(all.back(), '\n');
  // The quote run's push channel (the second) was closed by the program.
  const auto closes = events_of(dx, "ws_close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes.back()["by"], "client");
}

TEST(LookupE2E, IbkrLookupsAndRefusals) {
  TwsSetup tws;
  ASSERT_TRUE(tws.started());
  const CliOutcome search = tws.run({"search", "micro"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "MSFT         Stock          MICROSOFT CORP\n");
  const CliOutcome info = tws.run({"info", "TSLA"});
  EXPECT_EQ(info.status, 0) << info.err;
  EXPECT_EQ(info.out,
            "ID: 76792991\nSymbol: TSLA\nDescription: TESLA INC\nType: Stock\nCurrency: USD\n"
            "Price increment: 0.01\nTrading hours: 20250210:0400-20250210:2000\n");

  const CliOutcome locate = tws.run({"locate", "XYZ", "100"});
  EXPECT_EQ(locate.status, 1);
  EXPECT_EQ(locate.out, "");
  EXPECT_TRUE(
      locate.err.ends_with("\nShort locate failed: HTTP error: Short locate not supported\n"))
      << locate.err;

  // quote refuses before connecting: TWS sees no further connection.
  const auto before = tws.sim().request_log().size();
  const CliOutcome quote = tws.run({"quote", "AAPL"});
  EXPECT_EQ(quote.status, 1);
  EXPECT_EQ(quote.out, "");
  EXPECT_EQ(quote.err,
            "config error: quote is not available on IBKR yet (the IBKR connection has no live "
            "market data)\n");
  EXPECT_EQ(tws.sim().request_log().size(), before);
}

}  // namespace
}  // namespace velk::test
