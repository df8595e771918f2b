// What a hotkey sends: the action of a binding applied to the selected symbol, as a plan
// (the normalised ticket the command line would build) or the message why nothing goes
// out. Pure, so every case is a table row in the tests.
#pragma once

#include "trade.hpp"

#include <velk/config.hpp>
#include <velk/types.hpp>

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::cli::tui {

struct ActionInput {
  BrokerType broker = BrokerType::DxTrade;
  std::string account_id;
  std::string symbol;
  std::optional<PriceQuote> quote;
  std::optional<Instrument> instrument;  // for the price increment and the quantity step
  std::vector<Position> positions;       // the account's
  // What closing orders already sent for the symbol's position still hold (not final yet):
  // a close plans from the rest.
  double closing = 0;
};

std::variant<PlannedOrder, std::string> plan_action(const HotkeyBinding& binding,
                                                    const ActionInput& input);

// `price` to the nearest multiple of `increment` when one is known; either way without the
// binary noise of the sum (190.5 + 0.05 is 190.55, not 190.55000000000001).
double round_price(double price, std::optional<double> increment);
// `quantity` down to a multiple of `step` (whole units without one).
double round_down(double quantity, std::optional<double> step);

}  // namespace velk::cli::tui
