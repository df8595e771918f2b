// search, info, quote and locate end to end: the built velk-cli against velk-sim (DXtrade
// over TLS, and TWS): their text output, the requests the platform saw, what quote shows and
// how it ends (time up, Ctrl-C), IBKR quotes (live, the delayed fallback, the cancel at
// the end) and the IBKR refusals. Needs the Secret Service of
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

// Runs the velk-cli binary against simulated DXtrade and TWS brokers and checks its lookup
// commands from both ends: what the user reads on stdout and stderr, and what the broker recorded.
// DxSetup writes its record to a file, which api_requests and events_of filter, while the TWS
// simulator keeps an in-memory log that last_connection_frames cuts down to one run. Commands that
// end by themselves go through the setups' run. The Ctrl-C tests need output while the process is
// alive, so they start it with Child, wait for a first quote, send SIGINT and then look at the
// exit status and the broker's record.
extern char** environ;

namespace velk::test {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A final newline adds no empty element, so "a\nb\n" gives two lines and empty text gives none.
// The line counts asserted below rely on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The platform's record of requests (login, switch and push channel left out).
std::vector<Json> api_requests(const DxSetup& dx) {
  // The record is read from its start on each call, so the result covers all runs made against
  // this setup so far, in the order they were recorded. A test with several runs has to account
  // for the earlier ones.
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
    // Parsing runs with exceptions off, so a blank or incomplete line gives a discarded value; the
    // is_object check then skips it instead of letting value() throw.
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
  // Number of requests already in the record from earlier cases. Each run must add exactly one,
  // which also shows that a lookup sends no extra requests.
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
  // A symbol the platform does not know ends with status 1 and an empty stdout. The error is
  // searched for after a newline because the "Connecting to" line comes first on stderr.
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
  // The wait keeps the command running long enough to print both states of the locate, Pending and
  // then Quoted, after the line that confirms the request.
  const CliOutcome requested = dx.run({"locate", "XYZ", "300", "--wait", "1.5"});
  ASSERT_EQ(requested.status, 0) << requested.err;
  const auto lines = lines_of(requested.out);
  ASSERT_EQ(lines.size(), 3u) << requested.out;
  EXPECT_EQ(lines[0], "Short locate requested: 300 XYZ (account D-10042)");
  const std::regex pending(R"(Locate (\d+) XYZ Pending: requested 300, destination LOCATE-A)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[1], m, pending)) << lines[1];
  // The id comes from the platform, so it is captured from the Pending line and reused: the Quoted
  // line must carry the same one, and the later accept run, a separate process, refers to the
  // locate by it.
  const std::string id = m[1];
  // The total is quantity times price: 300 shares at 0.05 give 15.00. The expiry depends on the
  // clock, so only its format is checked.
  EXPECT_TRUE(std::regex_match(
      lines[2],
      std::regex("Locate " + id +
                 R"( XYZ Quoted: requested 300, destination LOCATE-A; offer 300 at )"
                 R"(0\.05 per share, total 15\.00, expires \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << lines[2];

  const CliOutcome accepted = dx.run({"locate", "accept", id, "--wait", "1.5"});
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  // Only the start of the output is compared; what follows "Accepted: " is left open here.
  EXPECT_TRUE(accepted.out.starts_with("Short locate " + id + ": accept sent (account D-10042)\n" +
                                       "Locate " + id + " XYZ Accepted: "))
      << accepted.out;

  // Another request's offer, declined; the answer names only that id.
  const CliOutcome again = dx.run({"--json", "locate", "XYZ", "50", "--wait", "1"});
  // With --json the first line is for the request itself, so the locate's id is read from the
  // second. at(1) throws when there are fewer lines, which fails the test instead of reading past
  // the end.
  const std::string other = Json::parse(lines_of(again.out).at(1))["locate"]["id"];
  const CliOutcome declined = dx.run({"locate", "decline", other, "--wait", "1"});
  EXPECT_EQ(declined.status, 0) << declined.err;
  EXPECT_EQ(declined.out, "Short locate " + other + ": decline sent (account D-10042)\n" +
                              "Locate " + other + " XYZ Declined: requested 50, destination " +
                              "LOCATE-A\n");

  // Four runs sent one request each, and the comparison covers their order as well. All parameters
  // travel in the query with an empty body. Accept names the id shortLocateOrderId while decline
  // names it locateId, so the two targets cannot be built from one pattern.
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
  // The header and at least two rows, so the quote was shown more than once during the 2.5
  // seconds.
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Time                 Symbol            Bid        Ask       Last");
  // regex_match needs the whole line to fit, so a row for another symbol or one with a missing
  // price fails.
  const std::regex row(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ AAPL +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d)");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], row)) << lines[i];
  }
  // A generous upper bound that includes start and connect; it catches a run that ignores --for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

  const auto reqs = api_requests(dx);
  // The symbol given twice is sent once: both bodies hold a single "AAPL". The instrument
  // subscription goes out before the market data request.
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
  // Builds the argument and environment arrays before the fork, so the child only has to redirect
  // its output and exec. If the pipe cannot be made, no process is started and pid_ and out_ stay
  // -1, which the destructor checks for.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env_extra)
      : args_(args) {
    std::vector<std::string> argv_store{VELK_CLI_BIN};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    std::vector<std::string> env_store;
    // Tells whether an inherited variable must be left out. The name is compared with its "=", so
    // "HOME=/a" is replaced by a new "HOME=" entry but "HOMEDIR=/a" is kept. Dropping the old
    // entry avoids two values for one name. VELK_DEBUG is dropped even when nothing replaces it.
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
    // The pointers refer into the strings of argv_store, which must not change from here until
    // execve. The same holds for envp and env_store. Both arrays end with a null pointer, as
    // execve requires.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2];
    // O_CLOEXEC closes both original pipe ends when the child execs. The copy dup2 makes on
    // descriptor 1 does not inherit the flag, so standard output stays connected to the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      // Standard error is discarded, so the text collected here is standard output alone.
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent's write end is closed by now, so once the child's copies are gone too, read
    // returns 0 and read_lines can see the end of the output.
    out_ = out[0];
  }
  ~Child() {
    // A failed ASSERT leaves the test early, possibly with the child still streaming for its 120
    // seconds. It is killed and then waited for, so neither a running process nor a zombie
    // remains.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    velk::test::keep_for_canary(args_, text_);
  }

  // Reads standard output until it holds `lines` lines or `limit` passes.
  std::string read_lines(std::size_t lines, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The count covers everything read since the start, not just this call: after read_lines(1,
    // ...), a call with 2 waits for one more line. The returned text is likewise the whole output
    // so far.
    while (std::count(text_.begin(), text_.end(), '\n') < static_cast<long>(lines) &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd p{out_, POLLIN, 0};
      // Waiting in slices of 100 ms lets the loop check its deadline even when the child prints
      // nothing.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      // 0 means the child closed its output, negative means an error. Either ends the wait early
      // with whatever has been collected, so callers must check the text instead of assuming the
      // lines are there.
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
      // WNOHANG returns at once while the child is still running, so the limit can be kept by
      // polling every 20 ms.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the process id may be given to another process, so the destructor must no
        // longer signal it.
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  std::vector<std::string> args_;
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
  // Waiting for a first quote makes sure the signal arrives while quotes are streaming and not
  // during start or login.
  const std::string first = child.read_lines(1, 60s);
  ASSERT_NE(first.find("\"symbol\":\"TSLA\""), std::string::npos) << first;
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 0);
  // The child has ended, so this reads what is left in the pipe until end of file; 1000 is just
  // more lines than expected. A newline as the last character shows that the interrupt did not cut
  // a line in half.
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

  // The refusal comes as an ordinary command failure: status 1, nothing on stdout and the reason
  // as the last line on stderr.
  const CliOutcome locate = tws.run({"locate", "XYZ", "100"});
  EXPECT_EQ(locate.status, 1);
  EXPECT_EQ(locate.out, "");
  EXPECT_TRUE(
      locate.err.ends_with("\nShort locate failed: HTTP error: Short locate not supported\n"))
      << locate.err;
}

// The request frames of the last connection the simulator saw, as field lists.
std::vector<std::vector<std::string>> last_connection_frames(sim::TwsSimulator& sim) {
  // The log is read only after the simulator has gone idle, so that frames sent just before the
  // client left, such as the cancels, are in it. This is an EXPECT because ASSERT cannot be used
  // in a function that returns a value.
  EXPECT_TRUE(sim.wait_idle(std::chrono::seconds(10)));
  std::vector<Json> entries;
  for (const auto& line : sim.request_log()) entries.push_back(Json::parse(line));
  // The highest connection number is taken as the latest connection. Entries without a number
  // count as 0.
  int last = 0;
  for (const auto& e : entries) last = std::max(last, e.value("conn", 0));
  std::vector<std::vector<std::string>> out;
  for (const auto& e : entries) {
    // Log entries without a field list are not request frames and are skipped.
    if (e.value("conn", 0) != last || !e.contains("fields")) continue;
    out.push_back(e["fields"].get<std::vector<std::string>>());
  }
  return out;
}

std::vector<std::vector<std::string>> frames_with_id(
    const std::vector<std::vector<std::string>>& frames, const std::string& msg_id) {
  std::vector<std::vector<std::string>> out;
  for (const auto& f : frames) {
    // The first field of a frame is the message id, kept as text. In the TWS protocol "1" requests
    // market data, "2" cancels it and "59" chooses the type of market data.
    if (!f.empty() && f[0] == msg_id) out.push_back(f);
  }
  return out;
}

sim::TwsScenario tick_scenario(bool live) {
  sim::TwsScenario s = TwsSetup::default_scenario();
  // A high tick rate, so runs of only 1 to 1.5 seconds still get enough ticks to fill every price
  // column.
  s.ticks_per_second = 20;
  s.no_live_market_data = !live;
  return s;
}

// Used with regex_match, so a row ending in DELAYED does not pass as a live one.
const std::regex kIbkrRow(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (AAPL|MSFT) +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d)");
// The same row from a delayed feed.
const std::regex kIbkrDelayedRow(
    R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ (AAPL|MSFT) +\d+\.\d\d +\d+\.\d\d +\d+\.\d\d  DELAYED)");

TEST(LookupE2E, IbkrQuoteStreamsTicksAndCancelsWhenTheTimeIsUp) {
  TwsSetup tws(tick_scenario(true));
  ASSERT_TRUE(tws.started());
  const CliOutcome r = tws.run({"quote", "AAPL", "MSFT", "--for", "1.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines[0], "Time                 Symbol            Bid        Ask       Last");
  // Rows of the two symbols may come in any order and number; it is enough that each appears at
  // least once.
  bool aapl = false, msft = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kIbkrRow)) << lines[i];
    aapl = aapl || lines[i].find(" AAPL ") != std::string::npos;
    msft = msft || lines[i].find(" MSFT ") != std::string::npos;
  }
  EXPECT_TRUE(aapl && msft) << r.out;
  EXPECT_EQ(r.err.find("delayed"), std::string::npos) << r.err;

  // One live request per symbol by its resolved contract, each cancelled at the end; no
  // switch of feed.
  const auto frames = last_connection_frames(tws.sim());
  const auto requests = frames_with_id(frames, "1");
  const auto cancels = frames_with_id(frames, "2");
  ASSERT_EQ(requests.size(), 2u);
  // In a market data request, field 2 is the request id, field 3 the contract id and field 4 the
  // symbol. A filled contract id shows that the symbol was looked up before the quote was
  // requested.
  EXPECT_EQ(requests[0][3], "265598");
  EXPECT_EQ(requests[0][4], "AAPL");
  EXPECT_EQ(requests[1][4], "MSFT");
  std::vector<std::string> requested{requests[0][2], requests[1][2]};
  std::vector<std::string> cancelled;
  for (const auto& c : cancels) cancelled.push_back(c.at(2));
  // Both id lists are sorted because the order of the cancels does not matter, only that each
  // request has exactly one.
  std::sort(requested.begin(), requested.end());
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, requested);
  EXPECT_TRUE(frames_with_id(frames, "59").empty());
}

TEST(LookupE2E, IbkrQuoteJsonLinesCarryTheMergedQuote) {
  TwsSetup tws(tick_scenario(true));
  ASSERT_TRUE(tws.started());
  const CliOutcome r = tws.run({"--json", "quote", "AAPL", "--for", "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  for (const auto& line : lines) {
    const Json doc = Json::parse(line);
    EXPECT_EQ(doc["command"], "quote") << line;
    EXPECT_EQ(doc["quote"]["symbol"], "AAPL") << line;
    // The default is true, so a line without the "delayed" field fails the check just like one
    // marked as delayed.
    EXPECT_EQ(doc["quote"].value("delayed", true), false) << line;
  }
  // Each line shows the quote as known so far: by the last one, every price and the time.
  const Json q = Json::parse(lines.back())["quote"];
  ASSERT_TRUE(q["bid"].is_number() && q["ask"].is_number() && q["last"].is_number()) << q;
  EXPECT_LT(q["bid"].get<double>(), q["ask"].get<double>());
  EXPECT_TRUE(q["time"].is_number_integer()) << q;
}

TEST(LookupE2E, IbkrQuoteFallsBackToDelayedDataOnce) {
  TwsSetup tws(tick_scenario(false));
  ASSERT_TRUE(tws.started());
  const CliOutcome r = tws.run({"quote", "AAPL", "--for", "1.5"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out << r.err;
  // Every row says its prices are delayed.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kIbkrDelayedRow)) << lines[i];
  }
  EXPECT_NE(r.err.find("[ibkr] no live market data for AAPL (TWS error 354); falling back to "
                       "delayed data\n"),
            std::string::npos)
      << r.err;

  // Live request refused, the delayed feed chosen, one new request, cancelled at the end.
  const auto frames = last_connection_frames(tws.sim());
  std::vector<std::string> order;
  for (const auto& f : frames) {
    if (f[0] == "1" || f[0] == "2" || f[0] == "59") order.push_back(f[0]);
  }
  // The exact sequence shows that the fallback happens once: a second refusal or another change of
  // feed would add entries.
  EXPECT_EQ(order, (std::vector<std::string>{"1", "59", "1", "2"}));
  // The fields are the message id, its version 1 and market data type 3, which is delayed data in
  // the TWS API.
  EXPECT_EQ(frames_with_id(frames, "59")[0], (std::vector<std::string>{"59", "1", "3"}));
  const auto requests = frames_with_id(frames, "1");
  ASSERT_EQ(requests.size(), 2u);
  // The second request has an id of its own, and the single cancel must name that one; the refused
  // request needs no cancel.
  EXPECT_NE(requests[0][2], requests[1][2]);
  EXPECT_EQ(frames_with_id(frames, "2")[0][2], requests[1][2]);
}

TEST(LookupE2E, IbkrQuoteEndsCleanlyOnCtrlCAndCancels) {
  TwsSetup tws(tick_scenario(true));
  ASSERT_TRUE(tws.started());
  Child child({"quote", "TSLA", "--for", "120"}, {"HOME=" + tws.home().path().string()});
  // Two lines are the header and the first row, so a quote has been shown and its request is
  // active when the signal is sent.
  const std::string first = child.read_lines(2, 60s);
  ASSERT_NE(first.find(" TSLA "), std::string::npos) << first;
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(10s), 0);
  const auto frames = last_connection_frames(tws.sim());
  const auto requests = frames_with_id(frames, "1");
  const auto cancels = frames_with_id(frames, "2");
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(cancels.size(), 1u);
  // A cancel frame holds the message id, a version, here also "2", and the id of the request it
  // ends.
  EXPECT_EQ(cancels[0], (std::vector<std::string>{"2", "2", requests[0][2]}));
}

TEST(LookupE2E, IbkrQuoteOfAnUnknownSymbolFails) {
  TwsSetup tws(tick_scenario(true));
  ASSERT_TRUE(tws.started());
  const CliOutcome r = tws.run({"quote", "NOPE", "--for", "1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("Quote failed: "), std::string::npos) << r.err;
  // The unknown symbol must be rejected before any market data is requested, so no request frame
  // with id "1" may be logged. The empty stdout above also means that not even the table header
  // was printed.
  EXPECT_TRUE(frames_with_id(last_connection_frames(tws.sim()), "1").empty());
}

}  // namespace
}  // namespace velk::test
