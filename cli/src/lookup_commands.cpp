// search, info, quote and locate: symbol and instrument look-ups, live quotes and short
// locates, each as text or --json. Arguments are checked before anything connects; quotes
// and locate updates are read from the broker's stream for a given time or until Ctrl-C.
#include "arguments.hpp"
#include "commands.hpp"
#include "json_output.hpp"
#include "listen.hpp"

#include <velk/types.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk::cli {

namespace {

// Shared by --for and --wait. Their help texts spell out the 5, so they have to change along with
// this value.
constexpr double kDefaultListenSeconds = 5.0;

// One line on standard error and, with --json, the error document on standard output.
int fail(RunContext& ctx, std::string_view what, const Error& error) {
  // The JSON document holds only the error's kind and message; `what` appears just on the error
  // line. The failure status is returned so that a caller can write "return fail(...)".
  if (ctx.global.json) json::print(ctx.out, json::error_document(error));
  ctx.err << fmt::format("{}: {}", what, error.message()) << std::endl;
  return kExitFailure;
}

// Rounds to the nearest millisecond: 0.25 gives 250 and 1.0006 gives 1001. Anything below half a
// millisecond gives 0, with which listen() ends at its first look at the clock.
std::chrono::milliseconds to_millis(double seconds) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

// Absent and empty text both become a dash, so a column in the text output is not left blank.
std::string text_or_dash(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "-";
}

// The shortest text that reads back as the same number ("0.01", "1").
std::string number_text(double value) { return fmt::format("{}", value); }

// Two decimals, as the reports show prices, unless the price has more.
std::string price_text(const std::optional<double>& price) {
  if (!price) return "-";
  const std::string fixed = fmt::format("{:.2f}", *price);
  // The two-decimal text is kept only if it reads back as the same double. 101.5 gives "101.50",
  // which reads back equal; 0.12345 gives "0.12", which does not, so the full "0.12345" is shown.
  return std::strtod(fixed.c_str(), nullptr) == *price ? fixed : number_text(*price);
}

// Unlike text_or_dash(), this keeps the difference between empty text ("") and absent text (null).
json::Doc text_json(const std::optional<std::string>& text) {
  return text ? json::Doc(*text) : json::Doc(nullptr);
}

// The listening time given with --for or --wait, or the default when the option is absent
// (an empty value is given, and is no number).
std::optional<std::string> parse_span(std::string_view what, const CLI::Option* option,
                                      const std::string& text, double& seconds) {
  // Set before the option is looked at, so an absent option leaves 5 seconds and no problem text.
  // A returned string is the problem to report; nothing means `seconds` can be used.
  seconds = kDefaultListenSeconds;
  if (option == nullptr || option->count() == 0) return std::nullopt;
  return parse_seconds(what, text, seconds);
}

// Joins its words into one query, sends a single look-up through the session's handle and prints
// the matches. No stream is started. The option parser writes into words_ by reference, so the
// object has to stay in place from add_to() until the arguments are parsed.
class SearchCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "search", "Search symbols: one line per match (symbol, type, description)");
    sub->add_option("TEXT", words_, "What to search for (several words are joined by a blank)")
        ->required();
    return sub;
  }
  // Checks the joined text, which is exactly what run() sends, and not the words one by one.
  std::optional<std::string> check() const override { return check_search_text(text()); }
  ConnectMode connect_mode() const override { return ConnectMode::Trade; }

  int run(RunContext& ctx) override {
    const std::string query = text();
    auto found = ctx.session->handle->search_symbol(query);
    if (!found) return fail(ctx, "Search failed", found.error());
    if (ctx.global.json) {
      json::Doc doc = json::document("search");
      doc["query"] = query;
      // Made an array explicitly, so that a search without matches prints [] and not null.
      json::Doc matches = json::Doc::array();
      for (const SymbolSuggest& s : *found) {
        json::Doc match = json::Doc::object();
        match["id"] = text_json(s.id);
        match["symbol"] = text_json(s.symbol);
        match["type"] = text_json(s.security_type);
        match["description"] = text_json(s.description);
        matches.push_back(std::move(match));
      }
      doc["matches"] = std::move(matches);
      json::print(ctx.out, doc);
      return kExitOk;
    }
    // Finding nothing is a normal result: the line goes to standard output and the status is still
    // 0.
    if (found->empty()) ctx.out << fmt::format("No matches for '{}'.\n", query);
    for (const SymbolSuggest& s : *found) {
      // The widths are minimums: a longer symbol or type is printed whole and pushes the rest of
      // its line to the right. The description comes last and needs no width.
      ctx.out << fmt::format("{:<12} {:<14} {}\n", text_or_dash(s.symbol),
                             text_or_dash(s.security_type), text_or_dash(s.description));
    }
    ctx.out.flush();
    return kExitOk;
  }

 private:
  std::string text() const {
    std::string joined;
    // The blank goes before a word only when there is text already, so "foo" and "bar" give "foo
    // bar" with no blank at either end.
    for (const auto& word : words_) joined += (joined.empty() ? "" : " ") + word;
    return joined;
  }

  std::vector<std::string> words_;
};

// Every field of the record that is present, one "Name: value" line each.
void print_instrument(const Instrument& i, std::ostream& out) {
  // The helpers below all write through this one, so the line format is set in one place. They
  // differ in how they turn a value into text, and print nothing when the value is absent.
  const auto line = [&](std::string_view name, const std::string& value) {
    out << name << ": " << value << '\n';
  };
  const auto text = [&](std::string_view name, const std::optional<std::string>& value) {
    if (value) line(name, *value);
  };
  const auto integer = [&](std::string_view name, const std::optional<std::int32_t>& value) {
    if (value) line(name, std::to_string(*value));
  };
  const auto number = [&](std::string_view name, const std::optional<double>& value) {
    if (value) line(name, number_text(*value));
  };
  text("ID", i.id);
  text("Symbol", i.symbol);
  text("Description", i.description);
  text("Type", i.type);
  text("Subtype", i.subtype);
  text("Currency", i.currency);
  integer("Currency precision", i.currencyPrecision);
  integer("Precision", i.precision);
  number("Pips size", i.pipsSize);
  number("Quantity increment", i.quantityIncrement);
  integer("Quantity precision", i.quantityPrecision);
  number("Price increment", i.priceIncrement);
  number("Lot size", i.lotSize);
  number("Multiplier", i.multiplier);
  // The test is for presence, not for the flag itself: a false flag prints "no", and only an
  // absent one is left out.
  if (i.open) line("Open", *i.open ? "yes" : "no");
  text("Trading hours", i.tradingHours);
  if (i.additionalFields) {
    std::string fields;
    for (const auto& [key, value] : *i.additionalFields) {
      // The separator is empty for the first pair, so a=1 and b=2 give "a=1, b=2".
      fields += fmt::format("{}{}={}", fields.empty() ? "" : ", ", key, value);
    }
    line("Additional fields", fields);
  }
}

// Fetches one instrument with a single request. The two outputs treat absent fields differently:
// JSON writes them as null, the text form leaves their lines out.
class InfoCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand("info", "Show an instrument's details");
    sub->add_option("SYMBOL", symbol_, "The instrument's symbol")->required();
    return sub;
  }
  std::optional<std::string> check() const override { return check_symbol(symbol_); }
  ConnectMode connect_mode() const override { return ConnectMode::Trade; }

  int run(RunContext& ctx) override {
    auto instrument = ctx.session->handle->get_instrument_info(symbol_);
    // A failed look-up ends here, before either output form is started, so no partial record is
    // printed.
    if (!instrument) return fail(ctx, "Instrument info failed", instrument.error());
    if (ctx.global.json) {
      json::Doc doc = json::document("info");
      doc["instrument"] = json::instrument_json(*instrument);
      json::print(ctx.out, doc);
      return kExitOk;
    }
    print_instrument(*instrument, ctx.out);
    ctx.out.flush();
    return kExitOk;
  }

 private:
  std::string symbol_;
};

// Starts the broker's stream, subscribes to the symbols and prints a line for each matching price
// update until the time is up, Ctrl-C is pressed or the stream ends. Updates are merged into the
// session's state first, and what is printed is the merged quote, not the single update.
class QuoteCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "quote", "Print live quotes (time, symbol, bid, ask, last) as they arrive");
    sub->add_option("SYMBOL", symbols_, "The symbols to watch")->required();
    // The option pointer is kept because the text alone cannot tell "--for not given" from "--for
    // with an empty value"; parse_span() asks the option for its count.
    for_option_ = sub->add_option("--for", for_text_,
                                  "How long to watch, in seconds (default 5; Ctrl-C ends)")
                      ->type_name("SECONDS");
    return sub;
  }

  std::optional<std::string> check() const override {
    // Stops at the first symbol with a problem, so one message is reported even if several are
    // wrong.
    for (const auto& symbol : symbols_) {
      if (auto problem = check_symbol(symbol)) return problem;
    }
    // Only the problem text matters here; run() parses the time again for its value.
    double seconds = 0;
    return parse_span("time given with --for", for_option_, for_text_, seconds);
  }

  ConnectMode connect_mode() const override { return ConnectMode::Trade; }

  int run(RunContext& ctx) override {
    BrokerSession& session = *ctx.session;
    double seconds = 0;
    (void)parse_span("time given with --for", for_option_, for_text_, seconds);

    // Drops repeated symbols and keeps the order given: A B A becomes A B. The list serves both
    // the subscription and the filter on incoming events.
    std::vector<std::string> wanted;
    for (const auto& symbol : symbols_) {
      if (std::find(wanted.begin(), wanted.end(), symbol) == wanted.end()) wanted.push_back(symbol);
    }
    // The stream is started before the subscription so that quotes answering it have somewhere to
    // arrive. StreamRun takes over the started stream and holds it until this function returns, on
    // the error path too.
    auto started = session.streamer->start();
    if (!started) return fail(ctx, "Quote failed", started.error());
    StreamRun stream(std::move(*started));
    auto subscribed = session.handle->subscribe_quotes(wanted);
    if (!subscribed) return fail(ctx, "Quote failed", subscribed.error());

    // The header is for the text form only; with --json it would break the rule of one document
    // per line.
    if (!ctx.global.json) {
      ctx.out << fmt::format("{:<20} {:<10} {:>10} {:>10} {:>10}\n", "Time", "Symbol", "Bid", "Ask",
                             "Last");
      ctx.out.flush();
    }
    const auto end = listen(stream.events(), to_millis(seconds), [&](BrokerEvent& event) {
      // The stream carries other kinds of event as well; those are passed over without touching
      // the state.
      auto* update = std::get_if<event::PriceUpdate>(&event);
      if (update == nullptr) return;
      // A copy, because `update` points into the event that is moved into the state below; the
      // name is needed after that for the look-up.
      const std::string symbol = update->quote.symbol;
      // Updates for symbols not asked for are dropped before they reach the state.
      if (std::find(wanted.begin(), wanted.end(), symbol) == wanted.end()) return;
      // A trade carries only the last price: show it with the bid and ask known so far.
      session.state.apply(std::move(event));
      // at() throws when there is no entry, so this relies on apply() having stored the quote
      // under its own symbol.
      print(ctx, session.state.quotes.at(symbol));
    });
    // A deadline and Ctrl-C are both ordinary ends with status 0. A stream that stops by itself is
    // a failure, even when quotes were printed before.
    if (end == ListenEnd::StreamEnded) {
      return fail(ctx, "Quote failed", Error::websocket("The push channel closed"));
    }
    return kExitOk;
  }

 private:
  static void print(RunContext& ctx, const PriceQuote& quote) {
    if (ctx.global.json) {
      json::Doc doc = json::document("quote");
      doc["quote"] = json::quote_json(quote);
      json::print(ctx.out, doc);
      return;
    }
    // The date is in epoch milliseconds; a quote without one shows a dash to keep the columns in
    // line.
    const std::string time = quote.date ? epoch_ms_to_iso(*quote.date) : "-";
    ctx.out << fmt::format("{:<20} {:<10} {:>10} {:>10} {:>10}{}\n", time, quote.symbol,
                           price_text(quote.bid), price_text(quote.ask),
                           price_text(quote.mark_price), quote.delayed ? "  DELAYED" : "");
    // Flushed after each quote, so a pipe or file gets the line as it happens and not when a
    // buffer fills.
    ctx.out.flush();
  }

  std::vector<std::string> symbols_;
  std::string for_text_;
  // Points at an option created through the CLI app, and is null until add_to() has run;
  // parse_span() takes null as "not given".
  CLI::Option* for_option_ = nullptr;
};

// Sends one short-locate action, reports it as sent, then listens for updates about it. parse()
// turns the two arguments into a Request, which decides the handle call, the filter on updates and
// the output. The send comes before the stream is started, so later errors concern only the
// updates: the action has gone out by then.
class LocateCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    CLI::App* sub = app.add_subcommand(
        "locate",
        "Request a short locate (SYMBOL QTY) or answer an offer (accept|decline ID); print the "
        "updates");
    // Exactly two values in each form, so the same option serves SYMBOL QTY and an action word
    // with its id.
    sub->add_option("ARGS", args_, "SYMBOL QTY, accept ID or decline ID")->expected(2)->required();
    wait_option_ =
        sub->add_option("--wait", wait_text_,
                        "How long to print locate updates, in seconds (default 5; Ctrl-C ends)")
            ->type_name("SECONDS");
    return sub;
  }

  std::optional<std::string> check() const override {
    // The parsed request is thrown away; only the problem text is wanted before the connection.
    Request request;
    return parse(request);
  }

  ConnectMode connect_mode() const override { return ConnectMode::Trade; }

  int run(RunContext& ctx) override {
    Request request;
    (void)parse(request);
    BrokerSession& session = *ctx.session;
    BrokerHandle& handle = *session.handle;
    // parse() sets the action to one of three words, so the last branch can only be "decline".
    // Each call returns success or an error and no locate id.
    const Result<void> sent =
        request.action == "request"  ? handle.request_short_locate(request.symbol, request.quantity)
        : request.action == "accept" ? handle.accept_short_locate(request.id)
                                     : handle.decline_short_locate(request.id);
    if (!sent) return fail(ctx, "Short locate failed", sent.error());
    // Printed before the stream is started, so the user learns that the action was sent even if
    // the updates then fail.
    print_sent(ctx, request, session.state.current_account_id().value_or(""));

    auto started = session.streamer->start();
    if (!started) return fail(ctx, "Short locate updates failed", started.error());
    StreamRun stream(std::move(*started));
    int shown = 0;
    const auto end = listen(stream.events(), to_millis(request.wait), [&](BrokerEvent& event) {
      const auto* update = std::get_if<event::ShortLocateUpdate>(&event);
      if (update == nullptr) return;
      const ShortLocateRequest& locate = update->request;
      // Sending a request yields no id, so its updates are recognised by the symbol. For accept
      // and decline the user gave the id, and that is compared instead.
      const bool ours =
          request.action == "request" ? locate.symbol == request.symbol : locate.id == request.id;
      if (!ours) return;
      ++shown;
      print_update(ctx, locate);
    });
    if (end == ListenEnd::StreamEnded) {
      return fail(ctx, "Short locate updates stopped", Error::websocket("The push channel closed"));
    }
    // Silence is not an error: the notice goes to standard error and the status stays 0. With
    // --json there is no notice, and the output is just the document for the action sent.
    if (shown == 0 && !ctx.global.json) {
      ctx.err << fmt::format("No short-locate updates within {} s.", number_text(request.wait))
              << std::endl;
    }
    return kExitOk;
  }

 private:
  // Which fields count depends on the action: "request" uses symbol and quantity, "accept" and
  // "decline" use the id. The wait applies to all three.
  struct Request {
    std::string action;  // "request", "accept" or "decline"
    std::string symbol;
    long long quantity = 0;
    std::string id;
    double wait = kDefaultListenSeconds;
  };

  // The one place the arguments are read: check() reports, run() uses the result.
  std::optional<std::string> parse(Request& request) const {
    // Also guards the indexing below, which needs both arguments to be there.
    if (args_.size() != 2) return "locate takes SYMBOL QTY, accept ID or decline ID";
    const std::string& first = args_[0];
    // The comparison is exact, so only these lower-case words select an answer. "accept 17" gives
    // the action accept with id 17, while "ABC 100" falls to the other branch as a request for 100
    // of ABC.
    if (first == "accept" || first == "decline") {
      request.action = first;
      request.id = args_[1];
      if (auto problem = check_id("locate id", request.id)) return problem;
    } else {
      request.action = "request";
      request.symbol = first;
      if (auto problem = check_symbol(request.symbol)) return problem;
      // The parsed number lands in request.quantity, so a request that passes has its quantity
      // ready for run().
      if (auto problem = parse_positive_integer("quantity", args_[1], request.quantity)) {
        return problem;
      }
    }
    // Comes last, so a problem with the symbol, quantity or id is reported before one with the
    // time.
    return parse_span("time given with --wait", wait_option_, wait_text_, request.wait);
  }

  // The account comes from the session's state, and is empty text when the state has no current
  // account.
  static void print_sent(RunContext& ctx, const Request& request, const std::string& account) {
    if (ctx.global.json) {
      json::Doc doc = json::document("locate");
      doc["action"] = request.action;
      doc["account_id"] = account;
      // The document holds either symbol and quantity or the id, matching the fields that the
      // action uses.
      if (request.action == "request") {
        doc["symbol"] = request.symbol;
        doc["quantity"] = request.quantity;
      } else {
        doc["id"] = request.id;
      }
      json::print(ctx.out, doc);
      return;
    }
    if (request.action == "request") {
      ctx.out << fmt::format("Short locate requested: {} {} (account {})\n", request.quantity,
                             request.symbol, account);
    } else {
      ctx.out << fmt::format("Short locate {}: {} sent (account {})\n", request.id, request.action,
                             account);
    }
    ctx.out.flush();
  }

  static void print_update(RunContext& ctx, const ShortLocateRequest& locate) {
    if (ctx.global.json) {
      json::Doc doc = json::document("locate");
      // The document for the action sent and those for updates share the command name "locate";
      // this key marks the updates.
      doc["event"] = "locate_update";
      doc["locate"] = json::short_locate_json(locate);
      json::print(ctx.out, doc);
      return;
    }
    std::string line =
        fmt::format("Locate {} {} {}: requested {}, destination {}", locate.id, locate.symbol,
                    to_string(locate.status), locate.requested_quantity,
                    locate.destination.empty() ? "-" : locate.destination);
    // The offer is added to the line only when the request carries one, so its absence shows as a
    // shorter line.
    if (const auto& offer = locate.quote) {
      line +=
          fmt::format("; offer {} at {} per share, total {}, expires {}", offer->available_quantity,
                      price_text(offer->rate_per_share), price_text(offer->total_cost),
                      offer->expires_at.empty() ? "-" : offer->expires_at);
    }
    ctx.out << line << '\n';
    ctx.out.flush();
  }

  std::vector<std::string> args_;
  std::string wait_text_;
  CLI::Option* wait_option_ = nullptr;
};

}  // namespace

// The command classes are local to this file, so these functions are how other code gets at them,
// through the Command interface.
std::unique_ptr<Command> make_search_command() { return std::make_unique<SearchCommand>(); }
std::unique_ptr<Command> make_info_command() { return std::make_unique<InfoCommand>(); }
std::unique_ptr<Command> make_quote_command() { return std::make_unique<QuoteCommand>(); }
std::unique_ptr<Command> make_locate_command() { return std::make_unique<LocateCommand>(); }

}  // namespace velk::cli
