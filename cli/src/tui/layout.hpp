// The screen as a pure function: from what there is to show and the terminal's size to the
// lines of text, each a run of styled spans. The terminal code only paints them, so what
// the screen says is tested without a terminal.
#pragma once

#include <velk/config.hpp>
#include <velk/types.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velk::cli::tui {

enum class Style {
  Normal,
  Header,   // the header bar
  Title,    // a table's heading line
  Focus,    // the heading of the table that has the focus
  Paper,    // the PAPER badge
  Live,     // the LIVE badge: meant to be impossible to miss
  Stale,    // a value that is not current: the connection is down
  Selected, // the selected row
  Good,     // connected; a reply
  Bad,      // reconnecting, an error
  Hint,     // the key-hint bar
  Dialog,   // a box over the tables (help, lists, the live confirmation)
};

struct Span {
  std::string text;
  Style style = Style::Normal;
  bool operator==(const Span&) const = default;
};
using Line = std::vector<Span>;

enum class Pane { Positions = 0, Orders = 1, Watchlist = 2 };

struct WatchRow {
  std::string symbol;
  std::optional<PriceQuote> quote;
};

// A box over the tables: the help, a list to pick from, a text being typed, a question.
struct Overlay {
  enum class Kind { None, Help, Pick, Input, Confirm };
  Kind kind = Kind::None;
  std::string title;
  std::vector<std::string> items;  // lines (Help, Confirm) or choices (Pick)
  int selected = 0;
  std::string input;               // Input: what has been typed
  std::string footer;              // the keys it takes
};

struct ScreenModel {
  BrokerType broker = BrokerType::DxTrade;
  std::optional<Account> account;
  // "Connected", "Reconnecting: attempt 2 in 4.0 s", ...; `connected` false shows every
  // value as stale.
  std::string connection;
  bool connected = true;
  std::string clock;                       // "14:03:07"
  std::optional<std::int64_t> data_age_ms; // since the last change from the broker
  std::string stale_since;                 // "14:02:55" while not connected
  std::optional<AccountMetrics> metrics;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<WatchRow> watchlist;
  Pane focus = Pane::Positions;
  std::array<int, 3> selected{0, 0, 0};
  std::string message;
  bool message_is_error = false;
  std::string hints;
  Overlay overlay;
};

constexpr int kMinRows = 24;
constexpr int kMinCols = 80;

// Exactly `rows` lines, each exactly `cols` columns wide. A terminal under 80x24 gets a
// short notice instead of the layout.
std::vector<Line> layout(const ScreenModel& model, int rows, int cols);

// The text of a line, spans joined (tests, and the width checks).
std::string line_text(const Line& line);
// Columns `text` takes: one per character (what the screen shows is ASCII but for names).
std::size_t width_of(std::string_view text);

}  // namespace velk::cli::tui
