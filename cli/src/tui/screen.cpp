/*
 * Puts the terminal under curses, turns styled lines into screen output and turns waiting input
 * into chords. Screen::open() checks for a terminal, starts curses and fills g_attrs from the
 * chosen table of looks; paint() then indexes that shared array by each span's style. read()
 * drains input without blocking, which relies on the nodelay mode set in open(). restore() ends
 * curses, and the destructor calls it too, so an early exit still gives the terminal back.
 */
#include "tui/screen.hpp"

#include <fmt/format.h>

#include <curses.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace velk::cli::tui {

namespace {

// Pair 0 is the terminal's own default in curses and cannot be set with init_pair, so style 0
// starts at pair 1.
constexpr short kPairBase = 1;

// A colour of -1 means the terminal's default, which curses accepts only after
// use_default_colors().
struct Look {
  short fg = -1;
  short bg = -1;
  attr_t attrs = A_NORMAL;
};

// One look per Style, in the enum's order.
constexpr Look kDark[] = {
    {-1, -1, A_NORMAL},                       // Normal
    {COLOR_WHITE, COLOR_BLUE, A_BOLD},        // Header
    {COLOR_CYAN, -1, A_BOLD},                 // Title
    {COLOR_BLACK, COLOR_CYAN, A_BOLD},        // Focus
    {COLOR_BLACK, COLOR_GREEN, A_BOLD},       // Paper
    {COLOR_WHITE, COLOR_RED, A_BOLD | A_BLINK},  // Live
    {-1, -1, A_DIM},                          // Stale
    {-1, -1, A_REVERSE},                      // Selected
    {COLOR_GREEN, -1, A_NORMAL},              // Good
    {COLOR_RED, -1, A_BOLD},                  // Bad
    {COLOR_BLACK, COLOR_WHITE, A_NORMAL},     // Hint
    {COLOR_WHITE, COLOR_BLUE, A_NORMAL},      // Dialog
};
constexpr Look kLight[] = {
    {-1, -1, A_NORMAL},
    {COLOR_WHITE, COLOR_BLUE, A_BOLD},
    {COLOR_BLUE, -1, A_BOLD},
    {COLOR_WHITE, COLOR_BLUE, A_BOLD},
    {COLOR_WHITE, COLOR_GREEN, A_BOLD},
    {COLOR_WHITE, COLOR_RED, A_BOLD | A_BLINK},
    {-1, -1, A_DIM},
    {-1, -1, A_REVERSE},
    {COLOR_GREEN, -1, A_BOLD},
    {COLOR_RED, -1, A_BOLD},
    {COLOR_WHITE, COLOR_BLACK, A_NORMAL},
    {COLOR_BLACK, COLOR_YELLOW, A_NORMAL},
};
// With no colour to tell styles apart, reverse, bold and blink carry the difference; the rows
// follow the enum's order here too.
constexpr Look kMono[] = {
    {-1, -1, A_NORMAL},
    {-1, -1, A_REVERSE},
    {-1, -1, A_BOLD},
    {-1, -1, A_REVERSE | A_BOLD},
    {-1, -1, A_BOLD},
    {-1, -1, A_REVERSE | A_BOLD | A_BLINK},
    {-1, -1, A_DIM},
    {-1, -1, A_REVERSE},
    {-1, -1, A_NORMAL},
    {-1, -1, A_BOLD},
    {-1, -1, A_REVERSE},
    {-1, -1, A_BOLD},
};
constexpr std::size_t kStyles = sizeof(kDark) / sizeof(kDark[0]);
// Only kDark is counted here, yet open() indexes whichever table it picks up to kStyles, so a new
// Style needs a row in all three.
static_assert(static_cast<std::size_t>(Style::Dialog) + 1 == kStyles);

attr_t g_attrs[kStyles] = {};

bool no_color_asked() {
  const char* value = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty counts as not set.
  return value != nullptr && *value != '\0';
}

}  // namespace

std::optional<Theme> theme_named(std::string_view name) {
  if (name == "dark") return Theme::Dark;
  if (name == "light") return Theme::Light;
  if (name == "mono") return Theme::Mono;
  return std::nullopt;
}

Result<std::unique_ptr<Screen>> Screen::open(Theme theme) {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
    return Error::io("the screen needs a terminal on standard input and output");
  }
  // newterm rather than initscr: an unknown TERM fails here instead of ending the process.
  SCREEN* screen = ::newterm(nullptr, stdout, stdin);
  if (screen == nullptr) {
    const char* term = std::getenv("TERM");
    return Error::io(fmt::format("the terminal type \"{}\" is not known to this system",
                                 term != nullptr ? term : ""));
  }
  std::unique_ptr<Screen> out(new Screen());
  // Set as soon as newterm has succeeded, so that from here on destroying the object runs
  // endwin().
  out->open_ = true;
  ::set_term(screen);
  ::raw();
  ::noecho();
  ::nonl();
  ::keypad(stdscr, TRUE);
  ::nodelay(stdscr, TRUE);
  ::curs_set(0);
  ::set_escdelay(25);  // a lone Esc answers at once; Alt+x arrives as one burst anyway

  const Look* looks = kMono;
  if (theme != Theme::Mono && !no_color_asked() && ::has_colors()) {
    ::start_color();
    ::use_default_colors();
    looks = theme == Theme::Light ? kLight : kDark;
  }
  for (std::size_t i = 0; i < kStyles; ++i) {
    attr_t attrs = looks[i].attrs;
    // Styles with both colours at default need no pair and keep their attributes alone. In the
    // dark theme Focus has index 3, so it gets pair 4, black on cyan, plus bold.
    if (looks != kMono && (looks[i].fg != -1 || looks[i].bg != -1)) {
      const auto pair = static_cast<short>(kPairBase + i);
      ::init_pair(pair, looks[i].fg, looks[i].bg);
      attrs |= COLOR_PAIR(pair);
    }
    g_attrs[i] = attrs;
  }
  return out;
}

Screen::~Screen() { restore(); }

void Screen::restore() {
  if (!open_) return;
  // Cleared first, so the destructor does nothing after an explicit restore().
  open_ = false;
  ::curs_set(1);
  ::endwin();
  std::fflush(stdout);
}

// Curses updates LINES and COLS when it handles a resize, so ask again for each paint rather than
// keeping the values.
int Screen::rows() const { return LINES; }
int Screen::cols() const { return COLS; }

void Screen::paint(const std::vector<Line>& lines) {
  ::erase();
  int row = 0;
  for (const Line& line : lines) {
    if (row >= LINES) break;
    ::move(row, 0);
    for (const Span& span : line) {
      ::attrset(g_attrs[static_cast<std::size_t>(span.style)]);
      // The last cell of the screen cannot be written without scrolling; curses says ERR and
      // draws the rest, which is what is wanted.
      ::addstr(span.text.c_str());
    }
    ++row;
  }
  ::attrset(A_NORMAL);
  ::refresh();
}

void Screen::discard_input() { ::flushinp(); }

Screen::Input Screen::read() {
  Input input;
  for (;;) {
    wint_t ch = 0;
    const int got = ::get_wch(&ch);
    if (got == ERR) break;
    const bool is_code = got == KEY_CODE_YES;
    if (is_code && ch == KEY_RESIZE) {
      // Several resizes in one drain fold into this one flag, and reading goes on for the keys
      // behind them.
      input.resized = true;
      continue;
    }
    // Codes above KEY_MAX are handed out by ncurses at run time for extended keys, so the number
    // is not fixed and the name has to identify the key.
    const char* name = is_code && static_cast<int>(ch) > KEY_MAX ? ::keyname(static_cast<int>(ch))
                                                                 : nullptr;
    auto chord = chord_from_input(is_code, static_cast<int>(ch), name ? name : "");
    if (!chord) continue;
    if (chord->named == NamedKey::Esc && !chord->alt) {
      // Esc with a key right behind it is how terminals send Alt+key.
      wint_t next = 0;
      const int more = ::get_wch(&next);
      if (more != ERR) {
        const bool next_code = more == KEY_CODE_YES;
        const char* next_name = next_code && static_cast<int>(next) > KEY_MAX
                                    ? ::keyname(static_cast<int>(next))
                                    : nullptr;
        auto follower =
            chord_from_input(next_code, static_cast<int>(next), next_name ? next_name : "");
        // Esc then x becomes the single chord Alt+x if with_alt() accepts x. If it refuses, Esc is
        // queued first and the follower takes its place below, keeping the typed order. If the
        // second input maps to no chord, Esc alone remains.
        if (auto alt = follower ? with_alt(*follower) : std::nullopt) {
          chord = alt;
        } else if (follower) {
          input.keys.push_back(*chord);
          chord = follower;
        }
      }
    }
    input.keys.push_back(*chord);
  }
  return input;
}

}  // namespace velk::cli::tui
