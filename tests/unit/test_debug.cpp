// The debug switch, the line writer and the renderings used inside debug lines.
#include <velk/debug.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace velk::debug {
namespace {

// The cases pin both switch points: 9999999999999998.0 and 0.0001 stay plain, while 1e16 and 1e-5
// take an exponent. A whole value gets .0 in plain form but not in exponent form, and negative
// zero keeps its sign.
TEST(RenderF64, ShortestDigitsInPlainOrExponentForm) {
  struct Case {
    double value;
    const char* expected;
  };
  const Case cases[] = {
      {100.0, "100.0"},
      {0.05, "0.05"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5, "1.5"},
      {-123.456, "-123.456"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345678.9, "12345678.9"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {-1.2345e20, "-1.2345e20"},
      {1e300, "1e300"},
      {1e-5, "1e-5"},
      {1.5e-5, "1.5e-5"},
      {-2.5e-7, "-2.5e-7"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(render_f64(c.value), c.expected);
  }
}

TEST(RenderQuoted, EscapesQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string text;
    const char* expected;
  };
  // The embedded NUL needs the explicit length 5, since a std::string built from the bare literal
  // would end at the NUL. Printable non-ASCII text passes through unchanged, and the invalid byte
  // FF comes out as U+FFFD, the bytes EF BF BD.
  const Case cases[] = {
      {"AAPL", R"("AAPL")"},
      {"", R"("")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir)", R"("C:\\dir")"},
      {"a\nb\rc\td", R"("a\nb\rc\td")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},  // C1 control NEL
      {"caf\xC3\xA9 \xE6\x97\xA5", "\"caf\xC3\xA9 \xE6\x97\xA5\""},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(render_quoted(c.text), c.expected);
  }
}

TEST(RenderOpt, NoneOrSomeWithQuotedTexts) {
  EXPECT_EQ(render_opt(std::optional<double>{}), "None");
  EXPECT_EQ(render_opt(std::optional<double>{100.0}), "Some(100.0)");
  EXPECT_EQ(render_opt(std::optional<std::string>{}), "None");
  EXPECT_EQ(render_opt(std::optional<std::string>{"a\"b"}), R"(Some("a\"b"))");
  EXPECT_EQ(render_opt(std::optional<bool>{false}), "Some(false)");
}

TEST(CutChars, NeverSplitsACharacter) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  // The limit counts characters, not bytes: the first two characters of the fourth text take three
  // bytes. In the last case E6 announces a three-byte sequence but z breaks it off, so E6 counts
  // as one character by itself.
  const Case cases[] = {
      {"hello", 3, "hel"},
      {"hello", 0, ""},
      {"hi", 10, "hi"},
      {"h\xC3\xA9llo", 2, "h\xC3\xA9"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 2, "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"\xF0\x9F\x98\x80x", 1, "\xF0\x9F\x98\x80"},
      {"\xFF\xFEz", 2, "\xFF\xFE"},       // invalid bytes count one each
      {"\xE6\x97z", 1, "\xE6"},           // a truncated sequence is not one character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cut_chars(c.text, c.max), c.expected);
  }
}

TEST(ReadEnvFlag, SetAndValidUtf8MeansOn) {
  struct Case {
    const char* name;
    const char* value;  // nullptr: unset
    bool expected;
  };
  // Presence decides, not content, so an empty value and 0 both switch debugging on. ED A0 80
  // stands for the surrogate U+D800 and C0 AF spells a slash in two bytes; UTF-8 forbids both, so
  // they read as off.
  const Case cases[] = {
      {"unset", nullptr, false},
      {"empty", "", true},
      {"zero still counts", "0", true},
      {"non-ASCII text", "\xC3\xA9", true},
      {"invalid byte", "\xFF", false},
      {"encoded surrogate", "\xED\xA0\x80", false},
      {"overlong slash", "\xC0\xAF", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment belongs to the whole process, so each case overwrites or removes what the
    // previous one left. read_env_flag has to look at it afresh on each call for these results to
    // differ.
    if (c.value) {
      ::setenv("VELK_DEBUG", c.value, 1);
    } else {
      ::unsetenv("VELK_DEBUG");
    }
    EXPECT_EQ(read_env_flag(), c.expected);
  }
  ::unsetenv("VELK_DEBUG");
}

TEST(Override, ForcesAndReleases) {
  set_override(true);
  EXPECT_EQ(override_value(), true);
  set_override(false);
  EXPECT_EQ(override_value(), false);
  set_override(std::nullopt);
  EXPECT_EQ(override_value(), std::nullopt);
}

TEST(CaptureLines, NestedCaptureRestoresTheOuterSink) {
  std::vector<std::string> outer, inner;
  CaptureLines a([&](std::string_view l) { outer.emplace_back(l); });
  write_line("one");
  {
    // b replaces a's sink until its destructor runs at the closing brace, which must bring back
    // a's sink for "three" to land in outer.
    CaptureLines b([&](std::string_view l) { inner.emplace_back(l); });
    write_line("two");
  }
  write_line("three");
  EXPECT_EQ(outer, (std::vector<std::string>{"one", "three"}));
  EXPECT_EQ(inner, (std::vector<std::string>{"two"}));
}

// Standard error is pointed at a file while several threads write long lines; every line
// must come back whole.
TEST(WriteLine, LinesFromManyThreadsStayWhole) {
  // mkstemp replaces the six X characters in place, so the path must be a writable string, and it
  // names the real file afterwards.
  std::string path = (std::filesystem::temp_directory_path() / "velk_debug_lines_XXXXXX").string();
  const int file = ::mkstemp(path.data());
  ASSERT_GE(file, 0);
  const int saved = ::dup(STDERR_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(file, STDERR_FILENO);

  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  const std::string filler(3000, 'x');
  {
    // The jthread destructors join at the end of this block, so the writers have finished before
    // standard error is restored and the file is read.
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run; filler outlives
      // them, so a reference is enough.
      writers.emplace_back([t, &filler] {
        for (int i = 0; i < kLines; ++i) write_line(fmt::format("[t{}] {} {} end", t, i, filler));
      });
    }
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);

  std::multiset<std::string> expected;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) expected.insert(fmt::format("[t{}] {} {} end", t, i, filler));
  }
  // Threads interleave in no fixed order, so the 4 * 200 = 800 lines are compared as multisets,
  // which still notice a lost or repeated line.
  std::multiset<std::string> written;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) written.insert(line);
  ::unlink(path.c_str());
  EXPECT_TRUE(written == expected) << "lines were torn, lost or merged";
}

}  // namespace
}  // namespace velk::debug
