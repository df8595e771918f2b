// Texts a broker sends (symbols, descriptions, error bodies) reach the terminal through the
// built velk-cli with their control characters escaped, on standard output and standard error
// alike, debug lines included; --json keeps them exact.
#include "support/broker_setups.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace velk {
namespace {

// Nothing a terminal would act on: no C0 byte but tab and newline, no DEL, no C1 (raw or
// UTF-8 encoded).
void expect_inert(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool c0 = c < 0x20 && c != '\t' && c != '\n';
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    EXPECT_FALSE(c0 || c == 0x7F || c1) << "byte " << int(c) << " at " << i << " in:\n" << text;
  }
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

sim::TwsScenario hostile_tws() {
  auto s = test::TwsSetup::default_scenario();
  s.positions.at(0).contract.symbol = "AAPL\x1b[1A\x1b[2K";
  for (auto& c : s.contracts) {
    if (c.details.contract.symbol == "MSFT") {
      c.details.long_name =
          "MICROSOFT\x1b]0;owned\x07 CORP\xc2\x9b"
          "2J";
    }
  }
  return s;
}

TEST(OutsideText, ReportsAndSearchResultsShowControlsEscaped) {
  test::TwsSetup tws(hostile_tws());
  ASSERT_TRUE(tws.started());

  const auto positions = tws.run({"positions"});
  EXPECT_EQ(positions.status, 0) << positions.err;
  expect_inert(positions.out);
  expect_inert(positions.err);
  EXPECT_NE(positions.out.find("AAPL\\x1b[1A\\x1b[2K "), std::string::npos) << positions.out;
  EXPECT_EQ(lines_of(positions.out).size(), 4u) << positions.out;

  const auto search = tws.run({"search", "micro"});
  EXPECT_EQ(search.status, 0) << search.err;
  expect_inert(search.out);
  EXPECT_EQ(search.out, "MSFT         Stock          MICROSOFT\\x1b]0;owned\\x07 CORP\\u009b2J\n");

  // JSON carries the texts as they came.
  const auto json = tws.run({"--json", "positions"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find(R"("AAPL\u001b[1A\u001b[2K")"), std::string::npos) << json.out;
  const auto found = tws.run({"--json", "search", "micro"});
  EXPECT_NE(found.out.find("\"MICROSOFT\\u001b]0;owned\\u0007 CORP\xc2\x9b"
                           "2J\""),
            std::string::npos)
      << found.out;
}

TEST(OutsideText, AnErrorBodyCannotForgeALineOrMoveTheCursor) {
  const std::string body = R"(busy\u001b[1A\u001b[2K\nOrder 9 accepted, filled\r)";
  const std::string routes =
      "[[routes]]\nmethod = \"GET\"\npath = \"/api/suggest\"\nstatus = 500\nbody = \"" + body +
      "\"\n[[routes]]\nmethod = \"POST\"\npath = \"/api/accounts/switch\"\nstatus = 403\nbody = "
      "\"" +
      body + "\"\ntimes = 1\n";
  test::DxSetup dx("", routes);
  // The refused switch is written as a debug line quoting the body.
  test::CliOptions debug;
  debug.env["VELK_DEBUG"] = "1";
  const auto status = dx.run({"status"}, debug);
  expect_inert(status.out);
  expect_inert(status.err);
  EXPECT_NE(status.err.find("[auth] switch to the current account D-10042 refused: HTTP 403 "
                            "from "),
            std::string::npos)
      << status.err;
  EXPECT_NE(status.err.find("/api/accounts/switch?accountId=D-10042: busy\\x1b[1A"
                            "\\x1b[2K\\x0aOrder 9 accepted, filled\\x0d\n"),
            std::string::npos)
      << status.err;

  const auto r = dx.run({"search", "apple"}, debug);
  EXPECT_EQ(r.status, 1) << r.err;
  expect_inert(r.out);
  expect_inert(r.err);
  for (const std::string& line : lines_of(r.err)) {
    EXPECT_FALSE(line.starts_with("Order 9")) << r.err;
  }
  // The failure stays on one line.
  EXPECT_NE(r.err.find("/api/suggest?text=apple: busy\\x1b[1A\\x1b[2K\\x0aOrder 9 accepted, "
                       "filled\\x0d\n"),
            std::string::npos)
      << r.err;

  // The error document keeps the body exact.
  const auto json = dx.run({"--json", "search", "apple"});
  EXPECT_EQ(json.status, 1);
  EXPECT_NE(json.out.find(R"(busy\u001b[1A\u001b[2K\nOrder 9 accepted, filled\r)"),
            std::string::npos)
      << json.out;
}

}  // namespace
}  // namespace velk
