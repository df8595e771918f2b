// What every command that acts on an account shares: the account it acts on, the preview
// line, the live-account confirmation, the dry run, sending once, and watching the result.
// The safety rules live here so buy, sell, close and cancel cannot drift apart.
#pragma once

#include "command.hpp"
#include "json_output.hpp"

#include <velk/broker.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velk::cli {

// The account an order goes to, as the session shows it.
struct TargetAccount {
  std::string id;
  bool paper = false;
};

// The session's current account, when it is the one asked for (-a or [account] id);
// otherwise prints why not ("Refused: ...") and gives the exit status in `status`.
std::optional<TargetAccount> target_account(RunContext& ctx, int& status);

// Prints a refusal of the program's own (nothing was sent): the line on standard error, the
// error document (kind "Refused") with --json. Returns status 1.
int refuse(RunContext& ctx, const std::string& message);
// Prints a usage error found after connecting, as the driver prints those found before.
int usage_error(RunContext& ctx, const std::string& message);
// Prints "{prefix}: {error}" (the error alone without a prefix) and the error document with
// --json. Returns status 1.
int failure(RunContext& ctx, const std::string& prefix, const Error& error);

// For a request that went out in full and got no answer (OutcomeUnknown): the error's text
// with what to do before sending again.
std::string unknown_outcome_text(const Error& error);
// Prints that as one line of its own (and the error document with --json). Returns status 3.
int outcome_unknown(RunContext& ctx, const Error& error);
// How a failed send is reported: an unknown outcome (status 3), velk's own refusal (status
// 1, nothing was sent), or the broker's failure behind `prefix` (status 1).
int send_failure(RunContext& ctx, const std::string& prefix, const Error& error);

// For a live account: true after --yes, or after the user typed "yes" at the prompt on the
// terminal. Without a terminal, false. Paper accounts need no confirmation.
bool confirmed(RunContext& ctx, const TargetAccount& account, bool yes, std::string_view what);
// The refusal when confirmed() says no.
int refuse_unconfirmed(RunContext& ctx, const TargetAccount& account);

struct OrderRun {
  std::string command;  // "buy", "sell" or "close"
  std::string preview;  // the preview line up to the account, e.g. "Order: BUY 10 AAPL ..."
  bool dry_run = false;
  bool yes = false;
  std::optional<std::chrono::milliseconds> wait;
};

// Previews `request` (built for `ticket`), then on a dry run prints it and stops; otherwise
// asks for the live confirmation, sends it once, prints the broker's confirmation and, with a
// wait, the updates of the symbol's orders. Returns the exit status.
int execute_order(RunContext& ctx, const OrderRun& run, const TargetAccount& account,
                  const OrderTicket& ticket, const PreparedRequest& request);

// "BUY 10 AAPL LIMIT, price 190.5, GTC": the ticket as the preview line shows it.
std::string describe_ticket(const OrderTicket& ticket);

// An order or close ready to prepare: the ticket, and for a DXtrade close of a whole
// position the position's code (closed by code rather than by an order).
struct PlannedOrder {
  OrderTicket ticket;
  std::optional<std::string> position_code;
  std::string how;  // for a close: "the whole position", "5 of 10", ...
};

// The one position `account_id` holds in `symbol`, or the refusal line when it holds none
// or several (they would have to be closed one by one).
std::variant<const Position*, std::string> held_position(const std::vector<Position>& positions,
                                                         const std::string& account_id,
                                                         const std::string& symbol);
// Closing `quantity` (at most its size) of `position` as each broker takes it: IBKR has no
// close request, so an offsetting MARKET order; DXtrade closes a whole position by its code
// and a part with an offsetting MARKET order marked "CLOSING".
PlannedOrder plan_close(const Position& position, double quantity, BrokerType broker);
// The request for `plan`, built without sending.
Result<PreparedRequest> prepare(BrokerHandle& handle, const PlannedOrder& plan);

// True once an order can no longer fill or be cancelled.
bool is_final(const Order& order);
// The quantity of an order (its first leg's when it has none), without sign.
std::optional<double> quantity_of(const Order& order);
// The filled quantity, 0 when not told.
double filled_of(const Order& order);

// The symbol an order is for: its instrument, else its first leg's.
std::optional<std::string> order_symbol(const Order& order);

}  // namespace velk::cli
