// One UTF-8 character read strictly; shared by the debug renderings and the text escapes.
#pragma once

#include <cstddef>
#include <string_view>

namespace velk::detail {

struct Utf8Char {
  char32_t code_point;  // U+FFFD for an invalid byte
  std::size_t length;   // bytes taken; 1 for an invalid byte
  bool valid;
};

// Decodes the character at `i` (< s.size()): no overlong forms, no surrogates, nothing past
// U+10FFFF. An invalid or truncated sequence yields its first byte alone, marked invalid.
Utf8Char decode_utf8_at(std::string_view s, std::size_t i);

}  // namespace velk::detail
