/*
 * Turns a hotkey's action into a planned order from nothing but its inputs: quotes, instrument
 * steps, positions and the quantity still being closed. plan_action() prices limit orders from the
 * ask or bid and rounds with round_price(); for closes it finds the position, subtracts what is
 * already on its way out and leaves the ticket to plan_close(). A text result is the reason why
 * nothing is to be sent.
 */
#include "tui/actions.hpp"

#include <fmt/format.h>

#include <cmath>

namespace velk::cli::tui {

namespace {

bool usable(std::optional<double> step) { return step && std::isfinite(*step) && *step > 0; }

// Decimal places of an increment like 0.01 or 0.25; at most 10.
int places_of(double increment) {
  // Tries one more decimal place until the scaled increment is a whole number: 0.25 gives 0.25,
  // 2.5, then 25, so 2 places. The tolerance absorbs binary error and grows with the value.
  for (int places = 0; places <= 10; ++places) {
    const double scaled = increment * std::pow(10.0, places);
    if (std::fabs(scaled - std::round(scaled)) < 1e-9 * std::max(1.0, scaled)) return places;
  }
  return 10;
}

double to_places(double value, int places) {
  const double scale = std::pow(10.0, places);
  return std::round(value * scale) / scale;
}

}  // namespace

double round_price(double price, std::optional<double> increment) {
  if (!usable(increment)) return to_places(price, 8);
  // With 190.57 and an increment of 0.05 this is 3811.4 steps, rounded to 3811, and the result is
  // 190.55.
  const double steps = std::round(price / *increment);
  return to_places(steps * *increment, places_of(*increment));
}

double round_down(double quantity, std::optional<double> step) {
  const double unit = usable(step) ? *step : 1.0;
  // The small allowance keeps 3 * 0.1 / 0.1 from flooring to 2.
  const double steps = std::floor(quantity / unit + 1e-9);
  return to_places(steps * unit, places_of(unit));
}

std::variant<PlannedOrder, std::string> plan_action(const HotkeyBinding& binding,
                                                    const ActionInput& input) {
  const std::string& symbol = input.symbol;
  const std::optional<double> price_step =
      input.instrument ? input.instrument->priceIncrement : std::nullopt;
  const std::optional<double> quantity_step =
      input.instrument ? input.instrument->quantityIncrement : std::nullopt;

  if (binding.action == "limit_buy" || binding.action == "limit_sell") {
    const bool buy = binding.action == "limit_buy";
    if (!input.quote) return fmt::format("No quote for {} yet; nothing was sent.", symbol);
    const std::optional<double> base = buy ? input.quote->ask : input.quote->bid;
    // A missing or non-finite side of the quote stops the order here, since no price can be
    // derived from it.
    if (!base || !std::isfinite(*base)) {
      return fmt::format("No {} for {} yet; nothing was sent.", buy ? "ask" : "bid", symbol);
    }
    const double offset = binding.price_offset.value_or(0.0);
    // The offset makes the order more eager on both sides: with 0.05, a buy goes 0.05 above the
    // ask and a sell 0.05 below the bid.
    const double price = round_price(buy ? *base + offset : *base - offset, price_step);
    if (!(price > 0)) {
      return fmt::format("The limit price for {} would be {}; nothing was sent.", symbol, price);
    }
    PlannedOrder plan;
    plan.ticket = OrderTicket{symbol,  buy ? "BUY" : "SELL", binding.quantity.value_or(0.0),
                              "LIMIT", price,                "DAY",
                              std::nullopt, std::nullopt};
    return plan;
  }

  auto held = held_position(input.positions, input.account_id, symbol);
  if (auto* refusal = std::get_if<std::string>(&held)) return *refusal;
  const Position& position = *std::get<const Position*>(held);
  const double size = std::fabs(*position.quantity);
  // Closing orders not final yet stand for their part: the rest is what may be closed, and
  // never by the position's code, which would close their part once more.
  const double left = input.closing > 0 ? std::round((size - input.closing) * 1e8) / 1e8 : size;
  // With a size of 10 and 4 already closing, 6 is left; at 10 closing nothing is left and the key
  // is refused.
  if (!(left > 0)) {
    return fmt::format(
        "Closing orders for the whole {} position ({}) are not final yet; "
        "nothing was sent.",
        symbol, size);
  }
  if (binding.action == "close_position") return plan_close(position, left, input.broker);

  // Half of what is left, not of the whole position: 5 left in whole units gives 2, and 1 left
  // gives 0, refused below.
  const double half = round_down(left / 2, quantity_step);
  if (!(half > 0)) {
    return fmt::format("Half of the {} position ({}) rounds down to nothing; nothing was sent.",
                       symbol, left);
  }
  return plan_close(position, half, input.broker);
}

}  // namespace velk::cli::tui
