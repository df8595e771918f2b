// Key chords: what a [[hotkeys]] entry names and what the terminal sends, in one form so the
// two compare with ==. A terminal cannot tell Shift+c from C, so a shifted printable key is
// kept as the character it types ("Shift+!" is "!"); Alt+x arrives as Esc then x; Ctrl with
// a letter arrives as a control code, some of which are other keys (Ctrl+I is Tab).
#pragma once

#include <velk/config.hpp>
#include <velk/result.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli::tui {

enum class NamedKey {
  None,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  Enter, Esc, Tab, Up, Down, Left, Right, Home, End, PageUp, PageDown, Insert, Delete, Backspace,
};

struct Chord {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;  // only with a named key; a shifted character is the character
  char32_t ch = 0;     // a printable character (Space is ' '), or 0 with a named key
  NamedKey named = NamedKey::None;

  bool operator==(const Chord&) const = default;
};

Chord key(char32_t ch);
Chord key(NamedKey named);

// "Shift+C", "Alt+1", "Ctrl+Up", "F5", "!". Fails (a config error) with the reason.
Result<Chord> parse_chord(std::string_view text);
// The chord as the help shows it, in the form parse_chord reads back.
std::string chord_name(const Chord& chord);

// One key as ncurses' get_wch reports it: a character (`is_code` false) or a key code, and
// for codes above KEY_MAX the terminfo name keyname() gives ("kUP5"). Nothing for what
// has no chord (mouse, unknown codes). Esc comes back as Esc: the caller merges it with a
// key that follows at once into Alt+key.
std::optional<Chord> chord_from_input(bool is_code, int value, std::string_view code_name = {});
// Alt+ the key that followed an Esc.
std::optional<Chord> with_alt(const Chord& chord);

// The keys of the screen itself, which a hotkey may not take.
const std::vector<Chord>& fixed_keys();

// The UTF-8 bytes of a code point.
std::string utf8(char32_t cp);

// A configured binding ready to use.
struct Hotkey {
  Chord chord;
  HotkeyBinding binding;
};

// Every binding checked: the chord parses, the action is known, no chord is bound twice or
// taken by a fixed key, a buy or sell has a quantity above zero, numbers are finite. The
// first fault fails with one line naming the binding.
Result<std::vector<Hotkey>> check_hotkeys(const std::vector<HotkeyBinding>& bindings);

}  // namespace velk::cli::tui
