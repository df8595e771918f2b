// A TWS API client: one socket, one reader thread that decodes every message and routes it
// to the subscription it belongs to (by request id, order id or message kind).
//
// Thread rule: every Client member may be called from any thread. A Subscription is read by
// one thread at a time; its items are queued by the reader thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <velk/tws/messages.hpp>

namespace velk::tws {

// An error of this layer. `code` is TWS's error code when TWS reported it, else 0.
// Message texts carry fixed substrings callers may test: "fill whole buffer" (the peer
// closed during the handshake), "connection reset", "Connection refused", "No connection".
struct Error {
  std::string message;
  int code = 0;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}    // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT
  bool has_value() const { return !error_.has_value(); }
  explicit operator bool() const { return has_value(); }
  const Error& error() const { return *error_; }

 private:
  std::optional<Error> error_;
};

struct ClientOptions {
  // Bound on connect + handshake + the first next-valid-id.
  std::chrono::milliseconds handshake_timeout{30000};
  // Bound on one-shot requests (managed accounts, matching symbols, contract details), and on
  // writing any request: a request TWS does not take within it closes the connection.
  std::chrono::milliseconds request_timeout{30000};
  // What snapshot readers should pass to Subscription::next_for; the client itself does not
  // apply it.
  std::chrono::milliseconds snapshot_timeout{30000};
};

// How far a connect got, for callers that explain a failure step by step.
struct ConnectProgress {
  bool accepted = false;   // the TCP connection was made
  int server_version = 0;  // the handshake completed with this version (0: it did not)
};

enum class ReadStatus {
  kItem,     // `item` holds the next item
  kEmpty,    // try_next: nothing queued right now
  kTimeout,  // next_for: nothing arrived in time
  kEnd,      // the stream finished normally (end marker, or cancelled)
  kError,    // the stream failed; `error` says why (TWS error or lost connection)
};

template <class T>
struct Read {
  ReadStatus status = ReadStatus::kEmpty;
  std::optional<T> item;
  Error error;
};

namespace detail {

// A subscription's queue: filled by the reader thread, drained by one consumer.
template <class T>
class Queue {
 public:
  // With a capacity, a push into a full queue drops the oldest item, so a reader that falls
  // behind a stream that only ever supersedes itself costs a bounded amount of memory.
  explicit Queue(std::size_t capacity = 0) : capacity_(capacity) {}

  void push(T item) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      if (capacity_ != 0 && items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
    }
    cv_.notify_all();
  }
  // Ends the stream after the queued items; an empty message means a normal end.
  void finish(Error error = {}) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      error_ = std::move(error);
    }
    cv_.notify_all();
  }
  Read<T> pop(std::optional<std::chrono::steady_clock::time_point> deadline, bool wait) {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !items_.empty() || finished_; };
    if (wait) {
      if (deadline) {
        if (!cv_.wait_until(lock, *deadline, ready)) return {ReadStatus::kTimeout, {}, {}};
      } else {
        cv_.wait(lock, ready);
      }
    }
    if (!items_.empty()) {
      Read<T> r{ReadStatus::kItem, std::move(items_.front()), {}};
      items_.pop_front();
      return r;
    }
    if (!finished_) return {ReadStatus::kEmpty, {}, {}};
    if (error_.message.empty()) return {ReadStatus::kEnd, {}, {}};
    return {ReadStatus::kError, {}, error_};
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool finished_ = false;
  Error error_;
};

class Core;

}  // namespace detail

// The receiving end of one request's replies. Destroying it cancels the request (sending
// TWS's cancel message where one exists). It holds no reference that keeps the connection
// open: when the Client goes away, reads end with an error.
template <class T>
class Subscription {
 public:
  Subscription(std::shared_ptr<detail::Queue<T>> queue, std::function<void()> on_cancel)
      : queue_(std::move(queue)), on_cancel_(std::move(on_cancel)) {}
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept {
    if (this != &other) {
      cancel();
      queue_ = std::move(other.queue_);
      on_cancel_ = std::move(other.on_cancel_);
    }
    return *this;
  }
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { cancel(); }

  // Blocks until an item, the end or an error.
  Read<T> next() { return queue_->pop(std::nullopt, true); }
  // As next(), giving kTimeout when nothing arrives within `timeout`.
  Read<T> next_for(std::chrono::milliseconds timeout) {
    return queue_->pop(std::chrono::steady_clock::now() + timeout, true);
  }
  // Never blocks: kEmpty when nothing is queued.
  Read<T> try_next() { return queue_->pop(std::nullopt, false); }
  // Stops the request; later reads drain what was queued, then give kEnd. Idempotent.
  void cancel() {
    if (on_cancel_) {
      auto fn = std::move(on_cancel_);
      on_cancel_ = nullptr;
      fn();
    }
    if (queue_) queue_->finish();
  }

 private:
  std::shared_ptr<detail::Queue<T>> queue_;
  std::function<void()> on_cancel_;
};

using AccountSummaryItem = std::variant<AccountSummaryRow, AccountSummaryEnd>;
using PositionItem = std::variant<PositionRow, PositionEnd>;
// What the order-update stream, the open-orders snapshot and one order's stream carry.
using OrderUpdate = std::variant<OrderStatus, OpenOrder, Execution, CommissionReport, Notice>;
// What one market-data request's stream carries: its ticks, and the notices TWS sends for it
// without ending it (e.g. 10167, delayed data shown).
using MarketDataItem =
    std::variant<TickPrice, TickSize, TickString, TickReqParams, MarketDataType, Notice>;
// Unread ticks kept per market-data request; older ones are dropped beyond it.
inline constexpr std::size_t kMarketDataBacklog = 4096;

class Client {
 public:
  // Connects, negotiates a server version in 176..178, starts the API and waits for the
  // first next-valid-id. Fails with the texts described at Error; when TWS refused to start
  // the API (326: client id in use) the error carries its code. `progress`, when given,
  // records how far the connect got.
  static Result<std::shared_ptr<Client>> connect(std::string_view host, int port,
                                                 std::int32_t client_id,
                                                 ClientOptions options = {},
                                                 ConnectProgress* progress = nullptr);
  ~Client();  // closes the socket; open subscriptions end with "No connection"
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  int server_version() const;
  std::string connection_time() const;
  std::int32_t client_id() const;
  const ClientOptions& options() const;
  // False once the connection is lost or closed.
  bool is_connected() const;

  // Asks TWS for the account codes of this login (TWS order, empty items dropped); fails
  // when the list does not come within request_timeout.
  Result<std::vector<std::string>> managed_accounts();

  // Summary rows of `group` for `tags`, then an end marker; updates follow until cancelled.
  Result<Subscription<AccountSummaryItem>> account_summary(std::string_view group,
                                                           std::string_view tags);
  // Position rows of every account, an end marker, then live updates until cancelled.
  Result<Subscription<PositionItem>> positions();
  // Every open order TWS shows this client; ends (kEnd) after TWS's end-of-open-orders.
  Result<Subscription<OrderUpdate>> all_open_orders();
  // Order statuses, open orders, executions, commission reports and notices pushed from now.
  Result<Subscription<OrderUpdate>> order_updates();
  // Account P&L updates until cancelled.
  Result<Subscription<Pnl>> pnl(std::string_view account, std::string_view model_code = {});

  // The next order id, distinct across threads for this connection.
  std::int32_t next_order_id();
  // Sends the order and returns without waiting for TWS. The stream carries that order's
  // open-order records, statuses and informational notices, and fails on TWS's refusal (an
  // error notice for the id, e.g. 200 for an unknown contract). Dropping it leaves the order.
  Result<Subscription<OrderUpdate>> place_order(std::int32_t order_id, const Contract& contract,
                                                const Order& order);
  // Sends the cancel; the stream is as place_order's and fails on TWS's refusal (e.g. 10147,
  // unknown order).
  Result<Subscription<OrderUpdate>> cancel_order(std::int32_t order_id);

  // Streams market data for `contract` until cancelled (cancelling sends CANCEL_MKT_DATA
  // while TWS still serves the request). TWS's refusal ends the stream with its code, e.g.
  // 354 when the account has no subscription for live data.
  Result<Subscription<MarketDataItem>> market_data(const Contract& contract,
                                                   std::string_view generic_ticks = {});
  // Chooses the feed of later market-data requests (kMarketDataLive, kMarketDataDelayed).
  Result<void> request_market_data_type(int type);

  Result<std::vector<ContractDescription>> matching_symbols(std::string_view pattern);
  // Every contract TWS matches, in TWS order; an unknown contract is TWS's error 200.
  Result<std::vector<ContractDetails>> contract_details(const Contract& contract);

 private:
  explicit Client(std::shared_ptr<detail::Core> core);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace velk::tws
