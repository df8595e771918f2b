// Hotkey chords: what the configuration names and what the terminal sends must meet.
#include "tui/keys.hpp"

#include <curses.h>
#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace velk::cli::tui;

// Checks hotkey chords from both ends: configuration text goes through parse_chord, curses input
// goes through chord_from_input, and the two must meet in equal Chord values. The tests build the
// expected chords with key() and this helper, which sets all three modifiers on its own copy of a
// chord. check_hotkeys then takes whole binding tables, parses their keys and either returns the
// checked bindings or an error naming the one at fault. The tests are mostly tables of cases run
// in a loop, with SCOPED_TRACE telling which case failed.
Chord with(Chord c, bool ctrl, bool alt, bool shift) {
  c.ctrl = ctrl;
  c.alt = alt;
  c.shift = shift;
  return c;
}

// For a printable character Shift is folded into the character itself, so "Shift+c" gives U'C'
// with the shift flag off. Named keys keep the flag: "Shift+F3" is F3 with shift set. The terminal
// sends characters and key codes in just that way, and a chord with a stray shift flag would not
// equal what arrives.
TEST(TuiKeys, ChordsParseToWhatTheTerminalSends) {
  const struct Case {
    const char* text;
    Chord chord;
    const char* name;  // as the help shows it
  } cases[] = {
      // The default table.
      {"Shift+!", key(U'!'), "!"},
      {"Shift+@", key(U'@'), "@"},
      {"Alt+1", with(key(U'1'), false, true, false), "Alt+1"},
      {"Alt+2", with(key(U'2'), false, true, false), "Alt+2"},
      {"Shift+C", key(U'C'), "Shift+C"},
      {"Shift+X", key(U'X'), "Shift+X"},
      // Shift on a lower-case letter types the capital; a bare capital is the same key.
      {"Shift+c", key(U'C'), "Shift+C"},
      {"C", key(U'C'), "Shift+C"},
      {"x", key(U'x'), "x"},
      {"ctrl+b", with(key(U'b'), true, false, false), "Ctrl+B"},
      {"Ctrl+Alt+b", with(key(U'b'), true, true, false), "Ctrl+Alt+B"},
      {"Alt+Shift+x", with(key(U'X'), false, true, false), "Alt+Shift+X"},
      // Control codes that are other keys.
      {"Ctrl+I", key(NamedKey::Tab), "Tab"},
      {"Ctrl+M", key(NamedKey::Enter), "Enter"},
      {"Ctrl+H", key(NamedKey::Backspace), "Backspace"},
      {"F5", key(NamedKey::F5), "F5"},
      {"f12", key(NamedKey::F12), "F12"},
      {"Shift+F3", with(key(NamedKey::F3), false, false, true), "Shift+F3"},
      {"Ctrl+Up", with(key(NamedKey::Up), true, false, false), "Ctrl+Up"},
      {"Alt+PageDown", with(key(NamedKey::PageDown), false, true, false), "Alt+PageDown"},
      {"Shift+Tab", with(key(NamedKey::Tab), false, false, true), "Shift+Tab"},
      {"Space", key(U' '), "Space"},
      {"Alt+Space", with(key(U' '), false, true, false), "Alt+Space"},
      {"+", key(U'+'), "+"},
      {"Alt++", with(key(U'+'), false, true, false), "Alt++"},
      {"é", key(U'é'), "é"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_chord(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result; a refusal ends
    // the test here and prints the parser's message.
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(*parsed, c.chord);
    EXPECT_EQ(chord_name(*parsed), c.name);
    // The shown name must itself be valid configuration text. Chords are compared, not spellings,
    // since several spellings share one name: "C", "Shift+C" and "Shift+c" all show as "Shift+C".
    auto again = parse_chord(chord_name(*parsed));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *parsed);
  }
}

// Each refusal must say why, so every case has its own piece of the message. "Ctrl+Enter" parses
// as modifier and key but is still refused, as the terminal sends the same as for plain Enter and
// the binding could not be told apart.
TEST(TuiKeys, ChordsATerminalCannotSendAreRefused) {
  const struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"Hyper+X", "unknown modifier \"Hyper\""},
      {"Ctrl+Ctrl+X", "Ctrl is given twice"},
      {"Ctrl+", "no key after the modifiers"},
      {"+X", "a modifier is missing"},
      {"Shift+Foo", "unknown key \"Foo\""},
      {"AB", "unknown key \"AB\""},
      {"Ctrl+1", "Ctrl goes only with a letter"},
      {"Ctrl+Shift+A", "Ctrl+Shift+letter as Ctrl+letter"},
      {"Ctrl+C", "belong to the terminal"},
      {"Ctrl+Enter", "the same as the key without"},
      {"Shift+Esc", "the same as the key without"},
      {"Ctrl+Space", "only Alt can go with Space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_chord(c.text);
    ASSERT_FALSE(parsed);
    // Only a part of the message is matched, so the wording around it may change; the full text is
    // printed on a mismatch.
    EXPECT_NE(parsed.error().message().find(c.why), std::string::npos) << parsed.error().message();
  }
}

// Function keys beyond F12 carry the modifiers in steps of twelve: 15 = 12 + 3 is Shift+F3, 29 =
// 24 + 5 is Ctrl+F5, 50 = 48 + 2 is Alt+F2. A control character is its letter's place in the
// alphabet, so 2 is Ctrl+B, but 9 and 13 must come out as Tab and Enter.
TEST(TuiKeys, TerminalInputBecomesChords) {
  const struct Case {
    // Tells curses key codes from characters, since the value alone does not say which of the two
    // it is.
    bool is_code;
    int value;
    // Used for extended keys, whose numbers are not fixed, so the KEY_MAX offsets here are
    // arbitrary. The final digit less one is a bit set of Shift 1, Alt 2, Ctrl 4: kDC6 gives 5,
    // which is Ctrl+Shift+Delete.
    const char* name;
    // Empty when the input is no chord, as for the mouse or a terminal event such as kxIN.
    std::optional<Chord> chord;
  } cases[] = {
      {false, '!', "", key(U'!')},
      {false, 'C', "", key(U'C')},
      {false, 0xE9, "", key(U'é')},
      {false, 27, "", key(NamedKey::Esc)},
      {false, 9, "", key(NamedKey::Tab)},
      {false, 13, "", key(NamedKey::Enter)},
      {false, 127, "", key(NamedKey::Backspace)},
      {false, 2, "", with(key(U'b'), true, false, false)},
      {false, 28, "", std::nullopt},
      {true, KEY_UP, "", key(NamedKey::Up)},
      {true, KEY_DC, "", key(NamedKey::Delete)},
      {true, KEY_BTAB, "", with(key(NamedKey::Tab), false, false, true)},
      {true, KEY_SR, "", with(key(NamedKey::Up), false, false, true)},
      {true, KEY_F(5), "", key(NamedKey::F5)},
      {true, KEY_F(15), "", with(key(NamedKey::F3), false, false, true)},
      {true, KEY_F(29), "", with(key(NamedKey::F5), true, false, false)},
      {true, KEY_F(50), "", with(key(NamedKey::F2), false, true, false)},
      {true, KEY_MAX + 7, "kUP5", with(key(NamedKey::Up), true, false, false)},
      {true, KEY_MAX + 8, "kNXT3", with(key(NamedKey::PageDown), false, true, false)},
      {true, KEY_MAX + 9, "kDC6", with(key(NamedKey::Delete), true, false, true)},
      {true, KEY_MAX + 10, "kxIN", std::nullopt},
      {true, KEY_MOUSE, "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(chord_from_input(c.is_code, c.value, c.name), c.chord);
  }
  // Esc then 1, as terminals send Alt+1, meets the default binding.
  EXPECT_EQ(with_alt(*chord_from_input(false, '1')), *parse_chord("Alt+1"));
}

TEST(TuiKeys, TheDefaultTablePassesItsChecks) {
  auto checked = check_hotkeys(velk::default_hotkeys());
  ASSERT_TRUE(checked) << checked.error().message();
  // The size is asserted before the list is indexed below.
  ASSERT_EQ(checked->size(), 6u);
  // The checked bindings keep the order of the table, so index 2 is the third binding.
  EXPECT_EQ((*checked)[2].chord, *parse_chord("Alt+1"));
}

// The message is compared whole, because it has to lead the user to the entry: bindings count from
// 1, and the key is quoted as written while the reason uses its normal name. That is why the
// duplicate case quotes "f1" but says F1 is bound already.
TEST(TuiKeys, BindingChecksNameTheBinding) {
  using velk::HotkeyBinding;
  const struct Case {
    const char* name;
    // Each binding is key, action, quantity and price offset; {} leaves a number unset, which
    // differs from a given 0.0.
    std::vector<HotkeyBinding> bindings;
    const char* message;
  } cases[] = {
      {"a fixed key", {{"Tab", "close_half", {}, {}}},
       "config error: hotkey 1 (key \"Tab\", action \"close_half\"): Tab is a key of the screen "
       "itself"},
      {"Ctrl+I is Tab", {{"Ctrl+I", "close_half", {}, {}}},
       "config error: hotkey 1 (key \"Ctrl+I\", action \"close_half\"): Tab is a key of the "
       "screen itself"},
      {"the same key twice",
       {{"F1", "close_half", {}, {}}, {"f1", "close_position", {}, {}}},
       "config error: hotkey 2 (key \"f1\", action \"close_position\"): F1 is bound already by "
       "hotkey 1 (key \"F1\")"},
      {"sell without quantity", {{"F1", "limit_sell", {}, 0.05}},
       "config error: hotkey 1 (key \"F1\", action \"limit_sell\"): a buy or sell needs a "
       "quantity"},
      {"zero quantity", {{"F1", "limit_buy", 0.0, {}}},
       "config error: hotkey 1 (key \"F1\", action \"limit_buy\"): the quantity must be a number "
       "above zero"},
      {"infinite offset", {{"F1", "limit_buy", 1.0, INFINITY}},
       "config error: hotkey 1 (key \"F1\", action \"limit_buy\"): the price offset must be a "
       "finite number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = check_hotkeys(c.bindings);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), c.message);
  }
  // An empty table is valid: running without hotkeys is allowed.
  EXPECT_TRUE(check_hotkeys({}));
}

}  // namespace
