// The trading and lookup commands refuse bad arguments before anything connects: status 2, one line
// on standard error (and the error document with --json). The configurations point at a closed
// port, so a run that tried to connect would fail differently.
#include "support/cli_process.hpp"
#include "support/files.hpp"
#include "support/json_schema.hpp"
#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the command line tool once for each mix of bad command line, broker configuration and
// output mode, and compares its status and both output streams with what the table expects. The
// configurations are written to a temporary directory that also serves as HOME for the runs.
// Standard error must be the same with and without --json; only standard output differs. The JSON
// documents are gathered across the loops and checked against the schema once, after the last run.
TEST(TradeUsage, BadArgumentsStopBeforeConnecting) {
  // The expected texts separate near neighbours: 1e999 overflows a double and is refused as no
  // number, while 1e300 is finite and is refused for its size instead.
  const struct Case {
    // Holds the command and its own arguments only; the loop puts the global options in front.
    std::vector<std::string> args;
    std::string message;  // after "Usage error: "
  } cases[] = {
      {{"buy", "", "10"}, "the symbol is empty"},
      {{"buy", "AA PL", "10"}, "the symbol 'AA PL' has blanks or control characters"},
      {{"sell", "AAPL\t", "10"}, "the symbol 'AAPL\t' has blanks or control characters"},
      {{"buy", "AAPL", "0"}, "the quantity '0' is not a number greater than zero"},
      {{"buy", "AAPL", "-5"}, "the quantity '-5' is not a number greater than zero"},
      {{"buy", "AAPL", "ten"}, "the quantity 'ten' is not a number greater than zero"},
      {{"buy", "AAPL", "nan"}, "the quantity 'nan' is not a number greater than zero"},
      {{"buy", "AAPL", "1e999"}, "the quantity '1e999' is not a number greater than zero"},
      {{"buy", "AAPL", "0x10"}, "the quantity '0x10' is not a number greater than zero"},
      {{"sell", "AAPL", "1", "--limit", "0"},
       "the limit price '0' is not a number greater than zero"},
      {{"sell", "AAPL", "1", "--limit", "-1"},
       "the limit price '-1' is not a number greater than zero"},
      {{"sell", "AAPL", "1", "--limit", "inf"},
       "the limit price 'inf' is not a number greater than zero"},
      {{"buy", "AAPL", "1", "--tif", "GTD"}, "the time in force 'GTD' is not one of DAY, GTC, IOC"},
      {{"buy", "AAPL", "1", "--tif", ""}, "the time in force '' is not one of DAY, GTC, IOC"},
      {{"buy", "AAPL", "1", "--wait", "0"},
       "the wait in seconds '0' is not a number greater than zero"},
      {{"buy", "AAPL", "1", "--wait", "1e300"}, "the wait in seconds '1e300' is more than a day"},
      {{"close", "AAPL", "--qty", "0"},
       "the quantity given with --qty '0' is not a number greater than zero"},
      {{"close", " "}, "the symbol ' ' has blanks or control characters"},
      {{"cancel"}, "cancel needs order ids, or --all"},
      {{"cancel", "7", ""}, "the order id is empty"},
      {{"cancel", "7 8"}, "the order id '7 8' has blanks or control characters"},
      {{"cancel", "--all", "AAPL", "MSFT"}, "cancel --all takes at most one symbol"},
      {{"cancel", "--all", "A B"}, "the symbol 'A B' has blanks or control characters"},
      // What would reach the broker as replacement characters is refused, and not echoed.
      {{"buy", "AA\xffPL", "10"}, "the symbol is not valid UTF-8"},
      {{"close", "\xed\xa0\x80"}, "the symbol is not valid UTF-8"},
      {{"quote", "AAPL", "\xc3("}, "the symbol is not valid UTF-8"},
      {{"watch", "--symbols", "AAPL,\xc0\xaf"}, "the symbol is not valid UTF-8"},
      {{"search", "apple \xe2\x82"}, "the search text is not valid UTF-8"},
      // An empty span is given and is no number, as --for= is.
      {{"quote", "AAPL", "--for", ""},
       "the time given with --for '' is not a number of seconds from 0 up to a year"},
      {{"watch", "--for", ""},
       "the time given with --for '' is not a number of seconds from 0 up to a year"},
  };
  velk::test::TempDir home;
  const std::string port = std::to_string(velk::test::closed_loopback_port());
  // The name serves as both the config file's stem and the label in failure traces, so the two
  // entries need different names.
  const struct Broker {
    const char* name;
    std::string toml;
  } brokers[] = {
      {"dxtrade", "[broker]\nbase_url = \"http://127.0.0.1:" + port + "\"\n"},
      {"ibkr",
       "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\ngateway_address = "
       "\"127.0.0.1:" +
           port + "\"\n"},
  };
  std::string documents;  // validated at the end, in one go
  for (const Broker& broker : brokers) {
    const auto config = home.path() / (std::string(broker.name) + ".toml");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool is started to read it.
    std::ofstream(config) << broker.toml;
    for (const Case& c : cases) {
      // Each row runs four times, two brokers by two modes: 30 rows make 120 runs, 60 of them with
      // a JSON document.
      for (const bool json : {false, true}) {
        SCOPED_TRACE(std::string(broker.name) + (json ? " --json " : " ") + c.message);
        std::vector<std::string> args = {"-c", config.string()};
        if (json) args.push_back("--json");
        // Arguments stay separate elements, so an empty one survives: the first row becomes -c,
        // the config path, buy, "", 10.
        args.insert(args.end(), c.args.begin(), c.args.end());
        velk::test::CliOptions options;
        options.env["HOME"] = home.path().string();
        const auto r = velk::test::run_cli(args, options);
        EXPECT_EQ(r.status, 2);
        // The whole stream is compared, so an extra warning or a missing newline fails too.
        EXPECT_EQ(r.err, "Usage error: " + c.message + "\n");
        if (json) {
          // The search text has no blank after the colon, so it matches only compactly printed
          // JSON.
          EXPECT_NE(r.out.find(R"("kind":"UsageError")"), std::string::npos) << r.out;
          documents += r.out;
        } else {
          EXPECT_EQ(r.out, "");
        }
      }
    }
  }
  // The traces ended with the loops, so a failure here can't name its run; the gathered documents
  // are printed instead.
  EXPECT_EQ(velk::test::schema_problems(documents), "") << documents;
}

}  // namespace
