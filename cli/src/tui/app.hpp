// What the screen does, apart from the terminal: the account as the live session shows it,
// the watchlist, the selection, the dialogs, and what each key does. Broker calls go to the
// worker; their results and the session's changes come back through on_result and
// on_update. Each handler says whether the screen needs painting again.
#pragma once

#include "trade.hpp"
#include "tui/keys.hpp"
#include "tui/layout.hpp"
#include "tui/worker.hpp"

#include <velk/config.hpp>
#include <velk/live_session.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velk::cli::tui {

// The screen's own "[tui] " lines (results, key timings) go to the debug log when there
// is one: they are on from start-up when [tui] debug_log is set. The modules' debug lines
// stay with VELK_DEBUG, and all of them go where standard error goes.
extern std::atomic<bool> g_log;
void log_line(const std::string& line);

// The local time of day as the header shows it, "14:03:07".
std::string wall_clock();

// The account a fresh connection selects. TWS has no switch of its own (the client picks
// the account when it connects), so on IBKR a switch is a new connection for the chosen
// account; the session's connect reads it here.
class AccountChoice {
 public:
  void set(std::string id) {
    std::lock_guard lock(mu_);
    id_ = std::move(id);
  }
  std::optional<std::string> get() const {
    std::lock_guard lock(mu_);
    return id_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<std::string> id_;
};

class App {
 public:
  using Clock = std::chrono::steady_clock;

  // `choice` is given when switching accounts needs a new connection (IBKR).
  App(LiveSession& live, Worker& worker, const Config& config, std::vector<Hotkey> hotkeys,
      std::shared_ptr<AccountChoice> choice = nullptr);

  // The first snapshot is in the session: takes it and subscribes the quotes it needs.
  void start();

  bool on_key(const Chord& chord, Clock::time_point arrived);
  bool on_update(const LiveUpdate& update);
  bool on_result(const JobResult& result);
  bool quit_requested() const { return quit_; }
  // True once after a dialog opened: the keys still waiting were typed before it was shown,
  // so the caller drops them (the rest of the batch and the terminal's input).
  bool take_input_flush() { return std::exchange(flush_input_, false); }
  // The screen shows model() now: the selected rows are the ones keys act on, and a dialog
  // on the screen may be answered.
  void painted();

  // `clock` is the wall-clock time as the header shows it.
  ScreenModel model(std::string clock) const;

 private:
  enum class Mode { Normal, Help, Search, Pick, Accounts, Confirm };
  struct Pending {
    PlannedOrder plan;
    std::string account_id;
    std::string key;
    Clock::time_point arrived;
    std::optional<std::string> cancel_id;  // a cancel of this order rather than the plan
    bool paper = false;
    bool confirmed = false;  // answered with Enter in the dialog
  };
  // A close sent from here whose order is not final yet (or, closed by the position's code,
  // whose position has not moved yet): what it holds is not closed again.
  struct Closing {
    std::uint64_t ref = 0;
    std::string account_id;
    std::string symbol;
    std::string side;
    double quantity = 0;
    double position_at_send = 0;       // the position's signed quantity then
    std::set<std::string> known;       // the orders there were then
    std::optional<std::string> order;  // the order that turned up for it
    bool by_code = false;
    bool final_seen = false;
  };

  std::vector<const Order*> order_rows() const;
  std::vector<std::string> watch_symbols() const;
  std::optional<std::string> selected_symbol() const;
  const Account* current_account() const;

  void take_state();
  // The session's whole state as it is now: after the first connect and after a restore.
  void take_snapshot();
  void merge_orders(const event::Orders& event);
  void sync_symbols();
  void track_orders(const std::vector<Order>& orders);
  void say(std::string text, bool error = false);
  // Why no order, close or cancel may leave now, or nothing.
  std::optional<std::string> trading_blocked() const;
  // The focused pane's row the screen showed selected, when it is no longer there.
  std::optional<std::string> gone_row() const;
  void open_confirm(std::string title, std::string footer, std::vector<std::string> items);
  void send_cancel(Pending pending);
  double closing_quantity(const std::string& account_id, const std::string& symbol) const;
  // Claims the orders that turned up for closes and drops the closes that are done.
  void settle_closing(bool positions_changed);

  bool key_normal(const Chord& chord, Clock::time_point arrived);
  bool key_search(const Chord& chord);
  // A key on a list being picked from: Esc or q closes it, Up/Down (k/j) move, Enter
  // closes it and sets `chosen`. False for a key the list does not take.
  bool pick_step(const Chord& chord, int count, std::optional<std::size_t>& chosen);
  bool key_pick(const Chord& chord);
  bool key_accounts(const Chord& chord);
  bool key_confirm(const Chord& chord);
  void run_hotkey(const Hotkey& hotkey, Clock::time_point arrived);
  void send(Pending pending);
  void cancel_selected();
  void drop_selected();
  void move_selection(int by);
  // The selection follows its row (by symbol, position or order id) when the lists change, so
  // a hotkey acts on what was chosen, not on whatever slid under the cursor.
  std::vector<std::string> row_keys(Pane pane) const;
  void remember_selection();
  void remember(Pane pane);
  void follow_selection();
  void open_help();
  void open_overlay(Mode mode, Overlay::Kind kind, std::string title, std::string footer);
  void close_overlay();

  LiveSession& live_;
  Worker& worker_;
  Config config_;
  std::vector<Hotkey> hotkeys_;
  std::shared_ptr<AccountChoice> choice_;
  std::optional<std::string> switching_to_;  // switching (or reconnecting) for this account
  // Set when a reconnect could not select the account chosen: why; nothing is traded until
  // an account is picked.
  std::optional<std::string> not_chosen_;

  AppState state_;
  // The orders shown. DXtrade sends the account's whole list each time; TWS sends one order
  // per update, merged here into the list of the last snapshot.
  std::vector<Order> orders_;
  bool connected_ = true;
  std::string connection_ = "Connected";
  std::string stale_since_;
  std::optional<Clock::time_point> last_data_;
  std::map<std::string, PriceQuote> quotes_;
  std::map<std::string, Instrument> instruments_;
  std::set<std::string> looked_up_;
  std::vector<std::string> added_;       // symbols the user added to the watchlist
  std::set<std::string> subscribed_;

  Pane focus_ = Pane::Positions;
  std::array<int, 3> selected_{0, 0, 0};
  // The selected row of each pane by identity, as the user last saw or moved it: a list that
  // changes under it moves the cursor, not this, until the screen shows the change.
  std::array<std::optional<std::string>, 3> selected_key_;
  Mode mode_ = Mode::Normal;
  Overlay overlay_;
  std::vector<SymbolSuggest> suggestions_;
  std::vector<std::string> account_ids_;
  std::optional<Pending> pending_;
  bool dialog_painted_ = false;
  bool flush_input_ = false;
  std::vector<Closing> closing_;
  std::uint64_t next_close_ref_ = 0;

  // Orders of the symbols sent from here: their updates show on the message line.
  std::set<std::string> tracked_;
  std::map<std::string, std::pair<std::optional<std::string>, double>> marks_;

  std::string message_;
  bool message_error_ = false;
  bool quit_ = false;
};

}  // namespace velk::cli::tui
