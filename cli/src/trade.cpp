// The safety path every order, close and cancel goes through: the account check, one
// preview line, the live confirmation, the dry run, one send, and --wait.
#include "trade.hpp"

#include "order_ids.hpp"
#include "order_path.hpp"
#include "stream_run.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <istream>
#include <map>
#include <termios.h>
#include <unistd.h>
#include <utility>

namespace velk::cli {

namespace {

// The default format gives the shortest text that reads back as the same double: 187.25 stays
// "187.25", without padding zeros.
std::string number_text(double value) { return fmt::format("{}", value); }

json::Doc ticket_json(const OrderTicket& t) {
  json::Doc doc = json::Doc::object();
  doc["symbol"] = t.symbol;
  doc["side"] = t.side;
  doc["quantity"] = json::number(t.quantity);
  doc["type"] = t.order_type;
  doc["limit_price"] = json::number(t.limit_price);
  doc["time_in_force"] = t.time_in_force;
  doc["position_effect"] = t.position_effect ? json::Doc(*t.position_effect) : json::Doc(nullptr);
  return doc;
}

// A method marks an HTTP request; without one the request is a set of named fields. print_request
// makes the same distinction, so a new kind of request has to be added to both.
json::Doc request_json(const PreparedRequest& r) {
  if (!r.method.empty()) {
    // Parsed without exceptions, so the body nests as JSON in the document; a body that is not
    // valid JSON is kept as a plain string instead.
    json::Doc body = json::Doc::parse(r.body, nullptr, false);
    if (body.is_discarded()) body = r.body;
    return {{"method", r.method}, {"url", r.url}, {"body", std::move(body)}};
  }
  json::Doc fields = json::Doc::object();
  for (const auto& [name, value] : r.fields) fields[name] = value;
  return {{"fields", std::move(fields)}};
}

// DXtrade: the method and URL, then the body as it goes out. IBKR: one "name: value" line per
// field of the contract and the order.
void print_request(std::ostream& out, const PreparedRequest& r) {
  if (!r.method.empty()) {
    out << r.method << ' ' << r.url << '\n' << r.body << '\n';
  } else {
    for (const auto& [name, value] : r.fields) out << name << ": " << value << '\n';
  }
  out.flush();
}

// Serves the dry run and the sent order alike, so both have the same keys. `reply` is null when
// nothing was sent; an empty reply from the broker stays an empty string.
json::Doc order_sent(const RunContext& ctx, const OrderRun& run, const TargetAccount& account,
                     const OrderTicket& ticket, const PreparedRequest& request,
                     const std::optional<std::string>& reply) {
  json::Doc doc = json::document(run.command);
  doc["broker"] = ctx.config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
  doc["account_id"] = account.id;
  doc["paper"] = account.paper;
  doc["dry_run"] = run.dry_run;
  doc["order"] = ticket_json(ticket);
  doc["request"] = request_json(request);
  doc["reply"] = reply ? json::Doc(*reply) : json::Doc(nullptr);
  return doc;
}

// What an update is compared by: a line is printed only when one of these changed.
using OrderMark = std::pair<std::optional<std::string>, double>;

// Prints every change of `symbol`'s orders that arrives before the deadline: new orders and
// changes of status or filled quantity. The orders of the first snapshot count as seen.
int watch(RunContext& ctx, const OrderRun& run, const std::string& symbol) {
  BrokerSession& session = *ctx.session;
  const BrokerType broker = ctx.config.broker.broker_type;
  // The order has already been sent by now, so a failure here only says that it cannot be watched,
  // not that the order failed.
  auto started = session.streamer->start();
  if (!started) return failure(ctx, "Cannot watch the order", started.error());
  StreamRun stream(std::move(*started));

  // The last mark printed or seen for each order reference. Orders without a reference share the
  // empty key, so they are compared with one another.
  std::map<std::string, OrderMark> seen;
  for (const Order& order : session.state.orders) {
    if (order_symbol(order) == symbol) {
      seen[order_reference(order, broker).value_or("")] = {order.status, filled_of(order)};
    }
  }
  // Reads run.wait without a test; execute_order calls this only when it is set.
  const auto deadline = std::chrono::steady_clock::now() + *run.wait;
  for (;;) {
    auto got = stream.events().recv_until(deadline);
    if (got.status != RecvStatus::Value) break;  // the wait is over, or the stream ended
    const auto* orders = std::get_if<event::Orders>(&*got.value);
    if (orders == nullptr) continue;
    for (const Order& order : orders->orders) {
      // Updates are matched by symbol, not by the order just sent, so other orders in the same
      // symbol are reported too. An order with no symbol matches nothing.
      if (order_symbol(order) != symbol) continue;
      const auto id = order_reference(order, broker);
      const OrderMark mark{order.status, filled_of(order)};
      // try_emplace leaves an existing mark alone, so old and new can be compared. A first
      // SUBMITTED with 0 filled is printed, the same again is skipped, and SUBMITTED with 50
      // filled is printed and stored.
      auto [it, added] = seen.try_emplace(id.value_or(""), mark);
      if (!added && it->second == mark) continue;
      it->second = mark;
      // Each update is a JSON document of its own, following the one execute_order printed for the
      // sent order.
      if (ctx.global.json) {
        json::Doc doc = json::document(run.command);
        doc["event"] = "order_update";
        json::Doc entry = json::Doc::object();
        entry["id"] = id ? json::Doc(*id) : json::Doc(nullptr);
        entry.update(json::order_json(order));
        doc["order"] = std::move(entry);
        json::print(ctx.out, doc);
      } else {
        const auto quantity = quantity_of(order);
        ctx.out << fmt::format("Update: {} {} {} {}, filled {} of {}", id.value_or("?"),
                               order.side.value_or("?"), symbol, order.status.value_or("?"),
                               number_text(mark.second),
                               quantity ? number_text(*quantity) : std::string("?"))
                << std::endl;
      }
    }
  }
  // The status does not depend on what happened to the order: reaching the deadline and losing the
  // stream both end here.
  return kExitOk;
}

}  // namespace

// The order's own figure is preferred, even a 0, then the first leg's. Unknown counts as 0, so in
// watch a change from unknown to 0 is no change.
double filled_of(const Order& order) {
  if (order.filledQuantity) return *order.filledQuantity;
  if (order.legs && !order.legs->empty() && order.legs->front().filledQuantity)
    return *order.legs->front().filledQuantity;
  return 0.0;
}

// Gives the size without its sign, so -5 becomes 5. Unlike filled_of it keeps unknown apart from
// 0, and watch prints "?" for it.
std::optional<double> quantity_of(const Order& order) {
  if (order.quantity) return std::abs(*order.quantity);
  if (order.legs && !order.legs->empty() && order.legs->front().quantity)
    return std::abs(*order.legs->front().quantity);
  return std::nullopt;
}

// An unset finalStatus, or a false one, does not settle the matter; the status word is then
// compared exactly, capitals included, with both spellings of cancelled in the list. An order
// without a status is not final.
bool is_final(const Order& order) {
  if (order.finalStatus == true) return true;
  static const char* const kFinal[] = {"FILLED", "CANCELED", "CANCELLED", "REJECTED", "EXPIRED"};
  for (const char* word : kFinal) {
    if (order.status == word) return true;
  }
  return false;
}

// The order's own instrument comes before the first leg's; later legs are not looked at.
std::optional<std::string> order_symbol(const Order& order) {
  if (order.instrument) return order.instrument;
  if (order.legs && !order.legs->empty()) return order.legs->front().instrument;
  return std::nullopt;
}

// Succeeds only when exactly one position in `symbol` has a quantity other than 0. The pointer
// leads into `positions`, so that vector must stay unchanged while it is used. The string
// alternative is a finished message for the user, and account_id serves only that text.
std::variant<const Position*, std::string> held_position(const std::vector<Position>& positions,
                                                         const std::string& account_id,
                                                         const std::string& symbol) {
  std::vector<const Position*> held;
  for (const Position& p : positions) {
    // Entries with a zero or missing quantity are not open positions, so they neither count as
    // held nor make the choice ambiguous.
    if (p.symbol == symbol && p.quantity && *p.quantity != 0.0) held.push_back(&p);
  }
  if (held.empty()) {
    return fmt::format("No position in {} on account {}; nothing was sent.", symbol, account_id);
  }
  if (held.size() > 1) {
    return fmt::format("Account {} holds {} positions in {}; close them on the platform one by "
                       "one; nothing was sent.",
                       account_id, held.size(), symbol);
  }
  return held.front();
}

// Closes by trading the opposite side at market: a position of -200 with quantity 50 gives BUY 50,
// one of +200 gives SELL 50. `quantity` is a positive size and is not checked against the position
// here.
PlannedOrder plan_close(const Position& position, double quantity, BrokerType broker) {
  const double size = std::fabs(position.quantity.value_or(0.0));
  // Compared exactly, so the whole position is recognised only when the caller passes the same
  // number the position holds, without its sign.
  const bool whole = quantity == size;
  PlannedOrder plan;
  plan.ticket = OrderTicket{position.symbol.value_or(""),
                            position.quantity.value_or(0.0) > 0 ? "SELL" : "BUY",
                            quantity,
                            "MARKET",
                            std::nullopt,
                            "DAY",
                            std::nullopt,
                            std::nullopt};
  plan.how = whole ? "the whole position" : fmt::format("{} of {}", quantity, size);
  // For IBKR the opposite market order is the whole plan; the closing effect, position code and
  // instrument id below are for the other broker.
  if (broker == BrokerType::Ibkr) return plan;
  const std::optional<PositionKey>& key = position.positionKey;
  const std::optional<std::string> code = key ? key->positionCode : std::nullopt;
  plan.ticket.position_effect = "CLOSING";
  // With a code, the whole position is closed by that code and prepare() takes its other route. A
  // part of it, or a position without a code, goes out as an ordinary ticket marked CLOSING, with
  // the instrument id when there is one.
  if (whole && code) {
    plan.position_code = code;
    plan.how = fmt::format("the whole position {}", *code);
  } else {
    plan.ticket.instrument_id = key ? key->instrumentId : std::nullopt;
  }
  return plan;
}

// position_code decides the route. When it is set, only the symbol of the ticket is used, so
// changes to the ticket's other fields have no effect on that request.
Result<PreparedRequest> prepare(BrokerHandle& handle, const PlannedOrder& plan) {
  if (plan.position_code) return handle.prepare_close(*plan.position_code, plan.ticket.symbol);
  return handle.prepare_order(plan.ticket);
}

// A ticket without a limit price reads "price market"; one with a limit reads like "BUY 1.5 ABC
// LIMIT, price 20.25, DAY".
std::string describe_ticket(const OrderTicket& t) {
  return fmt::format("{} {} {} {}, price {}, {}", t.side, number_text(t.quantity), t.symbol,
                     t.order_type, t.limit_price ? number_text(*t.limit_price) : "market",
                     t.time_in_force);
}

// With --json the error document goes to `out` and the plain message still goes to `err`, so a
// script reads one and a person the other. usage_error and failure follow the same pattern.
int refuse(RunContext& ctx, const std::string& message) {
  if (ctx.global.json) json::print(ctx.out, json::error_document(Error::refused(message)));
  ctx.err << message << std::endl;
  return kExitFailure;
}

// Has an exit status of its own, so a caller can tell a wrong command line from an order that
// failed.
int usage_error(RunContext& ctx, const std::string& message) {
  if (ctx.global.json) json::print(ctx.out, json::usage_error_document(message));
  ctx.err << "Usage error: " << message << std::endl;
  return kExitUsage;
}

// The prefix appears only in the text on `err`; the JSON document holds the error alone. An empty
// prefix also drops the colon.
int failure(RunContext& ctx, const std::string& prefix, const Error& error) {
  if (ctx.global.json) json::print(ctx.out, json::error_document(error));
  if (!prefix.empty()) ctx.err << prefix << ": ";
  ctx.err << error.message() << std::endl;
  return kExitFailure;
}

std::string unknown_outcome_text(const Error& error) {
  return error.message() + "; check `velk-cli orders` before sending again";
}

// Sorts a failed send by what is known about the order. An unknown outcome gets its own status, as
// the order may have reached the broker; a refusal shows its message without the prefix, as
// nothing was sent; the rest are plain failures.
int send_failure(RunContext& ctx, const std::string& prefix, const Error& error) {
  if (error.kind() == ErrorKind::OutcomeUnknown) return outcome_unknown(ctx, error);
  if (error.kind() == ErrorKind::Refused) return refuse(ctx, error.message());
  return failure(ctx, prefix, error);
}

int outcome_unknown(RunContext& ctx, const Error& error) {
  std::string line = unknown_outcome_text(error);
  // Capitalises a leading ASCII letter, since the text now starts a line: 't' (116) minus 32 is
  // 'T' (84). Other first characters stay as they are.
  if (!line.empty() && line.front() >= 'a' && line.front() <= 'z') line.front() -= 'a' - 'A';
  const Error shown = Error::outcome_unknown(std::move(line));
  if (ctx.global.json) json::print(ctx.out, json::error_document(shown));
  ctx.err << shown.message() << std::endl;
  return kExitUnknown;
}

// Gives the account the order will be for, or nothing after having reported why; `status` is
// written only in that second case, and the caller returns it as the exit status.
std::optional<TargetAccount> target_account(RunContext& ctx, int& status) {
  const AppState& state = ctx.session->state;
  if (!state.current_account) {
    status = refuse(ctx, "No account is current on the platform; nothing was sent.");
    return std::nullopt;
  }
  const Account& current = *state.current_account;
  // A configured account is only checked, not switched to: if it is not the current one, the
  // command stops. With none configured, the current account is taken.
  if (const auto& wanted = ctx.config.account.id; wanted && *wanted != current.id) {
    // Tells an account that exists but is not current from one this login does not have, for which
    // the message lists the ids to choose from.
    const bool known = std::any_of(state.accounts.begin(), state.accounts.end(),
                                   [&](const Account& a) { return a.id == *wanted; });
    std::vector<std::string> ids;
    for (const Account& a : state.accounts) ids.push_back(a.id);
    status = refuse(ctx, known ? fmt::format("The current account is {}, not {}; nothing was sent.",
                                             current.id, *wanted)
                               : fmt::format("Account {} is not among this login's accounts "
                                             "({}); nothing was sent.",
                                             *wanted, fmt::join(ids, ", ")));
    return std::nullopt;
  }
  // Only an explicit true makes it a paper account; an unset flag counts as live and so leads to
  // the question in confirmed().
  return TargetAccount{current.id, current.paper_money == true};
}

bool confirmed(RunContext& ctx, const TargetAccount& account, bool yes, std::string_view what) {
  // The question is asked only for a live account without --yes. Off a terminal the answer is no
  // at once, so a script does not hang waiting for input.
  if (account.paper || yes) return true;
  if (!ctx.terminal.interactive) return false;
  // Only an answer typed after the question counts: what was typed ahead (while connecting,
  // say) is dropped.
  if (&ctx.terminal.in == &std::cin && ::isatty(STDIN_FILENO) == 1) {
    (void)::tcflush(STDIN_FILENO, TCIFLUSH);
  }
  // Asked on `err`, which keeps `out` for results, and flushed because the line does not end
  // before the answer is read.
  ctx.err << fmt::format("Account {} is a LIVE account. Type yes to send {}: ", account.id, what)
          << std::flush;
  std::string line;
  // End of input counts as no; the newline closes the line the question left open.
  if (!std::getline(ctx.terminal.in, line)) {
    ctx.err << '\n';
    return false;
  }
  // Input with CRLF line ends leaves a '\r' behind, which would make a proper "yes" fail the exact
  // comparison. "y", "Yes" and "yes " are all refused.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line == "yes";
}

// Someone at a terminal has just declined, so a short message is enough; otherwise nobody was
// asked, and the message says how to confirm.
int refuse_unconfirmed(RunContext& ctx, const TargetAccount& account) {
  if (ctx.terminal.interactive) return refuse(ctx, "Not confirmed; nothing was sent.");
  return refuse(ctx, fmt::format("Account {} is a live account: confirm on a terminal or pass "
                                 "--yes; nothing was sent.",
                                 account.id));
}

int execute_order(RunContext& ctx, const OrderRun& run, const TargetAccount& account,
                  const OrderTicket& ticket, const PreparedRequest& request) {
  // The preview comes before the dry run and the question, so the user sees the order and its
  // account before answering.
  ctx.err << fmt::format("{}, account {} ({})", run.preview, account.id,
                         account.paper ? "Paper" : "Live")
          << std::endl;
  // Comes before the confirmation, so a dry run neither asks nor sends, even on a live account. It
  // shows the same prepared request that would go out.
  if (run.dry_run) {
    if (ctx.global.json) {
      json::print(ctx.out, order_sent(ctx, run, account, ticket, request, std::nullopt));
    } else {
      print_request(ctx.out, request);
    }
    ctx.err << "Dry run: nothing was sent." << std::endl;
    return kExitOk;
  }
  // Records the account just shown together with the answer, so that send_order can hold the
  // request against what the user really saw.
  const Approval approval{account.id, account.paper, confirmed(ctx, account, run.yes, "it")};
  if (!approval.confirmed) return refuse_unconfirmed(ctx, account);

  // One call and no retry: after a failure the order may still have reached the broker, and a
  // second send could place it twice.
  auto reply = send_order(*ctx.session->handle, request, approval);
  if (!reply) {
    return send_failure(ctx, run.command == "close" ? "Close failed" : "Order failed",
                        reply.error());
  }
  if (ctx.global.json) {
    json::print(ctx.out, order_sent(ctx, run, account, ticket, request, *reply));
  } else {
    // An empty reply still means the order was sent, so it gets a line of its own rather than a
    // blank one.
    ctx.out << (reply->empty() ? std::string("Sent (the broker's reply was empty)") : *reply)
            << std::endl;
  }
  // Watching starts after the reply has been printed, and its status becomes the command's.
  if (run.wait) return watch(ctx, run, ticket.symbol);
  return kExitOk;
}

}  // namespace velk::cli
