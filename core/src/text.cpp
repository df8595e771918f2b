/*
 * Reads UTF-8 strictly, one character at a time, and builds a validity check and a
 * control-character escaper on that reader. Both loops advance by the length the decoder returns,
 * which is at least 1 even for a bad byte, so they end on any input. The decoder does not check
 * its index; the loop conditions keep it inside the text.
 */
#include "utf8.hpp"

#include <velk/text.hpp>

#include <fmt/format.h>

#include <iterator>

namespace velk {

namespace detail {

namespace {

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8_at(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  const std::size_t left = s.size() - i;
  // C0 and C1 are excluded because they could only spell values below 0x80 in two bytes. C3 A9
  // gives (3 << 6) | 0x29 = U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && continuation(byte(1))) {
      return {static_cast<char32_t>(((b0 & 0x1Fu) << 6) | (byte(1) & 0x3Fu)), 2, true};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left >= 3 && continuation(byte(1)) && continuation(byte(2))) {
      const unsigned char b1 = byte(1);
      // After E0, a second byte under A0 would be an overlong form of a value below U+0800; after
      // ED, one above 9F would land in the surrogates.
      const bool ok = (b0 == 0xE0) ? b1 >= 0xA0 : (b0 == 0xED) ? b1 <= 0x9F : true;
      if (ok) {
        return {
            static_cast<char32_t>(((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (byte(2) & 0x3Fu)),
            3, true};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left >= 4 && continuation(byte(1)) && continuation(byte(2)) && continuation(byte(3))) {
      const unsigned char b1 = byte(1);
      // F0 90 starts at U+10000 and F4 8F ends at U+10FFFF, hence the two bounds.
      const bool ok = (b0 == 0xF0) ? b1 >= 0x90 : (b0 == 0xF4) ? b1 <= 0x8F : true;
      if (ok) {
        return {static_cast<char32_t>(((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) |
                                      ((byte(2) & 0x3Fu) << 6) | (byte(3) & 0x3Fu)),
                4, true};
      }
    }
  }
  return {0xFFFD, 1, false};
}

}  // namespace detail

namespace text {

bool valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Char c = detail::decode_utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string escape_controls(std::string_view text, Newlines newlines) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Char c = detail::decode_utf8_at(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (c.valid && c.code_point >= 0x80 && c.code_point <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c.code_point));
    } else if (!c.valid && byte >= 0x80 && byte <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else if (c.valid && (byte < 0x20 || byte == 0x7F) && byte != '\t' &&
               !(byte == '\n' && newlines == Newlines::Keep)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte);
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  return out;
}

}  // namespace text

}  // namespace velk
