// The terminal under ncurses: taking it over and always giving it back, painting the lines
// of layout(), and reading keys as chords. Nothing else in the program touches curses.
#pragma once

#include "tui/keys.hpp"
#include "tui/layout.hpp"

#include <velk/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::cli::tui {

enum class Theme { Dark, Light, Mono };

// "dark", "light" or "mono"; nothing for another name.
std::optional<Theme> theme_named(std::string_view name);

class Screen {
 public:
  // Takes over the terminal on standard input and output. `mono` also when NO_COLOR is set
  // or the terminal has no colours.
  static Result<std::unique_ptr<Screen>> open(Theme theme);
  ~Screen();  // restore()
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  // Gives the terminal back as it was (modes, cursor, the main screen). Idempotent.
  void restore();

  int rows() const;
  int cols() const;
  void paint(const std::vector<Line>& lines);

  struct Input {
    std::vector<Chord> keys;
    bool resized = false;
  };
  // Every key waiting, without blocking.
  Input read();
  // Drops every key typed and not read yet.
  void discard_input();

 private:
  Screen() = default;
  bool open_ = false;
};

}  // namespace velk::cli::tui
