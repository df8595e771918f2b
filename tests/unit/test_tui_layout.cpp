// The screen as text: what it says for an account, while reconnecting, and when too small.
#include "tui/layout.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk;
using namespace velk::cli::tui;

// Renders a ScreenModel with layout() and checks the resulting lines as plain data, with no
// terminal needed. This function builds the common starting point, a connected paper account with
// positions, one order and one quote, and tests change their own copy before the layout. The
// result is a list of Lines made of styled Spans: all_text flattens it to search for words, and
// has_style checks that a word also carries the right style.
ScreenModel sample() {
  ScreenModel m;
  m.broker = BrokerType::DxTrade;
  Account a;
  a.id = "D-10042";
  a.paper_money = true;
  m.account = a;
  m.connection = "Connected";
  m.clock = "14:03:07";
  // Must show as "data 2s old": the half second does not round up to 3.
  m.data_age_ms = 2500;
  AccountMetrics metrics;
  metrics.equity = 101234.5;
  m.metrics = metrics;
  // Twenty positions are more than a 24-row screen can list, which the row count and the selection
  // tests depend on.
  for (int i = 0; i < 20; ++i) {
    Position p;
    p.symbol = "SYM" + std::to_string(i);
    p.quantity = i + 1;
    m.positions.push_back(p);
  }
  Order o;
  o.orderChainId = "5001";
  o.instrument = "AAPL";
  o.side = "BUY";
  o.type = "LIMIT";
  o.quantity = 10;
  o.limitPrice = 180.5;
  o.status = "WORKING";
  m.orders.push_back(o);
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = 189.4;
  q.ask = 189.44;
  m.watchlist.push_back({"AAPL", q});
  m.message = "Sent";
  m.hints = "q quit";
  return m;
}

// The newline after each line keeps a search from matching text that runs over from one line to
// the next.
std::string all_text(const std::vector<Line>& lines) {
  std::string text;
  for (const Line& l : lines) text += line_text(l) + "\n";
  return text;
}

// The text must lie inside a single span of that style; words split over two spans are not found
// even if both have it.
bool has_style(const std::vector<Line>& lines, const std::string& text, Style style) {
  for (const Line& l : lines) {
    for (const Span& s : l) {
      if (s.style == style && s.text.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

TEST(TuiLayout, EveryLineFillsTheTerminalExactly) {
  for (const auto& [rows, cols] : {std::pair{24, 80}, {50, 200}, {10, 40}, {24, 79}}) {
    const auto lines = layout(sample(), rows, cols);
    // Asserts the row count first; then each line must be padded or cut to the exact column count.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(rows));
    for (const Line& l : lines) EXPECT_EQ(width_of(line_text(l)), static_cast<std::size_t>(cols));
  }
}

TEST(TuiLayout, TheAccountTablesAndQuotesShow) {
  const auto lines = layout(sample(), 24, 80);
  const std::string text = all_text(lines);
  for (const char* part : {"DXtrade", "D-10042", "PAPER", "data 2s old", "14:03:07",
                           "Equity 101234.50", "5001", "WORKING", "180.5", "189.44", "q quit"}) {
    // On a miss the whole screen is printed, which is the quickest way to see what was drawn
    // instead.
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_TRUE(has_style(lines, "PAPER", Style::Paper));
  // More positions than rows: the rest is counted, not cut silently.
  EXPECT_NE(text.find("1-15 of 20"), std::string::npos) << text;
}

TEST(TuiLayout, TheSelectionStaysInViewAndIsMarked) {
  ScreenModel m = sample();
  // selected[0] is the selection in the positions table, counted from 0, so 19 is the last
  // position. It lies beyond the first 15 rows that fit, so the layout has to scroll to it.
  m.selected[0] = 19;
  const auto lines = layout(m, 24, 80);
  EXPECT_TRUE(has_style(lines, "SYM19", Style::Selected)) << all_text(lines);
  // The "> " marker is checked as well as the style, so the selection can be seen without colour.
  EXPECT_NE(all_text(lines).find("> SYM19"), std::string::npos);
}

TEST(TuiLayout, ALiveAccountCannotBeMistaken) {
  ScreenModel m = sample();
  m.account->paper_money = false;
  const auto lines = layout(m, 24, 80);
  // The blanks are part of the styled span, so the live style reaches past the word on both sides.
  EXPECT_TRUE(has_style(lines, " LIVE ", Style::Live));
  EXPECT_EQ(all_text(lines).find("PAPER"), std::string::npos);
}

TEST(TuiLayout, DelayedPricesAreMarkedInTheHeaderAndTheirRow) {
  ScreenModel m = sample();
  // With no delayed quote the word must be absent, so the marks found below can only come from the
  // MSFT quote.
  EXPECT_EQ(all_text(layout(m, 24, 80)).find("DELAYED"), std::string::npos);
  PriceQuote q;
  q.symbol = "MSFT";
  q.bid = 415.1;
  q.ask = 415.2;
  q.delayed = true;
  m.watchlist.push_back({"MSFT", q});
  const auto lines = layout(m, 24, 80);
  EXPECT_TRUE(has_style({lines.front()}, "DELAYED", Style::Bad)) << line_text(lines.front());
  int marked = 0;
  for (const Line& l : lines) {
    const std::string text = line_text(l);
    // Skips the header by address, which works only because l is a reference into lines and not a
    // copy.
    if (text.find("DELAYED") == std::string::npos || &l == &lines.front()) continue;
    ++marked;
    EXPECT_NE(text.find("MSFT"), std::string::npos) << text;
  }
  // Exactly one row: AAPL sits in the same watchlist with a quote that is not delayed and must
  // stay unmarked.
  EXPECT_EQ(marked, 1) << all_text(lines);
}

TEST(TuiLayout, WhileReconnectingEveryValueIsStale) {
  ScreenModel m = sample();
  m.connected = false;
  m.connection = "Reconnecting: attempt 2 in 4.0 s";
  m.stale_since = "14:02:55";
  const auto lines = layout(m, 24, 80);
  const std::string text = all_text(lines);
  EXPECT_NE(text.find("STALE since 14:02:55"), std::string::npos) << text;
  EXPECT_TRUE(has_style(lines, "Reconnecting", Style::Bad));
  // The clock keeps showing while the account's data is stale.
  EXPECT_NE(text.find("14:03:07"), std::string::npos) << text;
  // No value of the tables in a live style.
  for (const Line& l : lines) {
    for (const Span& s : l) {
      // One value from each source: the quote's ask, the order's status and the account's equity.
      // They stay on screen but must take the stale style.
      if (s.text.find("189.44") != std::string::npos || s.text.find("WORKING") != std::string::npos ||
          s.text.find("101234.50") != std::string::npos) {
        EXPECT_EQ(s.style, Style::Stale) << s.text;
      }
    }
  }
}

TEST(TuiLayout, ASmallTerminalGetsANotice) {
  const auto lines = layout(sample(), 20, 70);
  const std::string text = all_text(lines);
  // The notice gives columns first, 70x20, while layout() takes rows first.
  EXPECT_NE(text.find("Terminal too small: 70x20."), std::string::npos) << text;
  EXPECT_EQ(text.find("POSITIONS"), std::string::npos);
}

TEST(TuiLayout, AnOverlayCoversTheTables) {
  ScreenModel m = sample();
  // The kind selects the overlay; its title and footer must both reach the screen on top of the
  // same sample data.
  m.overlay.kind = Overlay::Kind::Confirm;
  m.overlay.title = "LIVE account 20077: send this order?";
  m.overlay.items = {"BUY 1 AAPL LIMIT, price 189.44, DAY"};
  m.overlay.footer = "Enter sends   Esc drops";
  const std::string text = all_text(layout(m, 24, 80));
  EXPECT_NE(text.find("send this order?"), std::string::npos) << text;
  EXPECT_NE(text.find("Enter sends"), std::string::npos) << text;
}

}  // namespace
