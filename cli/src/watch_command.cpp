// watch: the snapshot, then one line per change as it happens (orders, positions, metrics,
// accounts, quotes of --symbols, short locates, connection changes), over a live session
// that reconnects by itself unless --no-reconnect. Ends with 0 on SIGINT, SIGTERM or after
// --for; a lost connection without reconnecting ends it with 1.
#include "arguments.hpp"
#include "commands.hpp"
#include "driver.hpp"
#include "json_output.hpp"
#include "order_ids.hpp"
#include "reports.hpp"
#include "signals.hpp"

#include <velk/live_session.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <signal.h>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at the signal flag: a handler can only set a flag.
constexpr std::chrono::milliseconds kSignalCheck{100};

// Wall-clock time, used only to stamp the output. The --for deadline runs on the steady Clock
// instead, so a change of the system time cannot shorten or lengthen the watch.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Puts the milliseconds between the whole seconds and the Z, so 1500 becomes
// "1970-01-01T00:00:01.500Z".
std::string time_text(std::int64_t ms) {
  std::string iso = epoch_ms_to_iso(ms);  // "YYYY-MM-DDTHH:MM:SSZ"
  if (!iso.empty() && iso.back() == 'Z') iso.pop_back();
  return fmt::format("{}.{:03}Z", iso, ms % 1000);
}

// An empty text counts as missing here, so a field in a text line never vanishes and shifts the
// ones after it.
std::string text_or(const std::optional<std::string>& text, std::string_view fallback = "-") {
  return text && !text->empty() ? *text : std::string(fallback);
}

// NaN and infinities print as "-", just like a missing value, and 12.5 prints as "12.50".
std::string price_text(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? fmt::format("{:.2f}", *value) : "-";
}

// For quantities, which must not be rounded: 0.125 stays "0.125", where price_text would cut it to
// two decimals.
std::string number_text(const std::optional<double>& value) {
  return value && std::isfinite(*value) ? fmt::format("{}", *value) : "-";
}

// Unlike text_or, this keeps an empty text as "" and turns only a missing one into null.
json::Doc text_json(const std::optional<std::string>& text) {
  return text ? json::Doc(*text) : json::Doc(nullptr);
}

// The option texts are bound in add_to, tested by check and parsed again by run. The printing
// methods are const and depend on broker_, which run sets before the session starts.
class WatchCommand : public Command {
 public:
  // Binds the options to members of this object, so it must still exist when the command line is
  // parsed. The two option pointers are kept because parse needs to know whether an option was
  // given, which its text alone does not tell.
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "watch", "Print the snapshot, then every change as it happens (Ctrl-C ends)");
    for_option_ =
        sub->add_option("--for", for_text_, "Stop after this many seconds")->type_name("SECONDS");
    symbols_option_ =
        sub->add_option("--symbols", symbols_text_, "Also print the quotes of these symbols")
            ->type_name("A,B,...");
    sub->add_flag("--no-reconnect", no_reconnect_, "End with status 1 when the connection is lost");
    return sub;
  }

  // Parses into a throwaway Options just to get the problem text, if there is one. Nothing is
  // stored, which is why run parses again.
  std::optional<std::string> check() const override {
    Options options;
    return parse(options);
  }

  // No session is asked for ahead of run: it connects through the callback it gives to
  // LiveSession, which can then be called again for a reconnect.
  ConnectMode connect_mode() const override { return ConnectMode::None; }

  // Expects that check has found no problem, since the result of parse is dropped here. A failed
  // start returns at once; after that the loop prints updates until a signal, the deadline or the
  // end of the channel.
  int run(RunContext& ctx) override {
    Options options;
    (void)parse(options);
    // Must come before anything is printed: order references and the broker name in the JSON
    // snapshot depend on it.
    broker_ = ctx.config.broker.broker_type;

    LiveOptions live_options;
    const Config config = ctx.config;
    // An account named with -a is watched or nothing is; [account] id alone may fall back.
    const bool exact = ctx.global.account.has_value();
    // Captures copies, so a later call for a reconnect does not depend on the locals of run.
    live_options.connect = [config, exact] {
      return connect_session(config, ConnectMode::Snapshot, {}, exact);
    };
    live_options.reconnect = !no_reconnect_;
    live_options.silence_limit = default_silence_limit(broker_);

    // Progress and problems go to err, which leaves out to the snapshot and the changes, so JSON
    // output can be read by a program.
    ctx.err << fmt::format("Connecting to {}...", ctx.config.broker.base_url) << std::endl;
    LiveSession live(std::move(live_options));
    // Set up before start, so that a signal arriving while connecting is remembered and ends the
    // loop at its first check.
    CatchSignals catching{SIGINT, SIGTERM};
    if (auto started = live.start(); !started) {
      return fail(ctx, "Connection failed", started.error());
    }
    auto updates = live.take_updates();
    // A refused subscription is reported but does not end the watch; orders, positions and the
    // rest are still printed.
    if (!options.symbols.empty()) {
      if (auto subscribed = live.subscribe_quotes(options.symbols); !subscribed) {
        ctx.err << fmt::format("Quotes not available: {}", subscribed.error().message())
                << std::endl;
      }
    }

    // Rounded to whole milliseconds, so --for 1.5 gives 1500 ms. Without --for the deadline is the
    // largest time point, which the loop never reaches.
    const auto deadline =
        options.seconds
            ? Clock::now() + std::chrono::milliseconds(std::llround(*options.seconds * 1000.0))
            : Clock::time_point::max();
    // Holds a reason only while the connection is down: Lost sets it and Restored clears it. After
    // the loop it decides between the two exit codes.
    std::optional<std::string> lost;
    for (;;) {
      if (CatchSignals::caught()) break;
      const auto now = Clock::now();
      if (now >= deadline) break;
      // Waits for at most kSignalCheck, or less when the deadline is nearer: with 30 ms left it
      // waits 30 ms, not 100. An update already queued is returned without waiting.
      auto got = updates.recv_until(std::min(deadline, now + kSignalCheck));
      if (got.status == RecvStatus::Timeout) continue;
      // The channel reports this only once its queue is drained, so a Lost change sent earlier has
      // already been handled. Its reason is more exact than the general text and is therefore
      // kept.
      if (got.status == RecvStatus::Disconnected) {
        if (!lost) lost = "the session ended";
        break;
      }
      if (got.status != RecvStatus::Value) continue;
      if (auto* change = std::get_if<ConnectionChange>(&*got.value)) {
        print_change(ctx, *change);
        if (change->kind == ConnectionChange::Kind::Lost) lost = change->reason;
        if (change->kind == ConnectionChange::Kind::Restored) lost.reset();
        // A restored connection gets a full snapshot as well, because changes during the gap had
        // no lines of their own.
        if (change->kind == ConnectionChange::Kind::Connected ||
            change->kind == ConnectionChange::Kind::Restored) {
          print_snapshot(ctx, live.state());
        }
      } else if (std::holds_alternative<QuotesPending>(*got.value)) {
        // The update only announces quotes; the quotes themselves are fetched here. Those for
        // symbols not named in --symbols are dropped.
        for (const PriceQuote& quote : live.take_quotes()) {
          if (std::find(options.symbols.begin(), options.symbols.end(), quote.symbol) !=
              options.symbols.end()) {
            print_quote(ctx, quote);
          }
        }
      } else {
        // std::get throws if the update holds some other alternative, so a new kind of update
        // needs its own branch above this one.
        print_event(ctx, std::get<BrokerEvent>(*got.value));
      }
    }
    // Read before stop, so a signal that arrives during the shutdown does not turn a lost
    // connection into success.
    const bool signalled = CatchSignals::caught();
    live.stop();
    // Being disconnected is a failure only if that is what ended the watch. With --for 60, a
    // connection lost at second 50 and still being retried at second 60 ends with kExitOk.
    if (lost && !signalled && Clock::now() < deadline) {
      return fail(ctx, "Connection lost", Error::websocket(*lost));
    }
    return kExitOk;
  }

 private:
  // The checked form of the option texts. No seconds means no time limit; symbols keep the order
  // given, without duplicates.
  struct Options {
    std::optional<double> seconds;
    std::vector<std::string> symbols;
  };

  // Returns the text of the first problem, or nothing when all is well. On a problem, options may
  // be partly filled and must not be used.
  std::optional<std::string> parse(Options& options) const {
    // An empty value is given, and is no number: only an absent --for watches on.
    if (for_option_ != nullptr && for_option_->count() > 0) {
      double seconds = 0;
      if (auto problem = parse_seconds("time given with --for", for_text_, seconds)) {
        return problem;
      }
      if (seconds <= 0) {
        return fmt::format("the time given with --for '{}' is not greater than zero", for_text_);
      }
      options.seconds = seconds;
    }
    if (symbols_given()) {
      std::size_t start = 0;
      // Splits at the commas. "A,B,A" yields A from 0, B from 2 and A from 4, and the last is
      // skipped as a duplicate. For "A," the second start equals the length, so substr gives an
      // empty entry, which is refused. Without a further comma the count is large enough to take
      // the rest of the text.
      for (;;) {
        const std::size_t comma = symbols_text_.find(',', start);
        const std::string symbol = symbols_text_.substr(start, comma - start);
        if (symbol.empty()) return fmt::format("--symbols '{}' has an empty entry", symbols_text_);
        if (auto problem = check_symbol(symbol)) return problem;
        if (std::find(options.symbols.begin(), options.symbols.end(), symbol) ==
            options.symbols.end()) {
          options.symbols.push_back(symbol);
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    }
    return std::nullopt;
  }

  // An option given with an empty value counts as given, so parse rejects it as an empty entry
  // rather than silently watching no quotes.
  bool symbols_given() const {
    return (symbols_option_ != nullptr && symbols_option_->count() > 0) || !symbols_text_.empty();
  }

  // With --json the error goes out twice: as a document on out for programs and as text on err for
  // people. The return value is the exit code for run to pass on.
  int fail(RunContext& ctx, std::string_view what, const Error& error) const {
    if (ctx.global.json) json::print(ctx.out, json::error_document(error));
    ctx.err << fmt::format("{}: {}", what, error.message()) << std::endl;
    return kExitFailure;
  }

  // The common head of the JSON documents printed for updates. The time is a number of epoch
  // milliseconds, not the ISO text of the plain lines.
  json::Doc event_doc(std::string_view event, std::int64_t ms) const {
    json::Doc doc = json::document("watch");
    doc["event"] = event;
    doc["time"] = ms;
    return doc;
  }

  // Flushes after each line, since a pipe would otherwise hold back changes until its buffer
  // fills.
  void line(RunContext& ctx, std::int64_t ms, const std::string& text) const {
    ctx.out << time_text(ms) << ' ' << text << '\n';
    ctx.out.flush();
  }

  // The id comes from order_reference, as in the plain order lines, so both outputs name an order
  // the same way. The order's own fields are then merged in at the same level.
  json::Doc order_entry(const Order& order) const {
    json::Doc entry = json::Doc::object();
    entry["id"] = text_json(order_reference(order, broker_));
    entry.update(json::order_json(order));
    return entry;
  }

  void print_snapshot(RunContext& ctx, const AppState& session_state) const {
    // The orders of the account shown, as the reports show them.
    const AppState state = with_account_orders(session_state);
    const std::int64_t ms = now_ms();
    if (ctx.global.json) {
      json::Doc doc = event_doc("snapshot", ms);
      doc["broker"] = broker_ == BrokerType::Ibkr ? "ibkr" : "dxtrade";
      doc["account_id"] = text_json(state.current_account_id());
      // Account and metrics that are not there become null, while positions and orders are always
      // arrays, if need be empty.
      doc["account"] =
          state.current_account ? json::account_json(*state.current_account) : json::Doc(nullptr);
      doc["metrics"] = state.metrics ? json::metrics_json(*state.metrics) : json::Doc(nullptr);
      json::Doc positions = json::Doc::array();
      for (const Position& p : state.positions) positions.push_back(json::position_json(p));
      doc["positions"] = std::move(positions);
      json::Doc orders = json::Doc::array();
      for (const Order& o : state.orders) orders.push_back(order_entry(o));
      doc["orders"] = std::move(orders);
      json::print(ctx.out, doc);
      return;
    }
    line(ctx, ms, "snapshot");
    print_status(state, ctx.out);
    ctx.out << '\n';
    print_positions(state, ctx.out);
    ctx.out << '\n';
    print_orders(state, ctx.out);
    // The tables are written after the flush inside line, so they need one of their own.
    ctx.out.flush();
  }

  void print_change(RunContext& ctx, const ConnectionChange& change) const {
    const std::int64_t ms = now_ms();
    if (ctx.global.json) {
      json::Doc doc = event_doc("connection", ms);
      doc["state"] = to_string(change.kind);
      doc["reason"] = change.reason.empty() ? json::Doc(nullptr) : json::Doc(change.reason);
      // Attempt and wait belong to Reconnecting alone. The other kinds still carry both keys, as
      // null, so a reader finds the same fields in every connection document.
      const bool waiting = change.kind == ConnectionChange::Kind::Reconnecting;
      doc["attempt"] = waiting ? json::Doc(change.attempt) : json::Doc(nullptr);
      doc["wait_ms"] = waiting ? json::Doc(change.wait.count()) : json::Doc(nullptr);
      json::print(ctx.out, doc);
      return;
    }
    switch (change.kind) {
      case ConnectionChange::Kind::Connected:
        return line(ctx, ms, "connection: connected");
      case ConnectionChange::Kind::Lost:
        return line(ctx, ms, fmt::format("connection: lost ({})", change.reason));
      case ConnectionChange::Kind::Reconnecting:
        // The wait is shown in seconds with one decimal, so 1500 ms reads "1.5 s". The reason of
        // the last failure is added only if there is one.
        return line(ctx, ms,
                    fmt::format("connection: reconnecting, attempt {} in {:.1f} s{}",
                                change.attempt, static_cast<double>(change.wait.count()) / 1000.0,
                                change.reason.empty() ? "" : " (last: " + change.reason + ")"));
      case ConnectionChange::Kind::Restored:
        return line(ctx, ms, "connection: restored");
    }
  }

  void print_quote(RunContext& ctx, const PriceQuote& quote) const {
    const std::int64_t ms = now_ms();
    if (ctx.global.json) {
      json::Doc doc = event_doc("quote", ms);
      doc["quote"] = json::quote_json(quote);
      json::print(ctx.out, doc);
      return;
    }
    line(ctx, ms,
         fmt::format("quote {} bid {} ask {} last {}{}", quote.symbol, price_text(quote.bid),
                     price_text(quote.ask), price_text(quote.mark_price),
                     quote.delayed ? " DELAYED" : ""));
  }

  // Tries the event types one after the other; each branch returns, and a type without a branch
  // prints nothing. The time is taken once, so all orders of one event carry the same stamp.
  void print_event(RunContext& ctx, const BrokerEvent& event) const {
    const std::int64_t ms = now_ms();
    const bool as_json = ctx.global.json;
    if (const auto* e = std::get_if<event::Orders>(&event)) {
      // TWS reports the orders of every account of the login under the session's account.
      std::vector<Order> shown;
      const std::optional<std::string> account =
          e->account_id.empty() ? std::nullopt : std::optional<std::string>(e->account_id);
      for (const Order& o : e->orders) {
        if (of_account(o, account)) shown.push_back(o);
      }
      // Nothing is printed when the event held only orders of other accounts. An event that was
      // empty from the start goes on: as JSON it gives an empty orders array, as text no line.
      if (shown.empty() && !e->orders.empty()) return;
      if (as_json) {
        json::Doc doc = event_doc("orders", ms);
        doc["account_id"] = e->account_id;
        json::Doc orders = json::Doc::array();
        for (const Order& o : shown) orders.push_back(order_entry(o));
        doc["orders"] = std::move(orders);
        return json::print(ctx.out, doc);
      }
      for (const Order& o : shown) {
        line(ctx, ms,
             fmt::format("order {} {} {} {} qty {} filled {} price {} {}",
                         text_or(order_reference(o, broker_)), text_or(o.instrument),
                         text_or(o.side), text_or(o.type), number_text(o.quantity),
                         number_text(o.filledQuantity), price_text(o.limitPrice),
                         text_or(o.status)));
      }
      return;
    }
    if (const auto* e = std::get_if<event::Positions>(&event)) {
      if (as_json) {
        json::Doc doc = event_doc("positions", ms);
        doc["account_id"] = e->account_id;
        json::Doc positions = json::Doc::array();
        for (const Position& p : e->positions) positions.push_back(json::position_json(p));
        doc["positions"] = std::move(positions);
        return json::print(ctx.out, doc);
      }
      // All positions share one line, and an event without any still prints "positions (0):", so
      // the closing of the last one is visible.
      std::string text = fmt::format("positions ({}):", e->positions.size());
      for (const Position& p : e->positions) {
        text += fmt::format(" {} {}", text_or(p.symbol), number_text(p.quantity));
      }
      return line(ctx, ms, text);
    }
    if (const auto* e = std::get_if<event::AccountMetrics>(&event)) {
      if (as_json) {
        json::Doc doc = event_doc("metrics", ms);
        doc["account_id"] = e->account_id;
        doc["metrics"] = json::metrics_json(e->metrics);
        return json::print(ctx.out, doc);
      }
      const AccountMetrics& m = e->metrics;
      return line(
          ctx, ms,
          fmt::format("metrics {}: equity {} available {} open P&L {}", text_or(e->account_id),
                      price_text(m.equity), price_text(m.availableFunds), price_text(m.openPl)));
    }
    if (const auto* e = std::get_if<event::Accounts>(&event)) {
      // The current account may be missing, which shows as null in JSON and as "-" in text.
      const std::optional<std::string> current =
          e->current ? std::optional<std::string>(e->current->id) : std::nullopt;
      if (as_json) {
        json::Doc doc = event_doc("accounts", ms);
        doc["account_id"] = text_json(current);
        json::Doc accounts = json::Doc::array();
        for (const Account& a : e->accounts) accounts.push_back(json::account_json(a));
        doc["accounts"] = std::move(accounts);
        return json::print(ctx.out, doc);
      }
      return line(ctx, ms,
                  fmt::format("accounts ({}), current {}", e->accounts.size(), text_or(current)));
    }
    if (const auto* e = std::get_if<event::AccountSwitched>(&event)) {
      if (as_json) {
        json::Doc doc = event_doc("account_switched", ms);
        doc["account_id"] = e->account_id;
        return json::print(ctx.out, doc);
      }
      return line(ctx, ms, fmt::format("account switched to {}", e->account_id));
    }
    if (const auto* e = std::get_if<event::ShortLocateUpdate>(&event)) {
      const ShortLocateRequest& r = e->request;
      if (as_json) {
        json::Doc doc = event_doc("locate", ms);
        doc["locate"] = json::short_locate_json(r);
        return json::print(ctx.out, doc);
      }
      return line(ctx, ms,
                  fmt::format("locate {} {} {}: requested {}", r.id, r.symbol, to_string(r.status),
                              r.requested_quantity));
    }
    // Instrument lists and locate destinations are reference data, not changes to show.
  }

  // Kept as typed, so that parse can check the number itself and quote the text in its message.
  std::string for_text_;
  CLI::Option* for_option_ = nullptr;
  std::string symbols_text_;
  CLI::Option* symbols_option_ = nullptr;
  bool no_reconnect_ = false;
  // Only a starting value; run replaces it with the broker from the configuration.
  BrokerType broker_ = BrokerType::DxTrade;
};

}  // namespace

std::unique_ptr<Command> make_watch_command() { return std::make_unique<WatchCommand>(); }

}  // namespace velk::cli
