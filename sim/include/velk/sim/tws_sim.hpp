// A TWS / IB Gateway stand-in on 127.0.0.1 that speaks the real socket protocol, driven by a
// scenario (accounts, positions, summary rows, open orders, P&L, contracts, faults). Every
// request frame a client sends is recorded as one JSON line, so tests can compare clients.
#pragma once

#include <velk/tws/messages.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sim {

enum class TwsFault {
  kNone,
  kRefuse,             // nothing listens on the port
  kResetHandshake,     // reset the socket right after "API\0"
  kCloseHandshake,     // close cleanly right after "API\0"
  kSilent,             // accept and read, never answer
  kDisconnectMidSnapshot,  // drop the connection after `fault_after_rows` position rows
  kDuplicateClientId,  // answer START_API with error 326 and close
};

struct TwsSummaryRow {
  std::string account;
  std::string tag;
  std::string value;
  std::string currency;
  bool ledger = false;  // sent only when a $LEDGER tag is requested
};

struct TwsWorkingOrder {
  tws::OpenOrder open;
  tws::OrderStatus status;
};

struct TwsPnlRow {
  std::string account;
  std::optional<double> daily;
  std::optional<double> unrealized;
  std::optional<double> realized;
};

struct TwsContract {
  tws::ContractDetails details;
  std::vector<std::string> derivative_sec_types;
  double price = 100;  // fill price of market orders
};

struct TwsScenario {
  int server_version = 178;  // highest version offered; the reply is min(this, client max)
  std::int32_t next_order_id = 1;
  std::vector<std::string> accounts{"DU1234567"};
  std::vector<tws::PositionRow> positions;
  std::vector<TwsSummaryRow> summary;
  std::vector<TwsWorkingOrder> open_orders;
  std::vector<TwsPnlRow> pnl;
  std::vector<TwsContract> contracts;
  bool fill_market_orders = true;
  // Market-data rounds per second for each subscribed contract; a round is the bid, ask and
  // last prices with their sizes and the last trade time. 0 sends the first round only.
  double ticks_per_second = 2;
  // The login has no live-data subscription: market-data requests made before the client
  // asks for the delayed feed are refused with error 354.
  bool no_live_market_data = false;
  TwsFault fault = TwsFault::kNone;
  int fault_after_rows = 1;
  // End markers never sent, so that snapshot never completes: "position_end",
  // "open_order_end", "account_summary_end". "order_answers" and "cancel_answers": orders
  // and cancels are read and neither carried out nor answered (TWS held up by a dialog).
  std::vector<std::string> withhold;
  // Faults of a long run, timed from each connection's API start (0: off), on the first
  // `timed_fault_times` connections (0: every one). A connection is either dropped (socket
  // closed) or falls silent (reads on, answers nothing, stays open); after either, new
  // connections are closed as soon as they are accepted for `refuse_ms`.
  int drop_after_ms = 0;
  int silent_after_ms = 0;
  int refuse_ms = 0;
  int timed_fault_times = 0;

  bool withholds(std::string_view end_marker) const;
};

// Reads a scenario file; on failure returns nothing and sets `error`.
std::optional<TwsScenario> load_tws_scenario(const std::string& path, std::string& error);
std::optional<TwsFault> parse_tws_fault(const std::string& name);

// Runs the simulator on its own threads until stop() or destruction.
class TwsSimulator {
 public:
  // `request_log` names a file that receives one JSON line per request frame (may be empty).
  explicit TwsSimulator(TwsScenario scenario, std::string request_log = {});
  ~TwsSimulator();
  TwsSimulator(const TwsSimulator&) = delete;
  TwsSimulator& operator=(const TwsSimulator&) = delete;

  // Binds 127.0.0.1:`port` (0 picks a free port); false and `error` on failure.
  bool start(int port, std::string& error);
  int port() const;
  void stop();
  // The request log lines recorded so far (also when no file was named).
  std::vector<std::string> request_log() const;
  // Waits until no connection is open, so that everything a client that has gone sent is
  // in the log; false when `bound` passes first.
  bool wait_idle(std::chrono::milliseconds bound) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sim
