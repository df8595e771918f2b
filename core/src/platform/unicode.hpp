// Full Unicode upper-casing ("ß" becomes "SS"). ICU does it, but linking ICU costs every run
// over a millisecond of start-up (mostly the loader's relocations) for text that is nearly
// always ASCII, so ASCII is mapped here and ICU is loaded only for the first text that needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::platform {

// ICU's root-locale full upper-casing, from a library loaded at run time.
class IcuUpper {
 public:
  // Empty when `soname` cannot be loaded or lacks a function. The library stays loaded.
  static std::optional<IcuUpper> load(const char* soname);
  // Empty when ICU reports a failure.
  std::optional<std::string> operator()(std::string_view text) const;

 private:
  struct Functions;
  explicit IcuUpper(std::shared_ptr<const Functions> functions) : f_(std::move(functions)) {}
  std::shared_ptr<const Functions> f_;
};

// The ICU library this program was built against (libicuuc.so.<version>, package libicu<version>).
const char* icu_library();

// Root-locale full upper-casing of UTF-8 text. When ICU cannot be loaded, only ASCII letters
// are upper-cased.
std::string unicode_upper(std::string_view text);

}  // namespace velk::platform
