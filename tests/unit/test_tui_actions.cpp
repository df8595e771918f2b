// What a hotkey sends, from the binding, the quote, the instrument and the positions.
#include "tui/actions.hpp"

#include <gtest/gtest.h>

namespace {

using namespace velk;
using namespace velk::cli::tui;

// Checks how a hotkey binding, together with a quote, an instrument, positions and a broker,
// becomes either a planned order or a refusal text. The tables fill an ActionInput per case and
// pass it through planned_text, which turns both outcomes into one string, so a single comparison
// covers side, quantity, price, position effect and code. The second table also sets the quantity
// that earlier closing orders already cover. The last test calls the rounding helpers directly.
Position position(const std::string& symbol, double quantity, const char* code = nullptr,
                  const char* instrument = nullptr) {
  Position p;
  p.symbol = symbol;
  p.quantity = quantity;
  // A position gets a key only when a case supplies part of one; the IBKR cases here leave it out
  // entirely.
  if (code != nullptr || instrument != nullptr) {
    PositionKey key;
    if (code) key.positionCode = code;
    if (instrument) key.instrumentId = instrument;
    p.positionKey = key;
  }
  return p;
}

PriceQuote quote(std::optional<double> bid, std::optional<double> ask) {
  PriceQuote q;
  q.symbol = "AAPL";
  q.bid = bid;
  q.ask = ask;
  return q;
}

// Either step may be left unknown. Prices then need no increment, and quantities are rounded down
// to whole units.
Instrument steps(std::optional<double> price, std::optional<double> quantity) {
  Instrument i;
  i.symbol = "AAPL";
  i.priceIncrement = price;
  i.quantityIncrement = quantity;
  return i;
}

// What a binding plans for `input`, as one text: the refusal, or the ticket as the preview
// shows it with its position effect and the position's code.
std::string planned_text(const HotkeyBinding& binding, const ActionInput& input) {
  const auto planned = plan_action(binding, input);
  if (const auto* refusal = std::get_if<std::string>(&planned)) return *refusal;
  const auto& plan = std::get<velk::cli::PlannedOrder>(planned);
  std::string got = velk::cli::describe_ticket(plan.ticket);
  // These suffixes are added only when the plan carries them, so an expected text without
  // "closing" or "code" also proves that they are absent.
  if (plan.ticket.position_effect == "CLOSING") got += " closing";
  if (plan.position_code) got += " code " + *plan.position_code;
  return got;
}

TEST(TuiActions, EachActionBuildsTheTicketOrSaysWhyNot) {
  const HotkeyBinding buy{"!", "limit_buy", 1.0, std::nullopt};
  // The offset is added to the ask: 190.5 + 0.05 gives 190.55. With a 0.25 increment, 10.1 + 0.05
  // = 10.15 goes to the nearest step, 10.25.
  const HotkeyBinding buy_up{"@", "limit_buy", 2.0, 0.05};
  // For a sell the offset is taken off the bid: 189.40 - 0.05 = 189.35. A bid of 0.03 would give
  // -0.02, which is refused.
  const HotkeyBinding sell{"Alt+1", "limit_sell", 1.0, 0.05};
  // Half is rounded down to the quantity step, or to whole units when none is known: 101 gives 50,
  // and 0.5 with step 0.1 gives 0.2. One unit gives 0 and is refused. A short position is closed
  // with a BUY.
  const HotkeyBinding half{"C", "close_half", std::nullopt, std::nullopt};
  // On DxTrade a whole position with a code is closed by that code. The IBKR case plans a plain
  // order, without a code or closing effect.
  const HotkeyBinding whole{"X", "close_position", std::nullopt, std::nullopt};
  const struct Case {
    const char* name;
    HotkeyBinding binding;
    BrokerType broker;
    std::optional<PriceQuote> quote;
    std::optional<Instrument> instrument;
    std::vector<Position> positions;
    // The ticket as the preview shows it, then the close's code; or the refusal.
    std::string expected;
  } cases[] = {
      {"buy at the ask", buy, BrokerType::DxTrade, quote(189.40, 189.44), {}, {},
       "BUY 1 AAPL LIMIT, price 189.44, DAY"},
      {"offset added without binary noise", buy_up, BrokerType::DxTrade, quote(190.0, 190.5), {},
       {}, "BUY 2 AAPL LIMIT, price 190.55, DAY"},
      {"sell at the bid minus the offset", sell, BrokerType::Ibkr, quote(189.40, 189.44), {}, {},
       "SELL 1 AAPL LIMIT, price 189.35, DAY"},
      {"rounded to a quarter increment", buy_up, BrokerType::DxTrade, quote(10.0, 10.1),
       steps(0.25, std::nullopt), {}, "BUY 2 AAPL LIMIT, price 10.25, DAY"},
      {"no quote yet", buy, BrokerType::DxTrade, std::nullopt, {}, {},
       "No quote for AAPL yet; nothing was sent."},
      {"a quote without an ask", buy, BrokerType::DxTrade, quote(189.40, std::nullopt), {}, {},
       "No ask for AAPL yet; nothing was sent."},
      {"a price that would not be positive", sell, BrokerType::DxTrade, quote(0.03, 0.04), {}, {},
       "The limit price for AAPL would be -0.02; nothing was sent."},
      {"half of an odd long position in whole units", half, BrokerType::Ibkr, {}, {},
       {position("AAPL", 101)}, "SELL 50 AAPL MARKET, price market, DAY"},
      {"half of a short position, in the quantity step", half, BrokerType::DxTrade, {},
       steps(std::nullopt, 0.1), {position("AAPL", -0.5, "AAPL-SHORT", "3001")},
       "BUY 0.2 AAPL MARKET, price market, DAY closing"},
      {"half of one unit is nothing", half, BrokerType::Ibkr, {}, {}, {position("AAPL", 1)},
       "Half of the AAPL position (1) rounds down to nothing; nothing was sent."},
      {"close the whole position by its code", whole, BrokerType::DxTrade, {}, {},
       {position("AAPL", 50, "AAPL-LONG", "3001")},
       "SELL 50 AAPL MARKET, price market, DAY closing code AAPL-LONG"},
      {"close the whole position with an order on IBKR", whole, BrokerType::Ibkr, {}, {},
       {position("AAPL", -20)}, "BUY 20 AAPL MARKET, price market, DAY"},
      {"no position", whole, BrokerType::Ibkr, {}, {}, {position("MSFT", 5)},
       "No position in AAPL on account A1; nothing was sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionInput input;
    input.broker = c.broker;
    input.account_id = "A1";
    // The account and symbol are the same for all cases because the refusal texts name them. A
    // position in MSFT therefore counts as no position.
    input.symbol = "AAPL";
    input.quote = c.quote;
    input.instrument = c.instrument;
    input.positions = c.positions;
    EXPECT_EQ(planned_text(c.binding, input), c.expected);
  }
}

// Closing orders sent before and not final yet: the next close plans from the rest, never
// by the position's code, and nothing is left once they cover the position.
TEST(TuiActions, ClosesPlanFromWhatTheClosingOrdersLeave) {
  const HotkeyBinding half{"C", "close_half", std::nullopt, std::nullopt};
  const HotkeyBinding whole{"X", "close_position", std::nullopt, std::nullopt};
  const struct Case {
    const char* name;
    HotkeyBinding binding;
    BrokerType broker;
    Position held;
    // An amount without a sign, also for a short position: holding -20 with 10 being closed leaves
    // 10, and half of that is a BUY of 5.
    double closing;
    std::string expected;
  } cases[] = {
      {"the rest with an order, not by the code", whole, BrokerType::DxTrade,
       position("AAPL", 50, "AAPL-LONG", "3001"), 25,
       "SELL 25 AAPL MARKET, price market, DAY closing"},
      {"half of the rest", half, BrokerType::Ibkr, position("AAPL", 100), 50,
       "SELL 25 AAPL MARKET, price market, DAY"},
      {"a short position's rest", half, BrokerType::Ibkr, position("AAPL", -20), 10,
       "BUY 5 AAPL MARKET, price market, DAY"},
      {"nothing left to close", whole, BrokerType::Ibkr, position("AAPL", 100), 100,
       "Closing orders for the whole AAPL position (100) are not final yet; nothing was sent."},
      {"nothing left of a short one", half, BrokerType::DxTrade,
       position("AAPL", -15, "AAPL-SHORT", "3001"), 15,
       "Closing orders for the whole AAPL position (15) are not final yet; nothing was sent."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionInput input;
    input.broker = c.broker;
    input.account_id = "A1";
    input.symbol = "AAPL";
    input.positions = {c.held};
    // When this equals the size of the position there is nothing left to plan, and the refusal
    // names the full size without its sign, 15 for a holding of -15.
    input.closing = c.closing;
    EXPECT_EQ(planned_text(c.binding, input), c.expected);
  }
}

TEST(TuiActions, PricesAndQuantitiesRound) {
  // EXPECT_EQ compares doubles exactly, so the result has to be the very double that the literal
  // 190.55 stands for, free of any error from the addition.
  EXPECT_EQ(round_price(190.5 + 0.05, std::nullopt), 190.55);
  EXPECT_EQ(round_price(1.23456, 0.0001), 1.2346);
  // 100.12 is 2002.4 steps of 0.05, so the nearest step is 2002, or 100.1.
  EXPECT_EQ(round_price(100.12, 0.05), 100.1);
  // In binary 0.3 / 0.1 comes out just under 3, so a plain floor would lose a whole step and
  // return 0.2.
  EXPECT_EQ(round_down(0.3, 0.1), 0.3);
  EXPECT_EQ(round_down(7.5, std::nullopt), 7.0);
  EXPECT_EQ(round_down(2.5, 0.0), 2.0);  // a zero step counts as unknown
}

}  // namespace
