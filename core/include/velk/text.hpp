// Text that came from outside (a broker's answer, a server's error body) written to a
// terminal: checks and the one escaped form every front end and the debug sink use.
#pragma once

#include <string>
#include <string_view>

namespace velk::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text);

enum class Newlines {
  Keep,    // a newline ends a line of ours
  Escape,  // any newline is part of the text and must not start a line
};

// `text` with the characters a terminal acts on shown escaped, so outside text cannot move
// the cursor, clear lines or forge lines of its own. A C0 byte (tab apart, and newline with
// Newlines::Keep) and DEL become "\x" and two lower-case hex digits ("\x1b"); a C1 character
// U+0080..U+009F becomes "\u" and four ("\u009b"); a lone byte 0x80..0x9F outside any valid
// character is shown as a byte ("\x9b"), since an 8-bit terminal would take it as C1. Other
// text, other invalid bytes included, is kept as it is. A backslash is not escaped: the form
// is for reading, not for reading back.
std::string escape_controls(std::string_view text, Newlines newlines);

}  // namespace velk::text
