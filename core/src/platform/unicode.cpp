/*
 * Upper-cases UTF-8 text, turning to ICU only when a byte lies outside ASCII. unicode_upper sends
 * plain ASCII straight to ascii_upper; other text goes through one process-wide IcuUpper, whose
 * load fills the function pointers that operator() calls. If loading or mapping fails, ascii_upper
 * takes over.
 */
#include "platform/unicode.hpp"

#include "platform/dynamic_library.hpp"

// Types and constants only: the functions are looked up in the loaded library, under the
// versioned names (ucasemap_open_72 ...) these headers rename them to.
#include <unicode/ucasemap.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <dlfcn.h>
#include <utility>

#define VELK_NAME_TEXT(name) #name
// The extra level lets ucasemap_open expand to its versioned name before it is quoted;
// VELK_NAME_TEXT alone would quote the unversioned one.
#define VELK_ICU_NAME(name) VELK_NAME_TEXT(name)

namespace velk::platform {

struct IcuUpper::Functions {
  decltype(&::ucasemap_open) open = nullptr;
  decltype(&::ucasemap_close) close = nullptr;
  decltype(&::ucasemap_utf8ToUpper) utf8_to_upper = nullptr;
};

namespace {

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters fall outside this range, so they pass through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

std::optional<IcuUpper> IcuUpper::load(const char* soname) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  auto f = std::make_shared<Functions>();
  if (!look_up(handle, VELK_ICU_NAME(ucasemap_open), f->open) ||
      !look_up(handle, VELK_ICU_NAME(ucasemap_close), f->close) ||
      !look_up(handle, VELK_ICU_NAME(ucasemap_utf8ToUpper), f->utf8_to_upper)) {
    ::dlclose(handle);
    return std::nullopt;
  }
  return IcuUpper(std::move(f));
}

std::optional<std::string> IcuUpper::operator()(std::string_view text) const {
  if (text.empty()) return std::string();
  UErrorCode err = U_ZERO_ERROR;
  // A null map is never passed to close, so a failed open can simply return.
  std::unique_ptr<UCaseMap, decltype(f_->close)> map(f_->open("", 0, &err), f_->close);
  if (U_FAILURE(err)) return std::nullopt;
  const auto length = static_cast<int32_t>(text.size());
  std::string out(text.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when handed a failure code, so the first pass's overflow must be
    // cleared.
    err = U_ZERO_ERROR;
    const int32_t n = f_->utf8_to_upper(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                        text.data(), length, &err);
    // On overflow n is the full length needed: 20 bytes that map to 60 exceed the 36 offered, and
    // the second pass gets 60.
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), '\0');
      continue;
    }
    if (U_FAILURE(err)) return std::nullopt;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return std::nullopt;
}

// The literals join, so ICU 72 headers give libicuuc.so.72, matching the suffix on the looked-up
// names.
const char* icu_library() { return "libicuuc.so." U_ICU_VERSION_SHORT; }

std::string unicode_upper(std::string_view text) {
  // Root-locale upper-casing maps ASCII letters one to one and leaves other ASCII alone.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return ascii_upper(text);
  // Loaded once per process, on the first call from any thread.
  static const std::optional<IcuUpper> icu = IcuUpper::load(icu_library());
  if (icu) {
    if (auto mapped = (*icu)(text)) return std::move(*mapped);
  }
  return ascii_upper(text);
}

}  // namespace velk::platform
