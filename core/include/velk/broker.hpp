// The broker interface: what a connector returns (BrokerSession), the request/response
// operations (BrokerHandle), the push stream (BrokerStreamer) and its events (BrokerEvent).
#pragma once

#include <velk/channel.hpp>
#include <velk/events.hpp>
#include <velk/result.hpp>
#include <velk/state.hpp>
#include <velk/types.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace velk {

// One order as a caller means it, in the texts the broker operations take ("BUY"/"SELL",
// "MARKET"/"LIMIT", a time in force). The operations pass these texts on unchanged, so a
// front end normalises them first.
struct OrderTicket {
  std::string symbol;
  std::string side;
  double quantity = 0;
  std::string order_type;
  std::optional<double> limit_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;

  bool operator==(const OrderTicket&) const = default;
};

// A request built but not sent, so a caller can show it (or only show it) and then send
// exactly that, once. HTTP brokers fill method, url and body; IBKR fills fields (the contract
// and the TWS order by their API names, in the order they go out).
struct PreparedRequest {
  enum class Kind { Order, Close };
  Kind kind = Kind::Order;
  std::string account_id;  // the account it goes to
  std::string method;
  std::string url;
  std::string body;
  std::vector<std::pair<std::string, std::string>> fields;
  OrderTicket ticket;  // for Kind::Order, what it was built from
};

// Request/response operations. Shared between the consumer and the broker's background
// threads, so every implementation must allow concurrent calls.
class BrokerHandle {
 public:
  virtual ~BrokerHandle() = default;

  virtual Result<std::string> place_order(std::string_view symbol, std::string_view side,
                                          double quantity, std::string_view order_type,
                                          std::optional<double> limit_price,
                                          std::string_view time_in_force,
                                          std::optional<std::string> position_effect,
                                          std::optional<std::string> instrument_id) = 0;
  virtual Result<std::string> cancel_order(std::string_view account_id,
                                           std::string_view order_id) = 0;
  virtual Result<std::string> close_position(std::string_view position_code,
                                             std::string_view symbol) = 0;
  virtual Result<std::vector<SymbolSuggest>> search_symbol(std::string_view query) = 0;
  virtual Result<Instrument> get_instrument_info(std::string_view symbol) = 0;
  // Asks the platform for `account_id`. Success means it took the request; where the
  // platform confirms switches on its push channel, the handle sends nothing for any account
  // until account_confirmed names that one.
  virtual Result<void> switch_account(std::string_view account_id) = 0;
  // The push channel's account list names `account_id` as current after switch_account
  // asked for it. The default does nothing.
  virtual void account_confirmed(std::string_view account_id);
  virtual Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  virtual Result<std::vector<Position>> get_positions();
  virtual Result<std::vector<Order>> get_orders();
  virtual std::string broker_name() const = 0;
  virtual Result<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms);
  virtual Result<void> request_short_locate(std::string_view symbol, std::int64_t quantity);
  virtual Result<void> accept_short_locate(std::string_view locate_id);
  virtual Result<void> decline_short_locate(std::string_view locate_id);
  virtual void disconnect();

  // The request place_order would send for `ticket`, built without sending anything; fails
  // as place_order would on values the broker cannot take. The default fails.
  virtual Result<PreparedRequest> prepare_order(const OrderTicket& ticket);
  // The request close_position would send; the default fails.
  virtual Result<PreparedRequest> prepare_close(std::string_view position_code,
                                                std::string_view symbol);
  // Sends a prepared request once, as place_order or close_position would send it (no
  // retry); the broker's confirmation. The default fails.
  virtual Result<std::string> send_prepared(const PreparedRequest& request);
};

struct StreamStart {
  Receiver<BrokerEvent> events;
  // Ends soon after the receiver is dropped or the handle disconnected; the caller joins it
  // before the process exits (a thread still running then races the library teardown).
  std::thread thread;
};

// Turns the broker's pushes into events on a channel. Started at most once.
class BrokerStreamer {
 public:
  virtual ~BrokerStreamer() = default;
  // Consumes the streamer's resources; a second call fails.
  virtual Result<StreamStart> start() = 0;
};

// Which parts of the first snapshot actually arrived while connecting. An empty list that
// never came is not an empty account.
struct SnapshotParts {
  bool accounts = false;
  bool metrics = false;
  bool positions = false;
  bool orders = false;

  bool operator==(const SnapshotParts&) const = default;
};

struct BrokerSession {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  SnapshotParts received;
};

}  // namespace velk
