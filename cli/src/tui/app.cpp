/*
 * Holds the state behind the terminal screen and turns keys, session updates and worker results
 * into changes of it. Keys go to a handler chosen by mode_; orders, cancels, searches and account
 * switches are posted to the worker, whose jobs touch the session but not this object and report
 * back through on_result(). on_update() copies the session's state and then brings orders,
 * selection and unfinished closes in line with it. model() hands a copy to the screen, and
 * painted() must follow each drawing, because the checks on the selected row and the confirmation
 * depend on what has been shown.
 */
#include "tui/app.hpp"

#include "arguments.hpp"
#include "order_ids.hpp"
#include "order_path.hpp"
#include "tui/actions.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <ctime>
#include <memory>
#include <variant>

namespace velk::cli::tui {

namespace {

using Clock = App::Clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Matches the bare key: key() builds a chord without modifiers, so Ctrl+C is not taken for c.
bool is(const Chord& chord, char32_t ch) { return chord == key(ch); }
bool is(const Chord& chord, NamedKey named) { return chord == key(named); }

std::string action_text(const HotkeyBinding& b) {
  const std::string offset =
      b.price_offset && *b.price_offset != 0.0 ? fmt::format(", offset {}", *b.price_offset) : "";
  if (b.action == "limit_buy") {
    return fmt::format("LIMIT BUY {} at the ask{}", b.quantity.value_or(0.0), offset);
  }
  if (b.action == "limit_sell") {
    return fmt::format("LIMIT SELL {} at the bid{}", b.quantity.value_or(0.0),
                       b.price_offset && *b.price_offset != 0.0
                           ? fmt::format(" minus {}", *b.price_offset)
                           : "");
  }
  if (b.action == "close_half") return "close half of the position";
  return "close the whole position";
}

void pop_char(std::string& text) {
  // Removes one whole UTF-8 character: bytes of the form 10xxxxxx continue a character, so they
  // are dropped until a byte that starts one has gone too. A two-byte letter C3 A9 loses A9, then
  // C3, and stops.
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.back());
    text.pop_back();
    if ((byte & 0xC0) != 0x80) break;
  }
}

}  // namespace

// Atomic because worker jobs log as well as the code that handles keys. Relaxed order is enough,
// as the flag guards no other data.
std::atomic<bool> g_log{false};

std::string wall_clock() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&t, &local);
  // "HH:MM:SS" needs 9 bytes with its terminator, so the buffer has room to spare.
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

void log_line(const std::string& line) {
  if (g_log.load(std::memory_order_relaxed)) debug::write_line(line);
}

// The jobs posted later hold a pointer to live_, so the session has to outlive whatever is queued
// on the worker. `choice` may be null; key_accounts() then switches accounts in another way.
App::App(LiveSession& live, Worker& worker, const Config& config, std::vector<Hotkey> hotkeys,
         std::shared_ptr<AccountChoice> choice)
    : live_(live),
      worker_(worker),
      config_(config),
      hotkeys_(std::move(hotkeys)),
      choice_(std::move(choice)) {}

// To be called once the session has its first state; the tables are filled before the message is
// set.
void App::start() {
  take_snapshot();
  say("Connected. ? shows every key.");
}

// Rebuilds everything that depends on the connection, at the start and after each restored
// connection.
void App::take_snapshot() {
  // The orders before the watchlist is made: their symbols get quotes from the start.
  orders_ = live_.state().orders;
  take_state();
  // Assigned again because take_state() has read the session anew, and its orders may have moved
  // on since the first read.
  orders_ = state_.orders;
  // Emptied, so that a symbol without a quote in the new state does not go on showing a price from
  // the old connection.
  quotes_.clear();
  for (const auto& [symbol, quote] : state_.quotes) quotes_[symbol] = quote;
  last_data_ = Clock::now();
  follow_selection();
  // A snapshot counts as positions read afresh, which lets closes that waited for such a reading
  // be settled.
  settle_closing(true);
}

// Points into state_, so the result is void after the next take_state(); null when no account is
// current.
const Account* App::current_account() const {
  return state_.current_account ? &*state_.current_account : nullptr;
}

void App::take_state() {
  state_ = live_.state();
  for (const Instrument& i : state_.instruments) {
    // Only fills gaps: details fetched by a lookup and stored by on_result() are not overwritten
    // by the session's list.
    if (i.symbol && !instruments_.count(*i.symbol)) instruments_[*i.symbol] = i;
  }
  // The watchlist is derived from positions and orders, so a new state may have brought symbols
  // that need quotes.
  sync_symbols();
}

// Working orders first, then final ones, each group in the order of orders_: final A, working B,
// final C become B, A, C. The row numbers of the orders table count in this list. The pointers
// lead into orders_ and are void once that changes.
std::vector<const Order*> App::order_rows() const {
  std::vector<const Order*> working;
  std::vector<const Order*> done;
  const Account* account = current_account();
  for (const Order& o : orders_) {
    // TWS lists the orders of every account of the login.
    if (account && o.account && config_.broker.broker_type == BrokerType::Ibkr &&
        *o.account != account->id) {
      continue;
    }
    (is_final(o) ? done : working).push_back(&o);
  }
  working.insert(working.end(), done.begin(), done.end());
  return working;
}

// Built anew on each call rather than stored: symbols of positions, then of working orders, then
// those added by hand, each once at its first place. Positions in A and B, a working order in B
// and C added by hand give A, B, C.
std::vector<std::string> App::watch_symbols() const {
  std::vector<std::string> symbols;
  auto add = [&](const std::optional<std::string>& s) {
    if (s && !s->empty() && std::find(symbols.begin(), symbols.end(), *s) == symbols.end()) {
      symbols.push_back(*s);
    }
  };
  for (const Position& p : state_.positions) add(p.symbol);
  for (const Order* o : order_rows()) {
    // A final order no longer holds its symbol on the list; without a position or a manual entry
    // it disappears.
    if (!is_final(*o)) add(order_symbol(*o));
  }
  for (const auto& s : added_) add(s);
  return symbols;
}

// The row number is checked against a list built now, so a table that shrank gives nullopt rather
// than a read past its end. A position or order without a symbol gives nullopt too.
std::optional<std::string> App::selected_symbol() const {
  const int row = selected_[static_cast<std::size_t>(focus_)];
  switch (focus_) {
    case Pane::Positions:
      if (row >= 0 && static_cast<std::size_t>(row) < state_.positions.size()) {
        return state_.positions[static_cast<std::size_t>(row)].symbol;
      }
      return std::nullopt;
    case Pane::Orders: {
      const auto rows = order_rows();
      if (row >= 0 && static_cast<std::size_t>(row) < rows.size()) {
        return order_symbol(*rows[static_cast<std::size_t>(row)]);
      }
      return std::nullopt;
    }
    case Pane::Watchlist: {
      const auto symbols = watch_symbols();
      if (row >= 0 && static_cast<std::size_t>(row) < symbols.size()) {
        return symbols[static_cast<std::size_t>(row)];
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Subscribes the quotes of symbols new to the watchlist and looks up their instruments
// (for the increments), once each.
void App::sync_symbols() {
  std::vector<std::string> fresh;
  for (const std::string& s : watch_symbols()) {
    // Marked as subscribed when the job is posted, before its outcome is known, so later calls do
    // not queue the same symbol again while it waits.
    if (subscribed_.insert(s).second) fresh.push_back(s);
  }
  if (!fresh.empty()) {
    LiveSession* live = &live_;
    // The job captures the session pointer and a copy of the symbols, not this object: it runs on
    // the worker, and anything it learns has to come back as a JobResult.
    worker_.post([live, fresh] {
      JobResult r;
      if (auto done = live->subscribe_quotes(fresh); !done) {
        r.message = fmt::format("Quotes not available: {}", done.error().message());
        r.error = true;
      }
      return r;
    });
  }
  for (const std::string& s : fresh) {
    // The order of the two tests matters: a symbol with known details is not marked as looked up,
    // and any other is marked and asked for once.
    if (instruments_.count(s) || !looked_up_.insert(s).second) continue;
    LiveSession* live = &live_;
    worker_.post([live, s] {
      JobResult r;
      r.symbol = s;
      auto handle = live->handle();
      // An empty result has neither details nor a message, so on_result() passes over it silently.
      if (!handle) return r;
      // Without it prices are only cleaned up, not rounded to the increment: not worth a
      // message.
      if (auto info = handle->get_instrument_info(s)) r.instrument = *info;
      return r;
    });
  }
}

// There is one message line; each call replaces the last text, and the log keeps them all while
// logging is on.
void App::say(std::string text, bool error) {
  message_ = std::move(text);
  message_error_ = error;
  log_line(fmt::format("[tui] {}", message_));
}

// Reports progress for the symbols in tracked_, which send() fills, so orders in other symbols
// stay silent. marks_ holds the last status and filled quantity by order id.
void App::track_orders(const std::vector<Order>& orders) {
  for (const Order& o : orders) {
    const auto symbol = order_symbol(o);
    if (!symbol || !tracked_.count(*symbol)) continue;
    const auto id = order_reference(o, config_.broker.broker_type).value_or("?");
    const std::pair<std::optional<std::string>, double> mark{o.status, filled_of(o)};
    auto [it, added] = marks_.try_emplace(id, mark);
    // Speaks only on a change: a fill going from 0 to 5 under the same status is reported, the
    // same 5 repeated is not.
    if (!added && it->second == mark) continue;
    it->second = mark;
    const auto quantity = quantity_of(o);
    say(fmt::format("Order {} {} {} {}: {}, filled {} of {}", id, o.side.value_or("?"),
                    o.type.value_or("?"), *symbol, o.status.value_or("?"), mark.second,
                    quantity ? fmt::format("{}", *quantity) : "?"),
        o.status == "REJECTED");
  }
}

// Handles three kinds of update: a change of the connection, a signal that quotes wait to be
// fetched, and a broker event. Returns true for each, as all of them can alter the screen.
bool App::on_update(const LiveUpdate& update) {
  if (const auto* change = std::get_if<ConnectionChange>(&update)) {
    switch (change->kind) {
      case ConnectionChange::Kind::Connected:
        connected_ = true;
        connection_ = "Connected";
        break;
      case ConnectionChange::Kind::Lost:
        connected_ = false;
        stale_since_ = wall_clock();
        // A loss during an account switch is part of the switch, since the session drops the old
        // connection to make the new one; it is not shown as an error.
        if (switching_to_) {
          connection_ = "Switching account";
          say(fmt::format("Connecting for account {}...", *switching_to_));
        } else {
          connection_ = fmt::format("Connection lost: {}", change->reason);
          say(fmt::format("Connection lost ({}); reconnecting.", change->reason), true);
        }
        break;
      case ConnectionChange::Kind::Reconnecting:
        connected_ = false;
        // The wait comes in milliseconds: 1500 reads as "1.5 s".
        connection_ = fmt::format("Reconnecting: attempt {} in {:.1f} s", change->attempt,
                                  static_cast<double>(change->wait.count()) / 1000.0);
        break;
      case ConnectionChange::Kind::Restored: {
        connected_ = true;
        connection_ = "Connected";
        // Must come before the account is looked at: until then state_ still describes the old
        // connection.
        take_snapshot();
        const Account* now = current_account();
        std::optional<std::string> not_selected = change->account_not_selected;
        // When the session gives no reason itself, the account that came back is compared with the
        // one asked for. Without this, a switch that ended on another account would be reported as
        // done and trading would go on there.
        if (!not_selected && switching_to_ && (!now || now->id != *switching_to_)) {
          not_selected = fmt::format("the new connection is for account {}",
                                     now ? now->id : std::string("none"));
        }
        if (not_selected) {
          // Stays set and blocks trading until the user picks an account or a later switch
          // succeeds; a plain reconnect does not clear it.
          not_chosen_ = *not_selected;
          say(fmt::format("The account shown ({}) is not the one chosen: {}; pick an account (a) "
                          "before trading.",
                          now ? now->id : std::string("none"), *not_selected),
              true);
        } else if (switching_to_) {
          not_chosen_.reset();
          say(fmt::format("Switched to account {}.", *switching_to_));
        } else {
          say("Connection restored; the account is as the broker shows it now.");
        }
        // Cleared last, because the messages above still name the account; from here trading is
        // blocked only by not_chosen_ or a missing connection.
        switching_to_.reset();
        break;
      }
    }
    return true;
  }
  if (std::holds_alternative<QuotesPending>(update)) {
    // The update itself carries no prices; they are fetched here, and the newest quote replaces
    // the one kept for its symbol.
    for (PriceQuote& q : live_.take_quotes()) {
      const std::string symbol = q.symbol;
      quotes_[symbol] = std::move(q);
    }
    last_data_ = Clock::now();
    return true;
  }
  // The order below matters: state first, then orders_, because the selection and the unfinished
  // closes are both judged against the new lists.
  const auto& event = std::get<BrokerEvent>(update);
  take_state();
  // For DXtrade the session's list replaces orders_ each time. For IBKR an orders event is merged
  // in by id, and the list is replaced as a whole only by take_snapshot().
  if (config_.broker.broker_type != BrokerType::Ibkr) {
    orders_ = state_.orders;
  } else if (const auto* orders = std::get_if<event::Orders>(&event)) {
    merge_orders(*orders);
  }
  last_data_ = Clock::now();
  follow_selection();
  // Only an event that carries positions counts as a new reading of them; settle_closing() treats
  // that differently from an order update.
  settle_closing(std::holds_alternative<event::Positions>(event));
  if (const auto* orders = std::get_if<event::Orders>(&event)) track_orders(orders->orders);
  return true;
}

// A known order is replaced where it stands, so its place in the list is kept; an unknown one goes
// to the end.
void App::merge_orders(const event::Orders& event) {
  const BrokerType broker = config_.broker.broker_type;
  for (const Order& update : event.orders) {
    const auto id = order_reference(update, broker);
    auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) {
      // The test of `id` is needed because two empty optionals compare equal: without it an order
      // without a reference would overwrite another such order.
      return id && order_reference(o, broker) == id;
    });
    if (it != orders_.end()) {
      *it = update;
    } else {
      orders_.push_back(update);
    }
  }
}

// Takes in what a worker job brought back. Returns false when nothing visible changed, as for
// instrument details or an empty result.
bool App::on_result(const JobResult& result) {
  if (result.instrument) {
    instruments_[result.symbol] = *result.instrument;
    return false;
  }
  if (result.suggestions) {
    // The list lines below follow the order of suggestions_, and key_pick() uses the chosen line
    // number as an index into it.
    suggestions_ = *result.suggestions;
    open_overlay(Mode::Pick, Overlay::Kind::Pick,
                 fmt::format("Symbols for \"{}\" ({})", result.symbol, suggestions_.size()),
                 "Up/Down choose   Enter adds to the watchlist   Esc closes");
    for (const SymbolSuggest& s : suggestions_) {
      overlay_.items.push_back(fmt::format("{:<12} {}", s.symbol.value_or("?"),
                                           s.description.value_or("")));
    }
    return true;
  }
  // Counts only when it answers the switch still being waited for. A failed one ends the wait too,
  // since the old account remains current, but it leaves an earlier not_chosen_ in force.
  if (result.switched_to && switching_to_ == result.switched_to) {
    switching_to_.reset();
    if (!result.error) not_chosen_.reset();
  }
  if (result.close_ref && result.error) {
    std::erase_if(closing_, [&](const Closing& c) { return c.ref == *result.close_ref; });
  }
  if (result.message.empty()) return false;
  say(result.message, result.error);
  return true;
}

// `arrived` is when the key came in; it travels with an order so the log can tell how long the way
// to the connection took.
bool App::on_key(const Chord& chord, Clock::time_point arrived) {
  Chord interrupt = key(U'c');
  interrupt.ctrl = true;
  if (chord == interrupt) {  // quits from any dialog too; a pending question sends nothing
    quit_ = true;
    return false;
  }
  // Hotkeys are reached only through Mode::Normal, so no binding can fire while a dialog or a list
  // is open.
  switch (mode_) {
    case Mode::Help:
      close_overlay();
      return true;
    case Mode::Search:
      return key_search(chord);
    case Mode::Pick:
      return key_pick(chord);
    case Mode::Accounts:
      return key_accounts(chord);
    case Mode::Confirm:
      return key_confirm(chord);
    case Mode::Normal:
      break;
  }
  return key_normal(chord, arrived);
}

// Starts from an empty overlay: items, input and selected line of the last one are gone, so
// callers add their items after this call, not before.
void App::open_overlay(Mode mode, Overlay::Kind kind, std::string title, std::string footer) {
  mode_ = mode;
  overlay_ = {};
  overlay_.kind = kind;
  overlay_.title = std::move(title);
  overlay_.footer = std::move(footer);
}

void App::close_overlay() {
  mode_ = Mode::Normal;
  overlay_ = {};
}

// Keeps the cursor within the focused table: on the last of 5 rows, moving down stays on row 4,
// and an empty table gives row 0. A step of 0 merely pulls it back in range.
void App::move_selection(int by) {
  const auto i = static_cast<std::size_t>(focus_);
  int count = 0;
  if (focus_ == Pane::Positions) count = static_cast<int>(state_.positions.size());
  if (focus_ == Pane::Orders) count = static_cast<int>(order_rows().size());
  if (focus_ == Pane::Watchlist) count = static_cast<int>(watch_symbols().size());
  selected_[i] = std::clamp(selected_[i] + by, 0, std::max(count - 1, 0));
  // A move by the user also changes which row counts as the chosen one; without it
  // follow_selection() would jump back to the old row at the next update.
  remember(focus_);
}

// Gives each row an identity that survives reordering, in the same order as the table. A
// position's is its symbol, a line break and its code or uid, so two positions in one symbol
// differ, and gone_row() can cut the symbol off again.
std::vector<std::string> App::row_keys(Pane pane) const {
  std::vector<std::string> keys;
  switch (pane) {
    case Pane::Positions:
      for (const Position& p : state_.positions) {
        const auto& key = p.positionKey;
        keys.push_back(p.symbol.value_or("") + '\n' +
                       (key && key->positionCode ? *key->positionCode : p.uid.value_or("")));
      }
      break;
    case Pane::Orders:
      for (const Order* o : order_rows()) {
        keys.push_back(order_reference(*o, config_.broker.broker_type).value_or(""));
      }
      break;
    case Pane::Watchlist:
      keys = watch_symbols();
      break;
  }
  return keys;
}

// Ties the pane's row number to the identity of the row there now; a row outside the table leaves
// no identity.
void App::remember(Pane pane) {
  const auto i = static_cast<std::size_t>(pane);
  const auto keys = row_keys(pane);
  const int row = selected_[i];
  selected_key_[i] = row >= 0 && static_cast<std::size_t>(row) < keys.size()
                         ? std::optional<std::string>(keys[static_cast<std::size_t>(row)])
                         : std::nullopt;
}

void App::remember_selection() {
  // The three panes are numbered 0 to 2, and selected_ and selected_key_ use the same numbers.
  for (std::size_t i = 0; i < 3; ++i) remember(static_cast<Pane>(i));
}

// A row that went away leaves the cursor on a neighbour, but the identity stays the gone
// row's until the screen has shown the neighbour selected.
void App::follow_selection() {
  // With A, B, C shown and B selected in row 1, losing A moves the cursor to row 0, still on B.
  // Losing B instead leaves row 1, now C, while the identity stays B, so a hotkey pressed at that
  // moment is refused by gone_row().
  for (std::size_t i = 0; i < 3; ++i) {
    const auto keys = row_keys(static_cast<Pane>(i));
    const auto found = selected_key_[i]
                           ? std::find(keys.begin(), keys.end(), *selected_key_[i])
                           : keys.end();
    if (found != keys.end()) {
      selected_[i] = static_cast<int>(found - keys.begin());
    } else {
      selected_[i] = std::clamp(selected_[i], 0, std::max(static_cast<int>(keys.size()) - 1, 0));
    }
  }
}

// To be called after each drawing. From then on the user has seen which row is selected and, if a
// confirmation is open, what it asks, so keys may act on both.
void App::painted() {
  remember_selection();
  if (mode_ == Mode::Confirm) dialog_painted_ = true;
}

// Names the row the user last saw selected when it is no longer in the focused table; nullopt when
// it is still there or no row was selected. Without this check a key could act on the neighbour
// that moved up.
std::optional<std::string> App::gone_row() const {
  const auto& seen = selected_key_[static_cast<std::size_t>(focus_)];
  if (!seen) return std::nullopt;
  const auto keys = row_keys(focus_);
  if (std::find(keys.begin(), keys.end(), *seen) != keys.end()) return std::nullopt;
  if (focus_ == Pane::Orders) return fmt::format("order {}", *seen);
  return seen->substr(0, seen->find('\n'));  // a position's: its symbol
}

// Gives the reason why nothing may be sent now, worded to follow the key's name, or nullopt. The
// switch is tested first because the connection is usually down during one, and "not connected"
// would hide the real cause.
std::optional<std::string> App::trading_blocked() const {
  if (switching_to_) return fmt::format("switching to account {}", *switching_to_);
  if (!connected_ || !live_.handle()) return std::string("not connected");
  if (not_chosen_) {
    return std::string("the account shown is not the one chosen: pick an account (a) first");
  }
  return std::nullopt;
}

void App::open_help() {
  open_overlay(Mode::Help, Overlay::Kind::Help, "Keys",
               "Hotkeys act on the selected row's symbol. Any key closes this.");
  overlay_.items = {
      "q, Ctrl+C       quit",
      "?               this help",
      "Tab, Shift+Tab  next / previous table",
      "Up/Down, k/j    select a row",
      "/               search a symbol and add it to the watchlist",
      "a               switch account",
      "c               cancel the selected order",
      "Delete          drop the selected watchlist symbol",
  };
  // Configured bindings follow the fixed keys, so the list shows what is bound in this run.
  for (const Hotkey& h : hotkeys_) {
    overlay_.items.push_back(
        fmt::format("{:<15} {}", chord_name(h.chord), action_text(h.binding)));
  }
}

// Fixed keys are tested before the configured hotkeys, so a binding on one of them would not be
// reached. Returns false for a key that does nothing.
bool App::key_normal(const Chord& chord, Clock::time_point arrived) {
  Chord interrupt = key(U'c');
  interrupt.ctrl = true;
  if (is(chord, U'q') || chord == interrupt) {
    quit_ = true;
    return false;
  }
  if (is(chord, U'?')) {
    open_help();
    return true;
  }
  Chord back_tab = key(NamedKey::Tab);
  back_tab.shift = true;
  if (is(chord, NamedKey::Tab) || chord == back_tab) {
    // Two steps forward are one step back among three panes: from 0 to 2, from 1 to 0. This avoids
    // the negative remainder that a step of -1 would give.
    const int step = chord == back_tab ? 2 : 1;
    focus_ = static_cast<Pane>((static_cast<int>(focus_) + step) % 3);
    return true;
  }
  if (is(chord, NamedKey::Up) || is(chord, U'k')) {
    move_selection(-1);
    return true;
  }
  if (is(chord, NamedKey::Down) || is(chord, U'j')) {
    move_selection(1);
    return true;
  }
  if (is(chord, U'/')) {
    open_overlay(Mode::Search, Overlay::Kind::Input, "Search a symbol",
                 "Enter searches   Esc closes");
    return true;
  }
  if (is(chord, U'a')) {
    open_overlay(Mode::Accounts, Overlay::Kind::Pick, "Switch account",
                 "Up/Down choose   Enter switches   Esc closes");
    // Filled side by side with the overlay's lines, so that a line number also finds the id in
    // key_accounts().
    account_ids_.clear();
    const Account* current = current_account();
    for (const Account& a : state_.accounts) {
      account_ids_.push_back(a.id);
      overlay_.items.push_back(fmt::format("{:<16} {}{}", a.id,
                                           a.paper_money == true ? "Paper" : "LIVE",
                                           current && current->id == a.id ? "  (current)" : ""));
      // Puts the cursor on the current account, so Enter pressed at once changes nothing.
      if (current && current->id == a.id) {
        overlay_.selected = static_cast<int>(account_ids_.size()) - 1;
      }
    }
    return true;
  }
  if (is(chord, U'c')) {
    cancel_selected();
    return true;
  }
  if (is(chord, NamedKey::Delete)) {
    drop_selected();
    return true;
  }
  for (const Hotkey& h : hotkeys_) {
    // The first binding with this chord wins; the rest are not looked at.
    if (h.chord == chord) {
      run_hotkey(h, arrived);
      return true;
    }
  }
  return false;
}

bool App::key_search(const Chord& chord) {
  if (is(chord, NamedKey::Esc)) {
    close_overlay();
    return true;
  }
  if (is(chord, NamedKey::Backspace)) {
    pop_char(overlay_.input);
    return true;
  }
  if (is(chord, NamedKey::Enter)) {
    // Copied first, as close_overlay() empties the input.
    const std::string query = overlay_.input;
    if (auto bad = check_search_text(query)) {
      say(fmt::format("Not searched: {}", *bad), true);
      close_overlay();
      return true;
    }
    close_overlay();
    say(fmt::format("Searching for \"{}\"...", query));
    LiveSession* live = &live_;
    // The answer comes later through on_result(), which opens the list of matches; the query
    // travels in `symbol` for its title.
    worker_.post([live, query] {
      JobResult r;
      r.symbol = query;
      auto handle = live->handle();
      if (!handle) return JobResult::said("Not connected; the search was not made.", true);
      auto found = handle->search_symbol(query);
      if (!found) {
        r.message = fmt::format("Search failed: {}", found.error().message());
        r.error = true;
        return r;
      }
      r.suggestions = std::move(*found);
      return r;
    });
    return true;
  }
  // Takes plain characters only, so named keys and Ctrl or Alt combinations add nothing. The limit
  // of 64 counts bytes, not characters.
  if (!chord.ctrl && !chord.alt && chord.named == NamedKey::None && chord.ch != 0 &&
      overlay_.input.size() < 64) {
    overlay_.input += utf8(chord.ch);
    return true;
  }
  return false;
}

// Shared by the symbol and the account list. Returns whether the key was used; `chosen` is set
// only by Enter on a list that is not empty, so a caller that sees true without a choice has
// nothing more to do.
bool App::pick_step(const Chord& chord, int count, std::optional<std::size_t>& chosen) {
  if (is(chord, NamedKey::Esc) || is(chord, U'q')) {
    close_overlay();
    return true;
  }
  if (is(chord, NamedKey::Up) || is(chord, U'k')) {
    overlay_.selected = std::max(overlay_.selected - 1, 0);
    return true;
  }
  if (is(chord, NamedKey::Down) || is(chord, U'j')) {
    overlay_.selected = std::clamp(overlay_.selected + 1, 0, std::max(count - 1, 0));
    return true;
  }
  if (!is(chord, NamedKey::Enter)) return false;
  // Read before close_overlay() resets it.
  const int at = overlay_.selected;
  close_overlay();
  if (count > 0) chosen = static_cast<std::size_t>(std::clamp(at, 0, count - 1));
  return true;
}

bool App::key_pick(const Chord& chord) {
  std::optional<std::size_t> chosen;
  if (!pick_step(chord, static_cast<int>(suggestions_.size()), chosen)) return false;
  if (!chosen) return true;
  const SymbolSuggest& s = suggestions_[*chosen];
  // check_symbol() returns a message when the symbol is bad, so a value here means "not usable".
  if (!s.symbol || check_symbol(*s.symbol)) {
    say("That entry has no usable symbol.", true);
    return true;
  }
  const std::string symbol = *s.symbol;
  // Taken before the symbol is added; only the closing message needs it, to tell new from already
  // listed.
  const auto present = watch_symbols();
  // Added even when a position or order already shows the symbol, so it stays on the watchlist
  // after that has gone.
  if (std::find(added_.begin(), added_.end(), symbol) == added_.end()) added_.push_back(symbol);
  sync_symbols();
  focus_ = Pane::Watchlist;
  const auto symbols = watch_symbols();
  const auto at = std::find(symbols.begin(), symbols.end(), symbol);
  // The symbol's place is looked up in the new list, because positions and working orders come
  // before it.
  selected_[static_cast<std::size_t>(Pane::Watchlist)] =
      static_cast<int>(at - symbols.begin());
  remember_selection();
  const bool was_there = std::find(present.begin(), present.end(), symbol) != present.end();
  say(was_there ? fmt::format("{} is on the watchlist already.", symbol)
                : fmt::format("{} added to the watchlist.", symbol));
  return true;
}

bool App::key_accounts(const Chord& chord) {
  std::optional<std::size_t> chosen;
  if (!pick_step(chord, static_cast<int>(account_ids_.size()), chosen)) return false;
  if (!chosen) return true;
  const std::string id = account_ids_[*chosen];
  const Account* current = current_account();
  if (current && current->id == id) {
    // Picking the account on display answers the question left open by a reconnect to another
    // account, and trading is allowed again without a new connection.
    not_chosen_.reset();  // chosen now, as shown
    say(fmt::format("{} is the current account already.", id));
    return true;
  }
  const auto it = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                               [&](const Account& a) { return a.id == id; });
  // Only an explicit paper flag counts as paper: an account that does not tell is handled as live
  // and needs allow_live.
  if (it != state_.accounts.end() && it->paper_money != true && !config_.account.allow_live) {
    say(fmt::format("{} is a live account; set allow_live = true in [account] to use it.", id),
        true);
    return true;
  }
  // A second switch would replace the id being waited for, and the outcome of the first could no
  // longer be matched.
  if (switching_to_) {
    say(fmt::format("Switching to account {} already; wait for it.", *switching_to_), true);
    return true;
  }
  if (!connected_ || !live_.handle()) {
    say("Not connected; the account was not switched.", true);
    return true;
  }
  say(fmt::format("Switching to account {}...", id));
  // The rows belong to the old account; the cursors go to the top, and the identities are renewed
  // to match.
  selected_ = {0, 0, 0};
  remember_selection();
  // No order, close or cancel leaves until the switch is over, one way or the other.
  switching_to_ = id;
  LiveSession* live = &live_;
  // There are two ways to switch. With choice_ the connection is made anew for the chosen account,
  // and the end is seen in on_update() when it is restored. Without it the session changes account
  // itself, and the end comes back through on_result().
  if (choice_) {
    choice_->set(id);
    worker_.post([live, id] {
      // The old connection keeps its own account; the new one is made for this one.
      live->choose_account(id);
      live->reconnect_now(fmt::format("switching to account {}", id));
      // Stays silent, because this job only starts the switch; the restored connection reports how
      // it ended.
      return JobResult{};
    });
    return true;
  }
  worker_.post([live, id] {
    auto done = live->switch_account(id);
    JobResult r = done ? JobResult::said(fmt::format("Switched to account {}.", id), false)
                       : JobResult::said(
                             fmt::format("Account not switched: {}", done.error().message()), true);
    // Set for failure as well as success; without it switching_to_ would stay set after a failed
    // switch and block trading.
    r.switched_to = id;
    return r;
  });
  return true;
}

bool App::key_confirm(const Chord& chord) {
  // A key that was on its way before the dialog was on the screen answers nothing.
  if (!dialog_painted_) return false;
  if (is(chord, NamedKey::Enter) && pending_) {
    // Taken out of pending_ before anything else happens, so one Enter sends at most once and a
    // refusal below leaves nothing waiting.
    Pending pending = std::move(*pending_);
    pending_.reset();
    pending.confirmed = true;
    close_overlay();
    const Account* account = current_account();
    // Checked again although run_hotkey() or cancel_selected() did so before asking: the
    // connection or the account may have changed while the dialog was open.
    if (auto why = trading_blocked()) {
      say(fmt::format("{}: {}; nothing was sent.", pending.key, *why), true);
      return true;
    }
    // The answer was given for the account named in the dialog and does not carry over to another
    // one.
    if (!account || account->id != pending.account_id) {
      say(fmt::format("{}: the account is no longer {}; nothing was sent.", pending.key,
                      pending.account_id),
          true);
      return true;
    }
    // cancel_id tells the two uses of the dialog apart: set for a cancel, empty for an order or a
    // close.
    if (pending.cancel_id) {
      send_cancel(std::move(pending));
    } else {
      send(std::move(pending));
    }
    return true;
  }
  if (is(chord, NamedKey::Esc)) {
    // Copied before pending_ is cleared, because the message names the order that was kept.
    const std::optional<std::string> cancel = pending_ ? pending_->cancel_id : std::nullopt;
    pending_.reset();
    close_overlay();
    say(cancel ? fmt::format("Order {} kept; nothing was sent.", *cancel)
               : std::string("Dropped; nothing was sent."));
    return true;
  }
  return false;  // only Enter or Esc answer the question
}

// Callers store what is to be sent in pending_ themselves. Until painted() has run, key_confirm()
// ignores both Enter and Esc.
void App::open_confirm(std::string title, std::string footer, std::vector<std::string> items) {
  open_overlay(Mode::Confirm, Overlay::Kind::Confirm, std::move(title), std::move(footer));
  overlay_.items = std::move(items);
  dialog_painted_ = false;
  flush_input_ = true;
}

// Runs through a row of refusals, each with its own message, before it plans anything: trading
// blocked, no account, a live account not allowed, the selected row gone, no symbol. Then
// plan_action() decides on the order, which is sent at once or put to the user first.
void App::run_hotkey(const Hotkey& hotkey, Clock::time_point arrived) {
  const std::string key_name = chord_name(hotkey.chord);
  if (auto why = trading_blocked()) {
    say(fmt::format("{}: {}; nothing was sent.", key_name, *why), true);
    return;
  }
  const Account* account = current_account();
  if (!account) {
    say("No account is current on the platform; nothing was sent.", true);
    return;
  }
  // An account whose paper flag is not set is treated as live here, too.
  const bool paper = account->paper_money == true;
  if (!paper && !config_.account.allow_live) {
    say(fmt::format("{} is a live account and allow_live is not set; nothing was sent.",
                    account->id),
        true);
    return;
  }
  // Checked before the symbol is read, since selected_symbol() would already give that of the
  // neighbouring row.
  if (auto gone = gone_row()) {
    say(fmt::format("{}: the row selected on the screen ({}) is gone; nothing was sent.", key_name,
                    *gone),
        true);
    return;
  }
  const auto symbol = selected_symbol();
  if (!symbol) {
    say(fmt::format("{}: select a row with a symbol first; nothing was sent.", key_name), true);
    return;
  }
  // The planner gets copies of the current data; quote and instrument stay empty when none is
  // known, and plan_action() decides what that means for the action.
  ActionInput input;
  input.broker = config_.broker.broker_type;
  input.account_id = account->id;
  input.symbol = *symbol;
  if (auto q = quotes_.find(*symbol); q != quotes_.end()) input.quote = q->second;
  if (auto i = instruments_.find(*symbol); i != instruments_.end()) input.instrument = i->second;
  input.positions = state_.positions;
  // Counts closes still under way, so pressing a close key twice does not sell the same shares
  // twice.
  input.closing = closing_quantity(account->id, *symbol);
  auto planned = plan_action(hotkey.binding, input);
  if (auto* refusal = std::get_if<std::string>(&planned)) {
    say(fmt::format("{}: {}", key_name, *refusal), true);
    return;
  }
  Pending pending{std::get<PlannedOrder>(std::move(planned)), account->id, key_name, arrived,
                  std::nullopt, paper};
  // A price taken from a delayed quote may be far from the market: asked even on paper.
  const bool delayed_price =
      input.quote && input.quote->delayed && pending.plan.ticket.limit_price.has_value();
  // Paper orders go out without a question unless a limit price came from a delayed quote. MARKET
  // closes carry no limit price, so a delayed quote does not hold them up.
  if (paper && !delayed_price) {
    send(std::move(pending));
    return;
  }
  std::vector<std::string> items{describe_ticket(pending.plan.ticket)};
  if (!pending.plan.how.empty()) items.push_back("Close " + pending.plan.how);
  if (delayed_price) items.push_back("Priced from a DELAYED quote");
  open_confirm(
      fmt::format("{} account {}: send this order?", paper ? "Paper" : "LIVE", account->id),
      "Enter sends   Esc drops", std::move(items));
  // Moved last, because the dialog's lines above are still made from it.
  pending_ = std::move(pending);
}

// Books a close in closing_ right away, before the job is even queued, so the next key press
// already sees its quantity as taken. The sending itself happens on the worker.
void App::send(Pending pending) {
  const std::string what = describe_ticket(pending.plan.ticket);
  tracked_.insert(pending.plan.ticket.symbol);
  say(fmt::format("Sending {}...", what));
  std::optional<std::uint64_t> close_ref;
  // A plan for a close says in `how` what it closes; one for a limit order leaves it empty.
  if (!pending.plan.how.empty()) {
    Closing c;
    c.ref = ++next_close_ref_;
    c.account_id = pending.account_id;
    c.symbol = pending.plan.ticket.symbol;
    c.side = pending.plan.ticket.side;
    c.quantity = pending.plan.ticket.quantity;
    // The signed quantity held now is the mark from which later fills are measured.
    for (const Position& p : state_.positions) {
      if (p.symbol == c.symbol && p.quantity) c.position_at_send = *p.quantity;
    }
    // Remembers which orders existed before, so settle_closing() can recognise the new one by its
    // not being among them.
    for (const Order& o : orders_) {
      if (auto ref = order_reference(o, config_.broker.broker_type)) c.known.insert(*ref);
    }
    // A close by the position's code is not tied to an order; settle_closing() judges it by the
    // position alone.
    c.by_code = pending.plan.position_code.has_value();
    close_ref = c.ref;
    closing_.push_back(std::move(c));
  }
  LiveSession* live = &live_;
  worker_.post([live, pending = std::move(pending), what, close_ref] {
    JobResult r;
    r.close_ref = close_ref;
    auto handle = live->handle();
    // The account may have changed while this waited its turn: never send it elsewhere.
    if (!handle || live->state().current_account_id() != pending.account_id) {
      r.message = fmt::format("{}: account {} is no longer current or connected; nothing was "
                              "sent.",
                              what, pending.account_id);
      r.error = true;
      return r;
    }
    // Built on the worker from the plan, with the handle current at that moment rather than one
    // from when the key was pressed.
    auto request = prepare(*handle, pending.plan);
    if (!request) {
      r.message = fmt::format("Order not sent: {}", request.error().message());
      r.error = true;
      return r;
    }
    log_line(fmt::format("[tui] {}: request for {} handed to the connection {:.3f} ms after "
                         "the key",
                         pending.key, what, ms_since(pending.arrived)));
    // The approval names the account the user saw, its kind and whether the dialog was answered;
    // paper orders sent without a dialog go out with no confirmation recorded.
    auto reply = send_order(*handle, *request,
                            Approval{pending.account_id, pending.paper, pending.confirmed});
    log_line(fmt::format("[tui] {}: answered {:.3f} ms after the key", pending.key,
                         ms_since(pending.arrived)));
    if (!reply) {
      // Sent in full, no answer: it may have been placed, so it must not read as failed.
      r.message = reply.error().kind() == ErrorKind::OutcomeUnknown
                      ? fmt::format("{}: {}; check the orders before sending again", what,
                                    reply.error().message())
                      : fmt::format("{} failed: {}", what, reply.error().message());
      r.error = true;
      return r;
    }
    r.message = fmt::format("Sent {}: {}", what, reply->empty() ? "(empty reply)" : *reply);
    return r;
  });
}

// Acts on the selected row only while the orders table has the focus, so c in another table cannot
// cancel an order that is not being looked at.
void App::cancel_selected() {
  if (focus_ != Pane::Orders) {
    say("c cancels an order: select it in the orders table (Tab) first.", true);
    return;
  }
  if (auto gone = gone_row()) {
    say(fmt::format("c: the row selected on the screen ({}) is gone; nothing was sent.", *gone),
        true);
    return;
  }
  // Built like the table on the screen, so the row number means the same order here.
  const auto rows = order_rows();
  const int row = selected_[static_cast<std::size_t>(Pane::Orders)];
  if (row < 0 || static_cast<std::size_t>(row) >= rows.size()) {
    say("No order is selected.", true);
    return;
  }
  const Order& order = *rows[static_cast<std::size_t>(row)];
  const auto id = order_reference(order, config_.broker.broker_type);
  if (!id) {
    say("The selected order has no id to cancel it by.", true);
    return;
  }
  if (is_final(order)) {
    say(fmt::format("Order {} is {}; there is nothing to cancel.", *id,
                    order.status.value_or("final")),
        true);
    return;
  }
  const Account* account = current_account();
  if (!connected_ || !account) {
    say("Not connected; nothing was cancelled.", true);
    return;
  }
  if (auto why = trading_blocked()) {
    say(fmt::format("c: {}; nothing was sent.", *why), true);
    return;
  }
  Pending pending{{}, account->id, "c", Clock::now(), *id, account->paper_money == true};
  // A paper cancel goes out at once; on a live account the dialog shows side, quantity, symbol and
  // type, so the user can recognise the order by more than its id.
  if (pending.paper) {
    send_cancel(std::move(pending));
    return;
  }
  const auto quantity = quantity_of(order);
  open_confirm(fmt::format("LIVE account {}: cancel order {}?", account->id, *id),
               "Enter cancels   Esc keeps it",
               {fmt::format("{} {} {} {}", order.side.value_or("?"),
                            quantity ? fmt::format("{}", *quantity) : std::string("?"),
                            order_symbol(order).value_or("?"), order.type.value_or("?"))});
  pending_ = std::move(pending);
}

// Copies the few values the job needs, so the rest of `pending` can go.
void App::send_cancel(Pending pending) {
  const std::string account_id = pending.account_id;
  const std::string order_id = pending.cancel_id.value_or("");
  const Approval approval{account_id, pending.paper, pending.confirmed};
  say(fmt::format("Cancelling {}...", order_id));
  LiveSession* live = &live_;
  worker_.post([live, account_id, order_id, approval] {
    auto handle = live->handle();
    if (!handle) return JobResult::said("Not connected; nothing was cancelled.", true);
    // The account is compared again on the worker, because a switch may have finished while the
    // job waited in the queue.
    if (live->state().current_account_id() != account_id) {
      return JobResult::said(fmt::format("Cancel {}: account {} is no longer current; nothing "
                                         "was sent.",
                                         order_id, account_id),
                             true);
    }
    // The full name is needed: inside the class, send_cancel alone finds the member function, not
    // the one that talks to the broker.
    auto reply = velk::cli::send_cancel(*handle, order_id, approval);
    if (!reply && reply.error().kind() == ErrorKind::OutcomeUnknown) {
      return JobResult::said(fmt::format("Cancel {}: {}; check the orders before sending again",
                                         order_id, reply.error().message()),
                             true);
    }
    if (!reply) {
      return JobResult::said(fmt::format("Cancel {} failed: {}", order_id, reply.error().message()), true);
    }
    return JobResult::said(fmt::format("Cancel {}: {}", order_id, *reply), false);
  });
}

namespace {

// Compares without regard to case, so "Buy" matches "BUY"; an order without a side matches
// nothing. The casts matter because toupper() is undefined for negative char values.
bool same_side(const std::optional<std::string>& side, const std::string& wanted) {
  if (!side || side->size() != wanted.size()) return false;
  return std::equal(side->begin(), side->end(), wanted.begin(), [](char a, char b) {
    return std::toupper(static_cast<unsigned char>(a)) ==
           std::toupper(static_cast<unsigned char>(b));
  });
}

// Zero stands for "no position", so one that has vanished counts as moved by its full size.
double position_of(const std::vector<Position>& positions, const std::string& symbol) {
  for (const Position& p : positions) {
    if (p.symbol == symbol && p.quantity) return *p.quantity;
  }
  return 0.0;
}

}  // namespace

// Adds up what closes of this account and symbol still hold. Closing 10 of 10 with 4 filled: once
// the position shows 6 it has moved by 4, the close holds 6, and 6 - 6 leaves nothing to close.
// While the position still shows 10 the full 10 are held, again leaving nothing.
double App::closing_quantity(const std::string& account_id, const std::string& symbol) const {
  const BrokerType broker = config_.broker.broker_type;
  double held = 0;
  for (const Closing& c : closing_) {
    if (c.account_id != account_id || c.symbol != symbol) continue;
    double part = c.quantity;
    // What filled already shows in the position once it moved by as much.
    const auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) {
      return c.order && order_reference(o, broker) == c.order;
    });
    if (it != orders_.end()) {
      const double filled = filled_of(*it);
      const double moved = std::fabs(position_of(state_.positions, symbol) - c.position_at_send);
      // Subtracted only when the position has moved by at least the fill; earlier, the same shares
      // would count as free although they are already sold. The 1e-9 absorbs rounding.
      if (filled > 0 && moved + 1e-9 >= filled) part -= filled;
    }
    held += std::max(part, 0.0);
  }
  return held;
}

// Pairs each close with its order and drops it once the position reflects the outcome; until then
// its quantity stays reserved. `positions_changed` says that positions were just read anew.
void App::settle_closing(bool positions_changed) {
  const Account* account = current_account();
  if (!account) return;
  const BrokerType broker = config_.broker.broker_type;
  // Orders already paired with a close are set aside, so two closes of the same symbol and side
  // cannot both take the same order.
  std::set<std::string> claimed;
  for (const Closing& c : closing_) {
    if (c.order) claimed.insert(*c.order);
  }
  const auto done = [&](Closing& c) {
    // Another account's are looked at again when it is shown.
    if (c.account_id != account->id) return false;
    const double moved = std::fabs(position_of(state_.positions, c.symbol) - c.position_at_send);
    // Without an order to follow, any change in the position after a fresh reading ends the wait.
    if (c.by_code) return positions_changed && moved > 0;
    if (!c.order) {
      // Looks for the order this close produced: not there when it was sent, not taken by another
      // close, and of the same account, symbol and side. The first match is kept for good.
      for (const Order& o : orders_) {
        const auto ref = order_reference(o, broker);
        if (!ref || c.known.count(*ref) || claimed.count(*ref)) continue;
        if (o.account && *o.account != c.account_id) continue;
        if (order_symbol(o) != c.symbol || !same_side(o.side, c.side)) continue;
        c.order = ref;
        claimed.insert(*ref);
        break;
      }
      // The order has not shown up yet, so the quantity stays reserved.
      if (!c.order) return false;
    }
    const auto it = std::find_if(orders_.begin(), orders_.end(), [&](const Order& o) {
      return order_reference(o, broker) == c.order;
    });
    if (it == orders_.end() || !is_final(*it)) return false;
    const double filled = filled_of(*it);
    // Done once the position shows the fill: moved by as much, or read again after it.
    if (filled <= 0 || moved + 1e-9 >= filled) return true;
    // The fill may not show as such a move, for example when another trade offset it. A position
    // reading after the one in which the order was first seen final therefore settles it, whatever
    // it shows.
    if (positions_changed && c.final_seen) return true;
    // The first look at a final order only sets this mark, even with fresh positions, because that
    // reading may be older than the fill.
    c.final_seen = true;
    return false;
  };
  // done() may write to an entry, pairing it or marking it final, so the open ones are moved over
  // after the test and keep those changes.
  std::vector<Closing> open;
  for (Closing& c : closing_) {
    if (!done(c)) open.push_back(std::move(c));
  }
  closing_ = std::move(open);
}

void App::drop_selected() {
  if (focus_ != Pane::Watchlist) {
    say("Delete drops a watchlist symbol: select it in the watchlist (Tab) first.", true);
    return;
  }
  const auto symbol = selected_symbol();
  if (!symbol) return;
  const auto it = std::find(added_.begin(), added_.end(), *symbol);
  const auto symbols_before = watch_symbols();
  if (it != added_.end()) added_.erase(it);
  // The watchlist is derived, so removing the manual entry shortens it only when no position or
  // working order also brings the symbol. An unchanged length means that the symbol is still there
  // for one of those reasons.
  if (watch_symbols().size() == symbols_before.size()) {
    say(fmt::format("{} stays: the account has a position or a working order in it.", *symbol),
        true);
    if (it != added_.end()) added_.insert(it, *symbol);
    return;
  }
  // Moves nowhere, but pulls the cursor back when the last row was dropped and takes the row now
  // under it as the selected one.
  move_selection(0);
  say(fmt::format("{} dropped from the watchlist.", *symbol));
}

// Copies everything the screen needs, so drawing does not depend on pointers into lists that the
// next update replaces.
ScreenModel App::model(std::string clock) const {
  ScreenModel m;
  m.broker = config_.broker.broker_type;
  if (const Account* a = current_account()) m.account = *a;
  m.connection = connection_;
  m.connected = connected_;
  m.clock = std::move(clock);
  // The age is left unset until the first data has arrived.
  if (last_data_) {
    m.data_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() -
                                                                          *last_data_)
                        .count();
  }
  m.stale_since = stale_since_;
  m.metrics = state_.metrics;
  m.positions = state_.positions;
  // Uses the same row lists as the key handling, so the row highlighted on the screen is the one a
  // key acts on.
  for (const Order* o : order_rows()) m.orders.push_back(*o);
  for (const std::string& s : watch_symbols()) {
    WatchRow row{s, std::nullopt};
    // A symbol without a quote keeps its row, with the quote empty.
    if (auto q = quotes_.find(s); q != quotes_.end()) row.quote = q->second;
    m.watchlist.push_back(std::move(row));
  }
  m.focus = focus_;
  m.selected = selected_;
  m.message = message_;
  m.message_is_error = message_error_;
  std::string hints = "q quit  ? help  Tab table  Up/Down select  / search  a account  "
                      "c cancel  Del drop";
  for (const Hotkey& h : hotkeys_) {
    const HotkeyBinding& b = h.binding;
    const std::string what = b.action == "limit_buy"    ? fmt::format("buy {}", *b.quantity)
                             : b.action == "limit_sell" ? fmt::format("sell {}", *b.quantity)
                             : b.action == "close_half" ? std::string("close half")
                                                        : std::string("close");
    hints += fmt::format("  {} {}", chord_name(h.chord), what);
  }
  m.hints = std::move(hints);
  m.overlay = overlay_;
  return m;
}

}  // namespace velk::cli::tui
