// What the command line accepts for an order or a lookup, and the normalised form it hands on.
#include "arguments.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace velk::cli {
namespace {

// Rejected text must leave the output alone, so value starts at -1, which no accepted text yields,
// and has to be -1 still after an error. 1e999 is too large for a double and 1e-400 too small, so
// both are refused although they are well formed.
TEST(Arguments, PositiveNumbers) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1", true, 1.0},    {"0.5", true, 0.5}, {"1e3", true, 1000.0}, {"100.25", true, 100.25},
      {"0", false, 0},     {"-1", false, 0},   {"nan", false, 0},     {"inf", false, 0},
      {"1e999", false, 0}, {"", false, 0},     {"1x", false, 0},      {" 1", false, 0},
      {"1 ", false, 0},    {"0x10", false, 0}, {"-0", false, 0},      {"1e-400", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -1;
    const auto problem = parse_positive("quantity", c.text, value);
    EXPECT_EQ(!problem.has_value(), c.ok) << problem.value_or("");
    EXPECT_EQ(value, c.ok ? c.value : -1.0);
  }
}

// Zero is allowed here, unlike in parse_positive. The upper limit is inclusive: 365 days of 86400
// seconds make 31536000, and one second more is refused.
TEST(Arguments, ListeningTimesInSeconds) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"5", true, 5.0}, {"0", true, 0.0},       {"0.25", true, 0.25}, {"31536000", true, 31536000},
      {"-1", false, 0}, {"31536001", false, 0}, {"1e12", false, 0},   {"nan", false, 0},
      {"", false, 0},   {"5s", false, 0},       {" 5", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    double value = -1;
    const auto problem = parse_seconds("time", c.text, value);
    EXPECT_EQ(!problem.has_value(), c.ok) << problem.value_or("");
    EXPECT_EQ(value, c.ok ? c.value : -1.0);
  }
}

// The text needs at least one character that is not blank. DEL, 0x7f, counts as a control
// character.
TEST(Arguments, SearchTextMayHoldBlanksButNotControlCharacters) {
  for (const char* ok : {"AAPL", "apple inc", " apple", "BRK.B"}) {
    EXPECT_FALSE(check_search_text(ok)) << ok;
  }
  for (const char* bad : {"", " ", "   ", "apple\ninc", "\t", "x\x7f"}) {
    EXPECT_TRUE(check_search_text(bad)) << bad;
  }
}

// normalise_tif rewrites its argument in place, so each case works on its own string.
// Abbreviations and trailing blanks are refused.
TEST(Arguments, TimeInForceIsNormalisedToUpperCase) {
  for (const char* ok : {"day", "DAY", "Gtc", "ioc"}) {
    std::string tif = ok;
    EXPECT_FALSE(normalise_tif(tif)) << ok;
    EXPECT_TRUE(tif == "DAY" || tif == "GTC" || tif == "IOC") << tif;
  }
  for (const char* bad : {"", "FOK", "GTD", "day ", "d"}) {
    std::string tif = bad;
    EXPECT_TRUE(normalise_tif(tif)) << bad;
  }
}

TEST(Arguments, SymbolsAndIds) {
  EXPECT_FALSE(check_symbol("AAPL"));
  EXPECT_FALSE(check_symbol("BRK.B"));
  EXPECT_FALSE(check_symbol("EUR/USD"));
  // Symbols and ids refuse the same texts: empty ones and those with a blank or a control
  // character anywhere.
  for (const char* bad : {"", "AA PL", "AAPL\n", "\tX", "A\x7f"}) {
    EXPECT_TRUE(check_symbol(bad)) << bad;
    EXPECT_TRUE(check_id("order id", bad)) << bad;
  }
  long long n = 0;
  EXPECT_FALSE(parse_positive_integer("quantity", "100", n));
  EXPECT_EQ(n, 100);
  // The long run of nines exceeds long long, whose maximum is about 9.2e18, and must be refused
  // rather than wrapped. A leading plus sign is refused too.
  for (const char* bad : {"0", "-5", "1.5", "", "99999999999999999999", "+3"}) {
    EXPECT_TRUE(parse_positive_integer("quantity", bad, n)) << bad;
  }
}

}  // namespace
}  // namespace velk::cli
