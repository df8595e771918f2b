#include "tui/keys.hpp"

#include <fmt/format.h>

#include <curses.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

namespace velk::cli::tui {

namespace {

struct NamedEntry {
  NamedKey key;
  std::string_view name;
};

// One table for both directions: named_key reads names from it and name_of writes them, so a
// printed name parses back. A new NamedKey needs an entry here and a larger array size. None has
// no entry, so name_of answers "?" for it.
constexpr std::array<NamedEntry, 26> kNames{{
    {NamedKey::F1, "F1"},           {NamedKey::F2, "F2"},         {NamedKey::F3, "F3"},
    {NamedKey::F4, "F4"},           {NamedKey::F5, "F5"},         {NamedKey::F6, "F6"},
    {NamedKey::F7, "F7"},           {NamedKey::F8, "F8"},         {NamedKey::F9, "F9"},
    {NamedKey::F10, "F10"},         {NamedKey::F11, "F11"},       {NamedKey::F12, "F12"},
    {NamedKey::Enter, "Enter"},     {NamedKey::Esc, "Esc"},       {NamedKey::Tab, "Tab"},
    {NamedKey::Up, "Up"},           {NamedKey::Down, "Down"},     {NamedKey::Left, "Left"},
    {NamedKey::Right, "Right"},     {NamedKey::Home, "Home"},     {NamedKey::End, "End"},
    {NamedKey::PageUp, "PageUp"},   {NamedKey::PageDown, "PageDown"},
    {NamedKey::Insert, "Insert"},   {NamedKey::Delete, "Delete"}, {NamedKey::Backspace, "Backspace"},
}};

// The size test comes first because std::equal with three iterators reads as many characters of b
// as a has. The casts are needed as tolower is undefined for a negative char, which a UTF-8 byte
// can be.
bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<NamedKey> named_key(std::string_view word) {
  for (const auto& entry : kNames) {
    if (same_word(word, entry.name)) return entry.key;
  }
  return std::nullopt;
}

std::string_view name_of(NamedKey key) {
  for (const auto& entry : kNames) {
    if (entry.key == key) return entry.name;
  }
  return "?";
}

// The one code point `text` holds, or nothing when it holds none or more than one.
std::optional<char32_t> single_code_point(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t cp = 0;
  // The lead byte gives the length and its own payload bits; the loop below adds six bits from
  // each further byte. For é, bytes C3 A9, that is 3, then 3 * 64 + 0x29 = 0xE9.
  if (lead < 0x80) {
    length = 1;
    cp = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // The length must match exactly: this turns down a word such as "ab", whose first byte announces
  // one byte, and a sequence that is cut short.
  if (text.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (byte & 0x3F);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

// ASCII letters only: lower and upper leave a character such as é unchanged, and parse_chord
// refuses Ctrl with it.
bool is_letter(char32_t ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
char32_t lower(char32_t ch) { return ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch; }
char32_t upper(char32_t ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }

// Keys whose modified forms terminals send distinctly (xterm's modifier parameter).
bool takes_modifiers(NamedKey key) {
  switch (key) {
    case NamedKey::Enter:
    case NamedKey::Esc:
    case NamedKey::Tab:
    case NamedKey::Backspace:
      return false;
    default:
      return true;
  }
}

// check_hotkeys looks for the quote, colon and blank written here to cut this prefix off, so the
// two have to change together.
Error chord_error(std::string_view text, std::string_view why) {
  return Error::config(fmt::format("key \"{}\": {}", text, why));
}

// Ctrl with a letter is a control code; these codes are other keys or the terminal's own.
Result<Chord> control_letter(std::string_view text, char32_t letter, bool alt) {
  // The codes are 9 for I, 13 for M, 10 for J and 8 for H, which chord_from_input reports as Tab,
  // Enter and Backspace without ctrl. Returning the same chords here lets such a binding match
  // what arrives.
  Chord chord;
  chord.alt = alt;
  switch (lower(letter)) {
    case 'i':
      chord.named = NamedKey::Tab;
      return chord;
    case 'm':
    case 'j':
      chord.named = NamedKey::Enter;
      return chord;
    case 'h':
      chord.named = NamedKey::Backspace;
      return chord;
    default:
      break;
  }
  chord.ctrl = true;
  // Lower case, because chord_from_input counts Ctrl letters up from 'a'.
  chord.ch = lower(letter);
  (void)text;
  return chord;
}

// xterm's modifier parameter in extended terminfo names: 2 Shift, 3 Alt, 4 Shift+Alt,
// 5 Ctrl, 6 Ctrl+Shift, 7 Ctrl+Alt, 8 Ctrl+Alt+Shift.
std::optional<Chord> from_extended_name(std::string_view name) {
  static constexpr std::pair<std::string_view, NamedKey> kBases[] = {
      {"kUP", NamedKey::Up},       {"kDN", NamedKey::Down},   {"kLFT", NamedKey::Left},
      {"kRIT", NamedKey::Right},   {"kHOM", NamedKey::Home},  {"kEND", NamedKey::End},
      {"kNXT", NamedKey::PageDown}, {"kPRV", NamedKey::PageUp}, {"kIC", NamedKey::Insert},
      {"kDC", NamedKey::Delete},
  };
  for (const auto& [base, key] : kBases) {
    // The name has to be the base and exactly one more character: "kUP5" fits "kUP", while "kUP"
    // alone and "kUP55" fit nothing.
    if (name.size() != base.size() + 1 || name.substr(0, base.size()) != base) continue;
    const char digit = name.back();
    if (digit < '2' || digit > '8') return std::nullopt;
    // Less one, the parameter is a bit mask: 1 Shift, 2 Alt, 4 Ctrl. In "kRIT6" the digit gives 5,
    // so Shift and Ctrl.
    const int bits = digit - '1';
    Chord chord;
    chord.named = key;
    chord.shift = (bits & 1) != 0;
    chord.alt = (bits & 2) != 0;
    chord.ctrl = (bits & 4) != 0;
    return chord;
  }
  return std::nullopt;
}

}  // namespace

// The reverse of single_code_point: the size of cp picks one to four bytes, and 0xE9 gives C3 A9.
// Expects a valid code point, as the branches test only its size.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

Chord key(char32_t ch) {
  Chord chord;
  chord.ch = ch;
  return chord;
}

Chord key(NamedKey named) {
  Chord chord;
  chord.named = named;
  return chord;
}

Result<Chord> parse_chord(std::string_view text) {
  // Must come before text.back(), which is undefined on an empty view.
  if (text.empty()) return chord_error(text, "empty");
  // The key is what follows the last '+', unless the key itself is '+'.
  std::string_view key_text;
  std::string_view prefix;
  // "Alt++" is the key '+' with the prefix "Alt+". "Alt+" does not match, since 't' stands before
  // the sign; it goes to the other branch, gets an empty key and fails further down.
  if (text.back() == '+' && (text.size() == 1 || text[text.size() - 2] == '+')) {
    key_text = text.substr(text.size() - 1);
    prefix = text.substr(0, text.size() - 1);
  } else {
    const std::size_t plus = text.rfind('+');
    key_text = plus == std::string_view::npos ? text : text.substr(plus + 1);
    // The prefix keeps its last '+', so it is either empty or ends in one. The loop below relies
    // on that: find always succeeds and plus + 1 never runs past the end.
    prefix = plus == std::string_view::npos ? std::string_view() : text.substr(0, plus + 1);
  }
  bool ctrl = false, alt = false, shift = false;
  while (!prefix.empty()) {
    const std::size_t plus = prefix.find('+');
    const std::string_view word = prefix.substr(0, plus);
    prefix.remove_prefix(plus + 1);
    bool* flag = same_word(word, "Ctrl") ? &ctrl
                 : same_word(word, "Alt") ? &alt
                 : same_word(word, "Shift") ? &shift
                                            : nullptr;
    if (flag == nullptr) {
      return chord_error(text, word.empty() ? std::string("a modifier is missing before '+'")
                                            : fmt::format("unknown modifier \"{}\" (Ctrl, Alt "
                                                          "and Shift are known)",
                                                          word));
    }
    if (*flag) return chord_error(text, fmt::format("{} is given twice", word));
    *flag = true;
  }
  if (key_text.empty()) return chord_error(text, "no key after the modifiers");

  if (auto named = named_key(key_text)) {
    if (named == NamedKey::Enter || named == NamedKey::Esc || named == NamedKey::Backspace ||
        named == NamedKey::Tab) {
      // Alt is allowed with all four, as it arrives as an Esc before the key. Shift is allowed
      // just with Tab, whose shifted form has a key code of its own, KEY_BTAB.
      if (ctrl || (shift && named != NamedKey::Tab)) {
        return chord_error(text, "a terminal sends this the same as the key without Ctrl or Shift");
      }
    }
    if (!takes_modifiers(*named) && shift && named != NamedKey::Tab) {
      return chord_error(text, "Shift cannot be told apart with this key");
    }
    Chord chord;
    chord.named = *named;
    chord.ctrl = ctrl;
    chord.alt = alt;
    chord.shift = shift;
    return chord;
  }
  // Space is kept as the character ' ', not as a named key, because it arrives as a character.
  if (same_word(key_text, "Space")) {
    if (ctrl || shift) return chord_error(text, "only Alt can go with Space");
    Chord chord = key(U' ');
    chord.alt = alt;
    return chord;
  }
  const auto cp = single_code_point(key_text);
  if (!cp) {
    return chord_error(text, fmt::format("unknown key \"{}\": one character, or F1-F12, Enter, "
                                         "Esc, Tab, Space, Up, Down, Left, Right, Home, End, "
                                         "PageUp, PageDown, Insert, Delete, Backspace",
                                         key_text));
  }
  if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp < 0xA0)) {
    return chord_error(text, "a control character is not a key name");
  }
  char32_t ch = *cp;
  // Shift is folded into the character and the flag stays false: "Shift+c" and "C" both give the
  // chord 'C', which is how the terminal reports it.
  if (shift && is_letter(ch)) ch = upper(ch);
  if (ctrl) {
    if (!is_letter(ch)) return chord_error(text, "Ctrl goes only with a letter or a named key");
    if (shift) return chord_error(text, "a terminal sends Ctrl+Shift+letter as Ctrl+letter");
    if (lower(ch) == 'c' || lower(ch) == 'z' || lower(ch) == 's' || lower(ch) == 'q') {
      return chord_error(text, "Ctrl+C, Ctrl+Z, Ctrl+S and Ctrl+Q belong to the terminal");
    }
    return control_letter(text, ch, alt);
  }
  Chord chord = key(ch);
  chord.alt = alt;
  return chord;
}

// What it writes has to parse back to the same chord. A capital is therefore written with Shift,
// so 'C' with alt gives "Alt+Shift+C"; a Ctrl letter is shown as a capital, "Ctrl+K", which
// parse_chord lowers again.
std::string chord_name(const Chord& chord) {
  std::string name;
  if (chord.ctrl) name += "Ctrl+";
  if (chord.alt) name += "Alt+";
  if (chord.shift) name += "Shift+";
  if (chord.named != NamedKey::None) {
    name += name_of(chord.named);
  } else if (chord.ch == U' ') {
    name += "Space";
  } else if (chord.ctrl) {
    name += utf8(upper(chord.ch));
  } else if (is_letter(chord.ch) && chord.ch == upper(chord.ch)) {
    name += "Shift+" + utf8(chord.ch);
  } else {
    name += utf8(chord.ch);
  }
  return name;
}

std::optional<Chord> chord_from_input(bool is_code, int value, std::string_view code_name) {
  if (!is_code) {
    if (value < 0) return std::nullopt;
    // Tested before the Ctrl letters, since 8, 9, 10 and 13 also lie in 1 to 26 and would
    // otherwise become Ctrl+H, I, J and M.
    switch (value) {
      case 27:
        return key(NamedKey::Esc);
      case 9:
        return key(NamedKey::Tab);
      case 10:
      case 13:
        return key(NamedKey::Enter);
      case 8:
      case 127:
        return key(NamedKey::Backspace);
      default:
        break;
    }
    // Code 1 is Ctrl+A, so 11 gives 'a' + 10, Ctrl+K.
    if (value >= 1 && value <= 26) {
      Chord chord = key(static_cast<char32_t>('a' + value - 1));
      chord.ctrl = true;
      return chord;
    }
    if (value < 0x20 || (value >= 0x80 && value < 0xA0)) return std::nullopt;
    return key(static_cast<char32_t>(value));
  }
  if (value >= KEY_F(1) && value <= KEY_F(63)) {
    // xterm numbers modified function keys on: 13-24 Shift, 25-36 Ctrl, 37-48 Ctrl+Shift,
    // 49-60 Alt, 61-63 Alt+Shift.
    const int n = value - KEY_F(0);
    // Twelve keys to a group: for n = 29, 28 % 12 = 4 gives F5 and 28 / 12 = 2 gives Ctrl.
    const int base = (n - 1) % 12;
    const int group = (n - 1) / 12;
    // Counts on F1 to F12 standing in a row in NamedKey.
    Chord chord = key(static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + base));
    chord.shift = group == 1 || group == 3 || group == 5;
    chord.ctrl = group == 2 || group == 3;
    chord.alt = group == 4 || group == 5;
    return chord;
  }
  auto shifted = [](NamedKey k) {
    Chord chord = key(k);
    chord.shift = true;
    return chord;
  };
  switch (value) {
    case KEY_UP: return key(NamedKey::Up);
    case KEY_DOWN: return key(NamedKey::Down);
    case KEY_LEFT: return key(NamedKey::Left);
    case KEY_RIGHT: return key(NamedKey::Right);
    case KEY_HOME: return key(NamedKey::Home);
    case KEY_END: return key(NamedKey::End);
    case KEY_PPAGE: return key(NamedKey::PageUp);
    case KEY_NPAGE: return key(NamedKey::PageDown);
    case KEY_IC: return key(NamedKey::Insert);
    case KEY_DC: return key(NamedKey::Delete);
    case KEY_BACKSPACE: return key(NamedKey::Backspace);
    case KEY_ENTER: return key(NamedKey::Enter);
    case KEY_BTAB: return shifted(NamedKey::Tab);
    // KEY_SR and KEY_SF are named for scrolling, but xterm's terminfo entry gives them to Shift+Up
    // and Shift+Down.
    case KEY_SR: return shifted(NamedKey::Up);
    case KEY_SF: return shifted(NamedKey::Down);
    case KEY_SLEFT: return shifted(NamedKey::Left);
    case KEY_SRIGHT: return shifted(NamedKey::Right);
    case KEY_SHOME: return shifted(NamedKey::Home);
    case KEY_SEND: return shifted(NamedKey::End);
    case KEY_SPREVIOUS: return shifted(NamedKey::PageUp);
    case KEY_SNEXT: return shifted(NamedKey::PageDown);
    case KEY_SIC: return shifted(NamedKey::Insert);
    case KEY_SDC: return shifted(NamedKey::Delete);
    default: break;
  }
  // ncurses hands out codes above KEY_MAX at run time for extended terminfo names, so the number
  // means nothing by itself and the name decides.
  if (value > KEY_MAX) return from_extended_name(code_name);
  return std::nullopt;
}

std::optional<Chord> with_alt(const Chord& chord) {
  // A chord that has Alt already cannot take in a second Esc.
  if (chord.alt) return std::nullopt;
  Chord out = chord;
  out.alt = true;
  return out;
}

const std::vector<Chord>& fixed_keys() {
  // Built once, on the first call, and alive until the program ends, so the reference stays valid.
  // check_hotkeys refuses just the chords listed here: a key the screen starts to use has to be
  // added, or a hotkey could take it.
  static const std::vector<Chord> keys = [] {
    std::vector<Chord> k = {key(U'q'), key(U'?'), key(U'j'), key(U'k'), key(U'/'),
                            key(U'a'), key(U'c'), key(NamedKey::Tab), key(NamedKey::Up),
                            key(NamedKey::Down), key(NamedKey::Delete), key(NamedKey::Enter),
                            key(NamedKey::Esc)};
    Chord back_tab = key(NamedKey::Tab);
    back_tab.shift = true;
    k.push_back(back_tab);
    Chord interrupt = key(U'c');
    interrupt.ctrl = true;
    k.push_back(interrupt);
    return k;
  }();
  return keys;
}

Result<std::vector<Hotkey>> check_hotkeys(const std::vector<HotkeyBinding>& bindings) {
  std::vector<Hotkey> out;
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const HotkeyBinding& b = bindings[i];
    auto fail = [&](std::string_view why) {
      return Error::config(
          fmt::format("hotkey {} (key \"{}\", action \"{}\"): {}", i + 1, b.key, b.action, why));
    };
    auto chord = parse_chord(b.key);
    if (!chord) {
      const std::string message = chord.error().message();
      // Drop the "config error: key "...": " the chord error starts with; the line names it.
      const std::size_t colon = message.find("\": ");
      // The 3 skips the quote, the colon and the blank that were found.
      return fail(colon == std::string::npos ? message : message.substr(colon + 3));
    }
    static constexpr std::string_view kActions[] = {"limit_buy", "limit_sell", "close_half",
                                                    "close_position"};
    // Actions are compared exactly, case included, unlike key names.
    if (std::find(std::begin(kActions), std::end(kActions), b.action) == std::end(kActions)) {
      return fail("unknown action (limit_buy, limit_sell, close_half and close_position are known)");
    }
    const bool order = b.action == "limit_buy" || b.action == "limit_sell";
    if (order && !b.quantity) return fail("a buy or sell needs a quantity");
    // Also checked for the closing actions when they give a quantity. isfinite is needed for
    // infinity, which is above zero.
    if (b.quantity && !(std::isfinite(*b.quantity) && *b.quantity > 0)) {
      return fail("the quantity must be a number above zero");
    }
    if (b.price_offset && !std::isfinite(*b.price_offset)) {
      return fail("the price offset must be a finite number");
    }
    const auto& fixed = fixed_keys();
    // The chord is compared, not the text, so "Ctrl+I" is caught as Tab.
    if (std::find(fixed.begin(), fixed.end(), *chord) != fixed.end()) {
      return fail(fmt::format("{} is a key of the screen itself", chord_name(*chord)));
    }
    // out holds one entry per earlier binding, in the same order, because the first failure
    // returns. That makes j + 1 the number of the other binding.
    for (std::size_t j = 0; j < out.size(); ++j) {
      if (out[j].chord == *chord) {
        return fail(fmt::format("{} is bound already by hotkey {} (key \"{}\")",
                                chord_name(*chord), j + 1, out[j].binding.key));
      }
    }
    out.push_back({*chord, b});
  }
  return out;
}

}  // namespace velk::cli::tui
