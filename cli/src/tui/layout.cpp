/*
 * Turns a ScreenModel and a terminal size into styled lines, without touching the terminal or
 * keeping state. layout puts a header and a figures line on top, shares the rows between three
 * tables, lays an open dialog over them and ends with the message and the hints. The section
 * functions format rows as text; add_section picks the window of rows that holds the selection and
 * sets the styles. Each line goes through LineBuilder, which cuts or pads it to the screen's
 * width.
 */
#include "tui/layout.hpp"

#include "order_ids.hpp"
#include "trade.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::cli::tui {

namespace {

// Widths are counted with width_of, not size(): é is two bytes but one column, and padding by
// bytes would shift the columns after it.
std::string fit(std::string_view text, std::size_t width) {
  std::string out(debug::cut_chars(text, width));
  const std::size_t w = width_of(out);
  if (w < width) out.append(width - w, ' ');
  return out;
}

// Relies on cut_chars returning at most width characters, since width - w is unsigned and would
// wrap to a huge count.
std::string right(std::string_view text, std::size_t width) {
  std::string cut(debug::cut_chars(text, width));
  const std::size_t w = width_of(cut);
  return std::string(width - w, ' ') + cut;
}

// A missing value and a NaN or infinity look alike, "-". number writes the shortest form that
// reads back exactly, while money rounds to two decimals.
std::string number(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? fmt::format("{}", *value) : "-";
}

std::string money(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? fmt::format("{:.2f}", *value) : "-";
}

// Builds one line span by span and cuts it to the width at the end.
class LineBuilder {
 public:
  // Clamped before the cast, as a negative int would become a huge size.
  explicit LineBuilder(int cols) : cols_(static_cast<std::size_t>(std::max(cols, 0))) {}
  LineBuilder& add(std::string text, Style style = Style::Normal) {
    if (!text.empty()) line_.push_back({std::move(text), style});
    return *this;
  }
  // Cut to the width and padded with `fill`'s style.
  Line done(Style fill = Style::Normal) && {
    // Callable just on an rvalue, so callers write std::move(b) to finish a line. With 10 columns
    // and spans of 6 and 7, the second is cut to 4 and no padding follows.
    Line out;
    std::size_t used = 0;
    for (Span& span : line_) {
      if (used >= cols_) break;
      std::string text(debug::cut_chars(span.text, cols_ - used));
      used += width_of(text);
      out.push_back({std::move(text), span.style});
    }
    if (used < cols_) out.push_back({std::string(cols_ - used, ' '), fill});
    return out;
  }

 private:
  std::size_t cols_;
  Line line_;
};

// Divisions round down and smaller units are dropped: 59'999 ms is "59s", 61'500 is "1m01s" and
// 3'723'000 is "1h02m".
std::string age_text(std::int64_t ms) {
  if (ms < 60'000) return fmt::format("{}s", ms / 1000);
  if (ms < 3'600'000) return fmt::format("{}m{:02}s", ms / 60'000, (ms / 1000) % 60);
  return fmt::format("{}h{:02}m", ms / 3'600'000, (ms / 60'000) % 60);
}

// A narrow screen cuts from the right, so the order of the spans is their priority: the account
// and PAPER or LIVE stand before the clock and the data age.
Line header(const ScreenModel& m, int cols) {
  LineBuilder b(cols);
  b.add(" velk ", Style::Header);
  b.add(m.broker == BrokerType::Ibkr ? " IBKR " : " DXtrade ", Style::Header);
  if (m.account) {
    b.add(fmt::format(" {} ", m.account->id), Style::Header);
    // PAPER needs a value of true; anything else reads LIVE, so an account is not shown as paper
    // money by default.
    if (m.account->paper_money == true) {
      b.add(" PAPER ", Style::Paper);
    } else {
      b.add(" LIVE ", Style::Live);
    }
  } else {
    b.add(" no account ", Style::Header);
  }
  b.add("  " + m.clock, Style::Header);
  if (m.data_age_ms) {
    b.add(fmt::format("  data {} old  ", age_text(*m.data_age_ms)),
          m.connected ? Style::Header : Style::Stale);
  } else {
    b.add("  ", Style::Header);
  }
  // Prices minutes old must not pass for the market: said once here, and on each row.
  const bool delayed = std::any_of(m.watchlist.begin(), m.watchlist.end(),
                                   [](const WatchRow& w) { return w.quote && w.quote->delayed; });
  if (delayed) b.add(" DELAYED ", Style::Bad);
  // Last, as it can be long: the message line has the whole reason anyway.
  b.add(fmt::format(" {} ", m.connection), m.connected ? Style::Good : Style::Bad);
  return std::move(b).done(Style::Header);
}

Line metrics_line(const ScreenModel& m, int cols) {
  const Style style = m.connected ? Style::Normal : Style::Stale;
  LineBuilder b(cols);
  if (!m.connected) b.add(fmt::format(" STALE since {} ", m.stale_since), Style::Bad);
  // add returns an lvalue reference, so the move is needed to call done. The STALE mark added
  // above stays on this line too.
  if (!m.metrics) return std::move(b.add(" No account figures yet", style)).done();
  const AccountMetrics& x = *m.metrics;
  // Net liquidation stands in when there is no equity figure.
  b.add(fmt::format(" Equity {}  Available {}  Open P&L {}  Margin {}",
                    money(x.equity ? x.equity : x.netLiquidation),
                    money(x.availableFunds), money(x.openPl), money(x.initialMargin)),
        style);
  return std::move(b).done();
}

struct Section {
  Pane pane;
  std::string name;
  std::string columns;
  std::vector<std::string> rows;
  std::string empty;
};

// Column widths: symbol 12, then numbers right-aligned.
Section positions_section(const ScreenModel& m) {
  // add_section puts two columns of marker and ten of name before these headings, the same twelve
  // that marker and symbol take in a row. A width changed here has to change in the rows too.
  Section s{Pane::Positions, "POSITIONS",
            fmt::format("{}{}{}{}{}", right("Qty", 9), right("Open cost", 12), right("Bid", 10),
                        right("Ask", 10), right("Last", 10)),
            {},
            "  (no positions)"};
  for (const Position& p : m.positions) {
    // The prices come from the watchlist row with the same symbol; without one, all three show
    // "-".
    std::optional<PriceQuote> quote;
    for (const WatchRow& w : m.watchlist) {
      if (p.symbol && w.symbol == *p.symbol) quote = w.quote;
    }
    s.rows.push_back(fmt::format(
        "{}{}{}{}{}{}", fit(p.symbol.value_or("?"), 10), right(number(p.quantity), 9),
        right(money(p.openCost ? p.openCost : p.cost), 12),
        right(number(quote ? quote->bid : std::nullopt), 10),
        right(number(quote ? quote->ask : std::nullopt), 10),
        right(number(quote ? quote->mark_price : std::nullopt), 10)));
  }
  return s;
}

Section orders_section(const ScreenModel& m) {
  Section s{Pane::Orders, "ORDERS",
            fmt::format(" {}{}{}{}{}{}{}", fit("Symbol", 10), fit("Side", 5), fit("Type", 11),
                        right("Qty", 7), right("Filled", 7), right("Price", 10),
                        "  Status"),
            {},
            "  (no orders)"};
  for (const Order& o : m.orders) {
    // Missing text shows "?" and missing numbers "-". Status is not fitted to a column, so it has
    // to stay last.
    s.rows.push_back(fmt::format(
        "{} {}{}{}{}{}{}  {}", fit(order_reference(o, m.broker).value_or("?"), 11),
        fit(order_symbol(o).value_or("?"), 10), fit(o.side.value_or("?"), 5),
        fit(o.type.value_or("?"), 11), right(number(quantity_of(o)), 7),
        right(number(filled_of(o)), 7), right(number(o.limitPrice), 10),
        o.status.value_or("?")));
  }
  return s;
}

Section watch_section(const ScreenModel& m) {
  Section s{Pane::Watchlist, "WATCHLIST",
            fmt::format("{}{}{}{}", right("Bid", 9), right("Ask", 12), right("Last", 10),
                        right("Spread", 10)),
            {},
            "  (no symbols: / adds one)"};
  for (const WatchRow& w : m.watchlist) {
    const auto& q = w.quote;
    std::optional<double> spread;
    // Rounded to eight decimals to drop binary noise: 1.3 - 1.1 comes out as 0.19999999999999996
    // and shows as 0.2.
    if (q && q->bid && q->ask) spread = std::round((*q->ask - *q->bid) * 1e8) / 1e8;
    s.rows.push_back(
        fmt::format("{}{}{}{}{}{}", fit(w.symbol, 10), right(q ? number(q->bid) : "-", 9),
                    right(q ? number(q->ask) : "-", 12), right(q ? number(q->mark_price) : "-", 10),
                    right(number(spread), 10), q && q->delayed ? "  DELAYED" : ""));
  }
  return s;
}

// Rows for each table: at least one each, then one at a time to the tables that still have
// rows to show, so a short table leaves its room to the others.
std::array<int, 3> share_rows(const std::array<std::size_t, 3>& wanted, int room) {
  // With wanted {5, 1, 2} and room 12, the shares grow from {1, 1, 1} to {5, 1, 2}, and the four
  // left over make {5, 1, 6}. The sum equals room when room is at least 3.
  std::array<int, 3> got{1, 1, 1};
  room -= 3;
  // Ends the loop once a round finds no table with more rows, as room may still be left then.
  bool gave = true;
  while (room > 0 && gave) {
    gave = false;
    for (std::size_t i = 0; i < 3 && room > 0; ++i) {
      if (static_cast<std::size_t>(got[i]) < wanted[i]) {
        ++got[i];
        --room;
        gave = true;
      }
    }
  }
  // What is left goes to the watchlist, where added symbols appear.
  if (room > 0) got[2] += room;
  return got;
}

void add_section(std::vector<Line>& out, const ScreenModel& m, const Section& s, int height,
                 int cols) {
  const bool focused = m.focus == s.pane;
  const bool stale = !m.connected;
  const int count = static_cast<int>(s.rows.size());
  // The pane's value is the index into selected. The clamp puts an index past the end of the list
  // on its last row, and gives 0 for an empty list.
  const int selected = std::clamp(m.selected[static_cast<std::size_t>(s.pane)], 0,
                                  std::max(count - 1, 0));
  // Scrolls just far enough to hold the selected row at the bottom: with 20 rows, height 5 and
  // selection 12, first is 8 and rows 8 to 12 show.
  const int first = std::max(0, std::min(selected - height + 1, count - height));
  {
    LineBuilder b(cols);
    b.add(fmt::format("{}{}", focused ? "> " : "  ", fit(s.name, 10)),
          focused ? Style::Focus : Style::Title);
    b.add(s.columns, Style::Title);
    // Rows out of view are counted, never cut silently.
    if (count > height) {
      b.add(fmt::format("  {}-{} of {}", first + 1, std::min(first + height, count), count),
            Style::Title);
    }
    out.push_back(std::move(b).done(Style::Title));
  }
  // Runs for the full height, blank rows included, so a section takes height + 1 lines; layout
  // counts on that.
  for (int i = 0; i < height; ++i) {
    const int row = first + i;
    LineBuilder b(cols);
    if (count == 0 && i == 0) {
      b.add(s.empty, stale ? Style::Stale : Style::Normal);
    } else if (row < count) {
      const bool is_selected = focused && row == selected;
      // The arrow marks the selection where colours and attributes do not show.
      b.add(is_selected ? "> " : "  ",
            is_selected ? Style::Selected : (stale ? Style::Stale : Style::Normal));
      b.add(s.rows[static_cast<std::size_t>(row)],
            is_selected ? Style::Selected : (stale ? Style::Stale : Style::Normal));
      out.push_back(std::move(b).done(is_selected ? Style::Selected : Style::Normal));
      continue;
    }
    out.push_back(std::move(b).done());
  }
}

// The overlay's lines, drawn as a box of full-width lines from the top of the tables.
std::vector<Line> overlay_lines(const Overlay& o, int cols, int room) {
  std::vector<Line> out;
  auto plain = [&](std::string text, Style style = Style::Dialog) {
    LineBuilder b(cols);
    b.add("  " + std::move(text), style);
    out.push_back(std::move(b).done(Style::Dialog));
  };
  plain(o.title, Style::Focus);
  plain("");
  // Title, footer and two blank lines take the 4.
  const int body = std::max(room - 4, 1);
  if (o.kind == Overlay::Kind::Input) {
    plain("> " + o.input + "_");
  } else if (o.kind == Overlay::Kind::Pick) {
    const int count = static_cast<int>(o.items.size());
    const int selected = std::clamp(o.selected, 0, std::max(count - 1, 0));
    const int first = std::max(0, std::min(selected - body + 1, count - body));
    for (int i = first; i < count && i < first + body; ++i) {
      const bool sel = i == selected;
      plain((sel ? "> " : "  ") + o.items[static_cast<std::size_t>(i)],
            sel ? Style::Selected : Style::Dialog);
    }
    if (count == 0) plain("(nothing found)");
  } else {
    // These kinds do not scroll: items past body are left out.
    for (int i = 0; i < static_cast<int>(o.items.size()) && i < body; ++i) {
      plain(o.items[static_cast<std::size_t>(i)]);
    }
  }
  plain("");
  plain(o.footer, Style::Hint);
  return out;
}

}  // namespace

std::size_t width_of(std::string_view text) {
  std::size_t n = 0;
  // Skips UTF-8 continuation bytes, which counts one column per code point.
  for (char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string line_text(const Line& line) {
  std::string text;
  for (const Span& span : line) text += span.text;
  return text;
}

std::vector<Line> layout(const ScreenModel& m, int rows, int cols) {
  std::vector<Line> out;
  if (rows <= 0 || cols <= 0) return out;
  // Still returns rows lines, with the notice near the middle: at 9 rows, top is 3.
  if (rows < kMinRows || cols < kMinCols) {
    const std::string notice[] = {
        fmt::format("Terminal too small: {}x{}.", cols, rows),
        fmt::format("velk needs at least {}x{}.", kMinCols, kMinRows),
        "Enlarge the window, or press q to quit.",
    };
    const int top = std::max(0, rows / 2 - 1);
    for (int r = 0; r < rows; ++r) {
      LineBuilder b(cols);
      const int i = r - top;
      if (i >= 0 && i < 3) b.add(notice[i], i == 0 ? Style::Bad : Style::Normal);
      out.push_back(std::move(b).done());
    }
    return out;
  }

  out.push_back(header(m, cols));
  out.push_back(metrics_line(m, cols));
  const int room = rows - 4;  // header, metrics, message, hints
  const Section sections[] = {positions_section(m), orders_section(m), watch_section(m)};
  // Three more rows go to the table headings. At 24 rows, room is 20 and the tables share 17: 2 +
  // 3 + 17 + 2 = 24. The total matches rows from 10 rows up, so kMinRows must not be lower.
  const auto heights = share_rows({sections[0].rows.size(), sections[1].rows.size(),
                                   sections[2].rows.size()},
                                  room - 3);
  for (std::size_t i = 0; i < 3; ++i) add_section(out, m, sections[i], heights[i], cols);

  if (m.overlay.kind != Overlay::Kind::None) {
    auto box = overlay_lines(m.overlay, cols, room);
    const std::size_t n = std::min(box.size(), static_cast<std::size_t>(room));
    // Replaces table lines in place, so the tables must be added first. The cap at room leaves the
    // message and hints visible.
    for (std::size_t i = 0; i < n; ++i) out[2 + i] = std::move(box[i]);
  }

  {
    LineBuilder b(cols);
    b.add(" " + m.message, m.message_is_error ? Style::Bad : Style::Good);
    out.push_back(std::move(b).done());
  }
  {
    LineBuilder b(cols);
    b.add(" " + m.hints, Style::Hint);
    out.push_back(std::move(b).done(Style::Hint));
  }
  return out;
}

}  // namespace velk::cli::tui
