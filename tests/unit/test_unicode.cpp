// Upper-casing with ICU loaded on demand: ASCII done here, the rest by the loaded library.
#include "platform/unicode.hpp"

#include <gtest/gtest.h>

namespace velk::platform {
namespace {

TEST(UnicodeUpper, MapsAsciiLettersAndLeavesTheirNeighboursAlone) {
  const struct {
    const char* text;
    const char* upper;
  } cases[] = {
      {"", ""},
      {"PendingCancel", "PENDINGCANCEL"},
      {"`az{ @AZ[ 09", "`AZ{ @AZ[ 09"},  // the bytes around a-z and A-Z
      {"istanbul", "ISTANBUL"},          // root locale: no dotted capital I
      {"Stra\xc3\x9f" "e", "STRASSE"},   // the first non-ASCII text loads ICU
      {"\xef\xac\x81lled", "FILLED"},    // ligature fi
      {"x\xc3\xa9", "X\xc3\x89"},        // é after ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_upper(c.text), c.upper);
  }
}

TEST(UnicodeUpper, ALibraryWithoutCaseMappingIsNotUsed) {
  EXPECT_FALSE(IcuUpper::load("libicuuc-velk-missing.so.0"));
  EXPECT_FALSE(IcuUpper::load("libc.so.6"));
  const auto icu = IcuUpper::load(icu_library());
  ASSERT_TRUE(icu);
  EXPECT_EQ((*icu)("gro\xc3\x9f"), "GROSS");
}

}  // namespace
}  // namespace velk::platform
