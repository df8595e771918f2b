// The IBKR session's shared pieces: the snapshot loaders, the handle behind BrokerHandle and
// the streamer with its three threads.
//
// Thread rule: IbkrHandle may be used from any thread. Its client slot is a mutex held only
// to copy or take the client reference; the account code is the one the connection was made
// for and never changes (orders and cancels for another are refused); the stop flag is a
// plain atomic. Nothing holds a lock while
// talking to TWS.
#pragma once

#include <velk/broker.hpp>
#include <velk/channel.hpp>
#include <velk/ibkr.hpp>
#include <velk/tws/client.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velk::ibkr {

// The snapshot loaders. Each fails with the client's error when the request cannot be sent
// or the snapshot stops before its end marker (connection lost, TWS error, snapshot_timeout),
// so a failure never reads as an empty account. They write nothing.

// Balances and margins of `account`; absent when no usable row arrives.
tws::Result<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                                 std::string_view account);

// Non-flat positions of `account` in arrival order.
tws::Result<std::vector<Position>> fetch_positions(tws::Client& client, std::string_view account);

// Open orders of every account in arrival order.
tws::Result<std::vector<Order>> fetch_open_orders(tws::Client& client);

// One symbol's market-data request.
struct QuoteRequest {
  std::string symbol;
  tws::Contract contract;
  tws::Subscription<tws::MarketDataItem> stream;
  bool retried_delayed = false;  // already re-requested on the delayed feed
  bool delayed = false;          // TWS said it serves this request from a delayed feed
};

// Hands market-data requests from subscribe_quotes (any thread) to the streamer's quote
// thread, which owns them from then on. Knows the symbols with a request, so a symbol is
// requested once. The lock only moves requests in or out; dropping a request cancels it.
class QuoteInbox {
 public:
  // False (and nothing kept) once closed.
  bool put(std::vector<QuoteRequest> requests);
  std::vector<QuoteRequest> take();
  bool has(const std::string& symbol) const;
  // The symbol's request has ended; a later subscribe_quotes may ask again.
  void forget(const std::string& symbol);
  // Refuses later puts and hands back what was waiting, to be dropped (cancelled).
  std::vector<QuoteRequest> close();

 private:
  mutable std::mutex mu_;
  std::vector<QuoteRequest> waiting_;
  std::vector<std::string> symbols_;
  bool closed_ = false;
};

class IbkrHandle final : public BrokerHandle {
 public:
  // `answer_wait` bounds the wait for TWS's first word about an order or a cancel.
  IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown, std::shared_ptr<tws::Client> client,
             std::string account_id, std::chrono::milliseconds answer_wait);

  // A new reference to the client; "IBKR client disconnected" once disconnect ran.
  Result<std::shared_ptr<tws::Client>> client() const;
  // A copy of the current account code.
  std::string account_id() const;
  // The symbol of an order this handle placed, so a refusal that TWS sends before any order
  // record can still name it.
  std::optional<std::string> placed_symbol(std::int32_t order_id) const;
  // A fill of the account was seen: the polling thread reads the positions at once.
  void positions_moved() const { positions_due_.store(true); }
  bool positions_due() const { return positions_due_.load(); }
  bool take_positions_due() const { return positions_due_.exchange(false); }

  Result<std::string> place_order(std::string_view symbol, std::string_view side, double quantity,
                                  std::string_view order_type, std::optional<double> limit_price,
                                  std::string_view time_in_force,
                                  std::optional<std::string> position_effect,
                                  std::optional<std::string> instrument_id) override;
  // Succeeds only once TWS confirms the cancel (PendingCancel, Cancelled, ApiCancelled or its
  // 202 notice); TWS's refusal (e.g. 10147, 10148) is the error with its code and text, and
  // no word within the answer wait leaves the outcome unknown (ErrorKind::OutcomeUnknown).
  Result<std::string> cancel_order(std::string_view account_id, std::string_view order_id) override;
  Result<std::string> close_position(std::string_view position_code,
                                     std::string_view symbol) override;
  Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) override;
  // Resolves each symbol's contract and starts its market-data request; the quotes arrive
  // as PriceUpdate events once the streamer runs. Symbols already requested are skipped.
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  const std::shared_ptr<QuoteInbox>& quote_inbox() const { return quotes_; }
  Result<Instrument> get_instrument_info(std::string_view symbol) override;
  Result<void> switch_account(std::string_view account_id) override;
  Result<std::vector<Position>> get_positions() override;
  Result<std::vector<Order>> get_orders() override;
  std::string broker_name() const override;
  // The TWS order's fields for a ticket; send_prepared places it with a fresh order id.
  Result<PreparedRequest> prepare_order(const OrderTicket& ticket) override;
  Result<PreparedRequest> prepare_close(std::string_view position_code,
                                        std::string_view symbol) override;
  // Places the order with a fresh order id and waits for TWS's first word about it: an order
  // record or status is "Order N submitted"; an error notice for the id (informational codes
  // aside) is its rejection, with TWS's code and text; the connection lost or no word within
  // the answer wait leaves the outcome unknown (ErrorKind::OutcomeUnknown).
  Result<std::string> send_prepared(const PreparedRequest& request) override;
  // Sets the stop flag and drops the client; the connection closes once no running
  // operation holds it any more. Never fails; safe to call twice.
  void disconnect() override;

 private:
  // Succeeds when `account_id` is this connection's account; otherwise the refusal.
  Result<void> check_account(std::string_view account_id) const;

  std::shared_ptr<std::atomic<bool>> shutdown_;
  std::chrono::milliseconds answer_wait_;
  mutable std::mutex placed_mu_;
  std::map<std::int32_t, std::string> placed_;  // guarded by placed_mu_
  std::shared_ptr<QuoteInbox> quotes_ = std::make_shared<QuoteInbox>();
  mutable std::atomic<bool> positions_due_{false};
  mutable std::mutex client_mu_;
  std::shared_ptr<tws::Client> client_;  // guarded by client_mu_
  mutable std::shared_mutex account_mu_;
  std::string account_id_;  // guarded by account_mu_
};

struct StreamTimings {
  std::chrono::milliseconds poll_tick{1000};
  int ticks_per_poll = 10;
  std::chrono::milliseconds order_idle_pause{100};
  std::chrono::milliseconds quote_idle_pause{50};
};

class IbkrStreamer final : public BrokerStreamer {
 public:
  IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates,
               tws::Subscription<tws::Pnl> pnl_updates, std::shared_ptr<IbkrHandle> handle,
               std::shared_ptr<std::atomic<bool>> shutdown, StreamTimings timings);

  // Starts the position polling thread, which starts the order stream, P&L and quote threads
  // and joins them before it ends. Returns the receiving end and the polling thread: joining
  // it joins them all. A second call fails.
  Result<StreamStart> start() override;

 private:
  std::optional<tws::Subscription<tws::OrderUpdate>> order_updates_;
  std::optional<tws::Subscription<tws::Pnl>> pnl_updates_;
  std::shared_ptr<IbkrHandle> handle_;
  std::shared_ptr<std::atomic<bool>> shutdown_;
  StreamTimings timings_;
};

// The order stream thread's body: polls `updates` without blocking, sending one single-order
// Orders event per order change, tagged with the handle's current account; TWS's refusal of
// an order it knows (or the handle placed) is that order REJECTED. Returns once the
// stop flag is set, the receiver is gone (or a send fails) or the subscription ends with the
// connection.
void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                          Sender<BrokerEvent>& events, const std::atomic<bool>& shutdown,
                          std::chrono::milliseconds idle_pause);

// The quote thread's body: takes the requests subscribe_quotes starts, folds their ticks into
// one pending quote per symbol and sends each changed quote as a PriceUpdate once everything
// queued is read. A request TWS refuses for want of a live-data subscription is asked again
// once on the delayed feed. Returns, dropping (cancelling) every request, once the stop flag
// is set, the receiver is gone or the connection is closed or lost.
void stream_quotes(QuoteInbox& inbox, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                   const std::atomic<bool>& shutdown, std::chrono::milliseconds idle_pause);

}  // namespace velk::ibkr
