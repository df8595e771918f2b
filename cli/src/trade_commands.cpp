// buy, sell, close and cancel. Each checks its arguments into normalised values before
// anything connects, then goes through the shared safety path of trade.hpp.
#include "arguments.hpp"
#include "commands.hpp"
#include "order_ids.hpp"
#include "order_path.hpp"
#include "trade.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace velk::cli {

namespace {

// Fills the "broker" field of the cancel document; any type other than Ibkr comes out as
// "dxtrade".
const char* broker_text(const RunContext& ctx) {
  return ctx.config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
}

// --wait SECONDS as milliseconds; at most a day.
std::optional<std::string> parse_wait(const std::string& text,
                                      std::optional<std::chrono::milliseconds>& wait) {
  constexpr double kDay = 86400;
  double seconds = 0;
  if (auto bad = parse_positive("wait in seconds", text, seconds)) return bad;
  // A wait of exactly 86400 seconds still passes; `wait` is written only after both checks, so a
  // bad text leaves it as it was.
  if (seconds > kDay) return fmt::format("the wait in seconds '{}' is more than a day", text);
  // Rounds up, so a tiny positive wait does not become zero: 0.0004 s is 0.4 ms and gives 1 ms,
  // while 1.5 s gives 1500 ms.
  wait = std::chrono::milliseconds(static_cast<long long>(std::ceil(seconds * 1000.0)));
  return std::nullopt;
}

// One class serves both buy and sell; side_ makes the difference. The calls build on each other:
// add_to() binds the options, check() turns their text into values, and trade_needs() and run()
// read those values, so neither may be called before check() has passed.
class OrderCommand : public Command {
 public:
  // Takes "BUY" or "SELL" in capitals: the subcommand's name comes from an exact comparison with
  // "BUY", and the same text goes into the ticket as the side.
  explicit OrderCommand(std::string side) : side_(std::move(side)) {}

  // CLI11 keeps references to the members bound here and writes to them while parsing, so this
  // object has to stay alive and in place until parsing is over.
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub =
        app.add_subcommand(side_ == "BUY" ? "buy" : "sell",
                           fmt::format("Place a {} order: MARKET, or LIMIT with --limit", side_));
    sub->add_option("symbol", symbol_, "Instrument symbol")->required();
    sub->add_option("quantity", quantity_text_, "Quantity, greater than zero")
        ->type_name("QTY")
        ->required();
    // The option itself is kept because its count tells "no --limit" from a --limit with an empty
    // text; the string alone could not.
    limit_opt_ =
        sub->add_option("--limit", limit_text_, "Limit price: a LIMIT order")->type_name("PRICE");
    sub->add_option("--tif", tif_, "Time in force: DAY (default), GTC or IOC")
        ->type_name("DAY|GTC|IOC");
    sub->add_flag("--dry-run", dry_run_, "Show the request that would be sent; send nothing");
    sub->add_flag("--yes", yes_, "Send to a live account without asking");
    wait_opt_ = sub->add_option("--wait", wait_text_,
                                "Keep listening this long and print the symbol's order updates")
                    ->type_name("SECONDS");
    return sub;
  }

  // Const for the caller, yet it stores the normalised values in mutable members. The first bad
  // argument ends it with its message, and nullopt means that run() may rely on all of them.
  std::optional<std::string> check() const override {
    if (auto bad = check_symbol(symbol_)) return bad;
    if (auto bad = parse_positive("quantity", quantity_text_, quantity_)) return bad;
    // Cleared first, so a second call without the option cannot keep an earlier price and turn a
    // MARKET order into a LIMIT one.
    limit_.reset();
    if (limit_opt_->count() > 0) {
      double price = 0;
      if (auto bad = parse_positive("limit price", limit_text_, price)) return bad;
      limit_ = price;
    }
    // tif_ is both the option's target and the value run() puts in the ticket; without --tif it
    // still holds DAY here.
    if (auto bad = normalise_tif(tif_)) return bad;
    wait_.reset();
    if (wait_opt_->count() > 0) {
      if (auto bad = parse_wait(wait_text_, wait_)) return bad;
    }
    return std::nullopt;
  }

  ConnectMode connect_mode() const override { return ConnectMode::Trade; }
  // Reads wait_, so it gives the right answer only after check(). Without --wait no orders are
  // asked for while connecting.
  SnapshotParts trade_needs(const Config&) const override {
    SnapshotParts needs;
    needs.orders = wait_.has_value();  // the orders already there are not news
    return needs;
  }

  // The request is built before execute_order() asks for anything, so a ticket that cannot be
  // prepared ends here without a prompt, and a dry run shows the very request a real run would
  // send.
  int run(RunContext& ctx) override {
    int status = kExitOk;
    const auto account = target_account(ctx, status);
    if (!account) return status;
    // The order type follows from limit_ alone: "buy AAPL 10 --limit 190.5" gives BUY, 10, LIMIT,
    // 190.5, DAY, and without --limit the type is MARKET and the price empty. The last two fields
    // stay empty for buy and sell.
    const OrderTicket ticket{symbol_, side_, quantity_,    limit_ ? "LIMIT" : "MARKET",
                             limit_,  tif_,  std::nullopt, std::nullopt};
    auto request = ctx.session->handle->prepare_order(ticket);
    if (!request) return failure(ctx, "Order not sent", request.error());
    const OrderRun order_run{side_ == "BUY" ? "buy" : "sell", "Order: " + describe_ticket(ticket),
                             dry_run_, yes_, wait_};
    return execute_order(ctx, order_run, *account, ticket, *request);
  }

 private:
  std::string side_;
  std::string symbol_;
  std::string quantity_text_;
  std::string limit_text_;
  std::string wait_text_;
  // Both option pointers belong to the CLI11 app and are null until add_to() has run; check()
  // dereferences them.
  CLI::Option* limit_opt_ = nullptr;
  CLI::Option* wait_opt_ = nullptr;
  bool dry_run_ = false;
  bool yes_ = false;
  // Filled by check(): the normalised values.
  mutable std::string tif_ = "DAY";
  // Mutable because check() is const but has to leave its results for run().
  mutable double quantity_ = 0;
  mutable std::optional<double> limit_;
  mutable std::optional<std::chrono::milliseconds> wait_;
};

// Closes from what the broker reported while connecting: run() finds the position in the session's
// state, takes the quantity from it or from --qty, and hands the plan to the same execute_order()
// as buy and sell.
class CloseCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "close", "Close a position with a MARKET order: all of it, or --qty of it");
    sub->add_option("symbol", symbol_, "Symbol of the position")->required();
    qty_opt_ = sub->add_option("--qty", qty_text_, "Close only this much of the position")
                   ->type_name("QTY");
    sub->add_flag("--dry-run", dry_run_, "Show the request that would be sent; send nothing");
    sub->add_flag("--yes", yes_, "Send to a live account without asking");
    return sub;
  }

  // Only the form of --qty can be judged here; whether it fits the position is known after
  // connecting, so run() compares the two.
  std::optional<std::string> check() const override {
    if (auto bad = check_symbol(symbol_)) return bad;
    qty_.reset();
    if (qty_opt_->count() > 0) {
      double qty = 0;
      if (auto bad = parse_positive("quantity given with --qty", qty_text_, qty)) return bad;
      qty_ = qty;
    }
    return std::nullopt;
  }

  ConnectMode connect_mode() const override { return ConnectMode::Trade; }
  // The size and direction of the position decide the closing order, so the connection has to
  // bring the positions along.
  SnapshotParts trade_needs(const Config&) const override {
    SnapshotParts needs;
    needs.positions = true;
    return needs;
  }

  int run(RunContext& ctx) override {
    int status = kExitOk;
    const auto account = target_account(ctx, status);
    if (!account) return status;

    // Without the positions an absent one cannot be told from one that never arrived.
    if (!ctx.session->received.positions) {
      return refuse(ctx, fmt::format("The broker sent no positions for account {} while "
                                     "connecting; nothing was sent.",
                                     account->id));
    }
    // The variant holds either a refusal text, when there is no single position in the symbol, or
    // a pointer into the session's positions; the pointer is used below, so that list must not
    // change meanwhile.
    auto held = held_position(ctx.session->state.positions, account->id, symbol_);
    if (auto* refusal = std::get_if<std::string>(&held)) return refuse(ctx, *refusal);
    const Position& position = *std::get<const Position*>(held);
    // The sign is dropped: a quantity of -10 has size 10. The dereference relies on
    // held_position() returning only a position whose quantity is set.
    const double size = std::fabs(*position.quantity);
    // With a size of 10, no --qty closes 10, --qty 4 closes 4, and --qty 10 counts as the whole
    // position.
    const double quantity = qty_.value_or(size);
    // More than the size would not only close the position but open one the other way, so --qty 12
    // on a size of 10 ends as a usage error.
    if (quantity > size) {
      return usage_error(ctx, fmt::format("--qty {} is above the size of the {} position ({})",
                                          quantity, symbol_, size));
    }
    const PlannedOrder plan = plan_close(position, quantity, ctx.config.broker.broker_type);
    auto request = prepare(*ctx.session->handle, plan);
    if (!request) return failure(ctx, "Close not sent", request.error());
    // close has no --wait, so the last field is empty and no order updates are watched afterwards.
    const OrderRun close_run{"close",
                             fmt::format("Close: {}, {}", describe_ticket(plan.ticket), plan.how),
                             dry_run_, yes_, std::nullopt};
    return execute_order(ctx, close_run, *account, plan.ticket, *request);
  }

 private:
  std::string symbol_;
  std::string qty_text_;
  CLI::Option* qty_opt_ = nullptr;
  bool dry_run_ = false;
  bool yes_ = false;
  mutable std::optional<double> qty_;
};

// Collects order ids, typed by the user or gathered from the account's orders with --all, asks
// once for all of them, then cancels one after another and reports each result.
class CancelCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "cancel", "Cancel working orders by id (as orders --long shows it), or --all of them");
    // The same list has two meanings: order ids normally, a single optional symbol with --all.
    // check() and run() both branch on all_ before they read it.
    sub->add_option("ids", args_, "Order ids; with --all, an optional symbol")->type_name("ID...");
    sub->add_flag("--all", all_, "Cancel every working order of the account (or of SYMBOL)");
    sub->add_flag("--yes", yes_, "Cancel on a live account without asking");
    return sub;
  }

  // Checks form only. With --all zero or one entry is accepted and read as a symbol; otherwise at
  // least one id is needed, and the first malformed one is reported.
  std::optional<std::string> check() const override {
    if (all_) {
      if (args_.size() > 1) return "cancel --all takes at most one symbol";
      if (args_.size() == 1) return check_symbol(args_.front());
      return std::nullopt;
    }
    if (args_.empty()) return "cancel needs order ids, or --all";
    for (const auto& id : args_) {
      if (auto bad = check_id("order id", id)) return bad;
    }
    return std::nullopt;
  }

  ConnectMode connect_mode() const override { return ConnectMode::Trade; }
  SnapshotParts trade_needs(const Config& config) const override {
    SnapshotParts needs;
    // TWS cancels an order of any account of the login by its id alone, so an IBKR id is
    // checked against the account's working orders first.
    needs.orders = all_ || config.broker.broker_type == BrokerType::Ibkr;
    return needs;
  }

  int run(RunContext& ctx) override {
    int status = kExitOk;
    const auto account = target_account(ctx, status);
    if (!account) return status;
    const BrokerType broker = ctx.config.broker.broker_type;

    std::vector<std::string> ids = args_;
    // DXtrade ids go out as typed. For IBKR each id is looked up first, and since the loop
    // finishes before the first cancel is sent, one wrong id among several means that none is
    // cancelled.
    if (!all_ && broker == BrokerType::Ibkr) {
      if (!ctx.session->received.orders) {
        return refuse(ctx, fmt::format("The broker sent no orders for account {} while "
                                       "connecting; nothing was sent.",
                                       account->id));
      }
      for (const std::string& id : ids) {
        // The order must carry this id, still be open and name this account; an order that tells
        // no account does not match.
        const bool working = std::any_of(ctx.session->state.orders.begin(),
                                         ctx.session->state.orders.end(), [&](const Order& order) {
                                           return order_reference(order, broker) == id &&
                                                  !is_final(order) && order.account == account->id;
                                         });
        if (!working) {
          return refuse(ctx, fmt::format("Order {} is not a working order of account {}; "
                                         "nothing was sent.",
                                         id, account->id));
        }
      }
    }
    if (all_) {
      // "Nothing to cancel" would be a lie when the orders never arrived.
      if (!ctx.session->received.orders) {
        return refuse(ctx, fmt::format("The broker sent no orders for account {} while "
                                       "connecting; nothing was cancelled.",
                                       account->id));
      }
      // With --all, args_ holds the symbol, not an id; left in the list it would be sent as an
      // order to cancel.
      ids.clear();
      const std::optional<std::string> symbol =
          args_.empty() ? std::nullopt : std::optional<std::string>(args_.front());
      for (const Order& order : ctx.session->state.orders) {
        if (is_final(order)) continue;
        // An order whose symbol is unknown differs from any requested symbol, so it is left alone
        // when one was given and included when none was.
        if (symbol && order_symbol(order) != symbol) continue;
        // TWS lists the open orders of every account of the login.
        if (broker == BrokerType::Ibkr && !of_account(order, account->id)) continue;
        // An order without a reference is passed over, as there is nothing to cancel it by.
        if (auto id = order_reference(order, broker)) ids.push_back(*id);
      }
      // Having nothing to cancel is a success, not a failure: it returns before the confirmation,
      // and with --json the results are an empty array.
      if (ids.empty()) {
        if (ctx.global.json) {
          json::print(ctx.out, document(ctx, *account, json::Doc::array()));
        } else {
          ctx.out << fmt::format("No working orders to cancel{}.",
                                 symbol ? " in " + *symbol : std::string())
                  << std::endl;
        }
        return kExitOk;
      }
    }

    // Written to ctx.err, so ctx.out carries only the replies or the JSON document.
    ctx.err << fmt::format("Cancel: {}, account {} ({})", fmt::join(ids, ", "), account->id,
                           account->paper ? "Paper" : "Live")
            << std::endl;
    // One answer covers the whole list. The approval ties it to the account's id and kind and is
    // handed to each send_cancel() below.
    const Approval approval{account->id, account->paper,
                            confirmed(ctx, *account, yes_,
                                      ids.size() == 1 ? "the cancel" : "the cancels")};
    if (!approval.confirmed) return refuse_unconfirmed(ctx, *account);

    json::Doc results = json::Doc::array();
    bool all_ok = true;
    bool any_unknown = false;
    // A failed cancel does not stop the loop; the remaining ids are still tried, and all_ok and
    // any_unknown remember what went wrong on the way.
    for (const std::string& id : ids) {
      auto reply = send_cancel(*ctx.session->handle, id, approval);
      all_ok = all_ok && reply.has_value();
      std::optional<Error> error;
      // The error is rebuilt with the advice text, so the line on ctx.err and the JSON entry say
      // the same thing about checking before another try.
      if (!reply && reply.error().kind() == ErrorKind::OutcomeUnknown) {
        any_unknown = true;
        error = Error::outcome_unknown(unknown_outcome_text(reply.error()));
        ctx.err << fmt::format("Cancel {}: {}", id, error->message()) << std::endl;
      } else if (!reply) {
        error = reply.error();
        ctx.err << fmt::format("Cancel {} failed: {}", id, reply.error().message()) << std::endl;
      }
      // Text replies are printed as they come in; JSON entries are collected, because the document
      // is written once after the loop.
      if (ctx.global.json) {
        // Each entry has one side null: an accepted cancel has "reply" set and "error" null, a
        // failed or unknown one the reverse.
        results.push_back(
            {{"id", id},
             {"ok", reply.has_value()},
             {"reply", reply ? json::Doc(*reply) : json::Doc(nullptr)},
             {"error", error ? json::error_document(*error)["error"] : json::Doc(nullptr)}});
      } else if (reply) {
        ctx.out << id << ": " << *reply << std::endl;
      }
    }
    if (ctx.global.json) json::print(ctx.out, document(ctx, *account, std::move(results)));
    // A cancel that may or may not have happened outweighs one that failed.
    if (any_unknown) return kExitUnknown;
    // One failed id is enough for the failure status, even when the others were cancelled: of
    // three ids with one failure the result is kExitFailure.
    return all_ok ? kExitOk : kExitFailure;
  }

 private:
  // Shared by the empty and the normal ending of run(), so both give a document of the same shape.
  // Takes over `results`.
  json::Doc document(const RunContext& ctx, const TargetAccount& account, json::Doc results) const {
    json::Doc doc = json::document("cancel");
    doc["broker"] = broker_text(ctx);
    doc["account_id"] = account.id;
    doc["results"] = std::move(results);
    return doc;
  }

  std::vector<std::string> args_;
  bool all_ = false;
  bool yes_ = false;
};

}  // namespace

std::unique_ptr<Command> make_order_command(std::string side) {
  return std::make_unique<OrderCommand>(std::move(side));
}
std::unique_ptr<Command> make_close_command() { return std::make_unique<CloseCommand>(); }
std::unique_ptr<Command> make_cancel_command() { return std::make_unique<CancelCommand>(); }

}  // namespace velk::cli
