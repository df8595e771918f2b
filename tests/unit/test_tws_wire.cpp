// Framing and field codec of the TWS protocol.
#include <velk/tws/messages.hpp>
#include <velk/tws/wire.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::tws {
namespace {

// Round-trips bytes through the codec: the frame tests join framed payloads into one stream and
// feed it to FrameReader in pieces, and the field tests write texts with FieldWriter and read them
// back in order with FieldReader. Readers are stateful, so each case builds a fresh one and reads
// the fields in the order they were written. Failure shows up in flags (corrupt, bad, overran)
// beside a default value, so tests check both. This helper empties a reader until it has no
// complete frame left; a zero-length frame still counts as a frame and does not end the loop.
std::vector<std::string> drain(FrameReader& r) {
  std::vector<std::string> out;
  while (auto p = r.next()) out.push_back(*p);
  return out;
}

TEST(TwsFrameReader, SameMessagesWhateverTheChunking) {
  std::vector<std::string> payloads = {FieldWriter().i(9).i(1).i(1001).take(),
                                       std::string(),  // a zero-length frame is legal
                                       FieldWriter().i(15).i(1).str("DU1,DU2,").take(),
                                       std::string(300, 'x')};  // length needs two bytes
  std::string bytes;
  for (const auto& p : payloads) bytes += frame(p);
  for (std::size_t a = 0; a <= bytes.size(); ++a) {
    // Two cuts with a <= b give three parts, and a part may be empty. Stepping b by 7 keeps the
    // number of pairs down while a still visits every offset, including those inside a length
    // header.
    for (std::size_t b = a; b <= bytes.size(); b += 7) {
      SCOPED_TRACE(testing::Message() << "split at " << a << " and " << b);
      FrameReader r;
      std::vector<std::string> got;
      for (auto part : {bytes.substr(0, a), bytes.substr(a, b - a), bytes.substr(b)}) {
        r.feed(part);
        // Draining after each feed makes the reader hold partial frames between calls instead of
        // seeing the whole stream at once.
        for (auto& p : drain(r)) got.push_back(p);
      }
      ASSERT_EQ(got, payloads);
      EXPECT_EQ(r.buffered(), 0u);
    }
  }
}

TEST(TwsFrameReader, OversizedLengthMarksStreamCorrupt) {
  FrameReader r;
  // The length is big-endian, so these four bytes announce 16777216 bytes. The explicit 4 is
  // needed because the literal would otherwise end at its first NUL.
  r.feed(std::string("\x01\x00\x00\x00", 4) + "abc");
  EXPECT_FALSE(r.next());
  // An empty next() alone could just mean more bytes are needed; corrupt() tells the two apart.
  EXPECT_TRUE(r.corrupt());
}

TEST(TwsFieldReader, NumbersAndSentinels) {
  struct Case {
    const char* text;
    std::optional<double> opt;  // what opt_d/decimal read
    double plain;               // what d reads
  };
  // The largest double, int32 and int64 values stand for "unset": opt_d gives nullopt for them
  // however they are spelled (leading zero, trailing ".0", either exponent form), while d returns
  // the number itself. An empty field is nullopt to opt_d and 0 to d.
  const Case cases[] = {
      {"", std::nullopt, 0},
      {"196.52", 196.52, 196.52},
      {"1.0E-4", 1.0e-4, 1.0e-4},
      {"1.7976931348623157E308", std::nullopt, kUnsetDouble},
      {"1.7976931348623157e+308", std::nullopt, kUnsetDouble},
      {"2147483647", std::nullopt, 2147483647.0},
      {"9223372036854775807", std::nullopt, 9223372036854775807.0},
      {"02147483647", std::nullopt, 2147483647.0},
      {"2147483647.0", std::nullopt, 2147483647.0},
      {"-20", -20, -20},
      {"Infinity", HUGE_VAL, HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The text is written twice because each read consumes one field.
    std::string payload = FieldWriter().str(c.text).str(c.text).take();
    FieldReader r(payload);
    EXPECT_EQ(r.opt_d(), c.opt);
    EXPECT_EQ(r.d(), c.plain);
    EXPECT_FALSE(r.bad());
  }
}

TEST(TwsFieldReader, IntsBoolsAndOverrun) {
  std::string payload = FieldWriter().str("").str("2126726143999").str("2").str("0").str("x").take();
  FieldReader r(payload);
  EXPECT_EQ(r.i(), 0);                // empty reads as 0
  EXPECT_EQ(r.i(), 2126726143999);    // permIds need 64 bits
  EXPECT_TRUE(r.b());                 // any non-zero is true
  EXPECT_FALSE(r.b());
  EXPECT_EQ(r.i(), 0);
  EXPECT_TRUE(r.bad());
  // Five fields were written, so this sixth read runs past the end: it yields an empty string and
  // sets overran.
  EXPECT_EQ(r.str(), "");
  EXPECT_TRUE(r.overran());
}

TEST(TwsFieldReader, IntegralFieldsWrittenAsDecimals) {
  struct Case {
    const char* text;
    std::int64_t value;
    bool bad;
  };
  // Beyond int64's range a decimal text is corrupt, not a number to convert.
  const Case cases[] = {{"0.0", 0, false},   {"-1.0", -1, false}, {"5.9", 5, false},
                        {"1e300", 0, true},  {"-1e19", 0, true},  {"Infinity", 0, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string payload = FieldWriter().str(c.text).take();
    // A new reader for each case keeps one case's bad flag from reaching the next. In range, the
    // fraction is dropped, so "5.9" reads as 5 without being bad.
    FieldReader r(payload);
    EXPECT_EQ(r.i(), c.value);
    EXPECT_EQ(r.bad(), c.bad);
  }
}

TEST(TwsFieldWriter, NumberTexts) {
  struct Case {
    double v;
    const char* as_double;
    const char* as_decimal;
  };
  const Case cases[] = {{0, "0.0", "0"}, {100, "100.0", "100"}, {190.25, "190.25", "190.25"},
                        {0.5, "0.5", "0.5"}, {-20, "-20.0", "-20"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.as_double);
    EXPECT_EQ(format_double(c.v), c.as_double);
    EXPECT_EQ(format_decimal(c.v), c.as_decimal);
  }
  // Quantities far beyond any real size still come out as plain digits, not truncated text.
  EXPECT_EQ(format_decimal(1e22), "1" + std::string(22, '0'));
  EXPECT_EQ(format_decimal(1e-300), "0." + std::string(299, '0') + "1");
  // An unset value is an empty field, which leaves just its NUL terminator.
  EXPECT_EQ(FieldWriter().opt_d(std::nullopt).payload(), std::string(1, '\0'));
}

TEST(TwsVersionRange, Parses) {
  // The parentheses around the pair keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(parse_version_range("v176..178"), (std::pair{176, 178}));
  EXPECT_EQ(parse_version_range("v100..193 +PACEAPI"), (std::pair{100, 193}));
  EXPECT_EQ(parse_version_range("v178"), (std::pair{178, 178}));
  EXPECT_FALSE(parse_version_range("176..178"));
  EXPECT_FALSE(parse_version_range("v178..176"));
  EXPECT_FALSE(parse_version_range("vabc"));
}

}  // namespace
}  // namespace velk::tws
