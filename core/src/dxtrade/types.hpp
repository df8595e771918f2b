// DXtrade push decoding: the Atmosphere frame grammar, the message envelope, the body
// decoders and the conversion of messages into BrokerEvents. Pure: no I/O, no clock.
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <velk/events.hpp>
#include <velk/types.hpp>

namespace velk::dxtrade {

// The platform's wire form of an account.
struct DxTradeAccount {
  Json id;  // any JSON value; null when sent as null
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  Account into_normalized() &&;
  bool operator==(const DxTradeAccount&) const = default;
};

namespace msg {
struct Accounts {
  std::vector<DxTradeAccount> available;
  std::optional<DxTradeAccount> current;
  bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {
  std::string account_id;
  bool operator==(const AccountSwitched&) const = default;
};
struct Metrics {
  AccountMetrics metrics;
  std::string account_id;
  bool operator==(const Metrics&) const = default;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
  bool operator==(const Orders&) const = default;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
  bool operator==(const Positions&) const = default;
};
struct Instruments {
  std::vector<Instrument> instruments;
  bool operator==(const Instruments&) const = default;
};
struct Quotes {
  std::vector<PriceQuote> quotes;
  bool operator==(const Quotes&) const = default;
};
struct Trades {
  std::vector<PriceQuote> quotes;
  bool operator==(const Trades&) const = default;
};
struct Summaries {
  std::vector<PriceQuote> quotes;
  bool operator==(const Summaries&) const = default;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
  bool operator==(const ShortLocateUpdate&) const = default;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
  bool operator==(const ShortLocateOrders&) const = default;
};
struct Unhandled {
  std::string type;
  Json body;
  bool operator==(const Unhandled&) const = default;
};
}  // namespace msg

using DxTradeMessage =
    std::variant<msg::Accounts, msg::AccountSwitched, msg::Metrics, msg::Orders, msg::Positions,
                 msg::Instruments, msg::Quotes, msg::Trades, msg::Summaries,
                 msg::ShortLocateDestinations, msg::ShortLocateUpdate, msg::ShortLocateOrders,
                 msg::Unhandled>;

struct WsEnvelope {
  std::string type;
  Json accountId;  // null when absent
  Json body;       // null when absent
  // First key found twice in any object inside `body`. The reader keeps the last value, so
  // the duplicate is remembered here and fails the body's decoder.
  std::optional<std::string> body_duplicate_key;
  // Memory the body's records may take, with the events they become and without. The frame
  // decoder sets both to what its budget has left after the piece's DOM, which stays
  // charged until the frame ends.
  std::size_t memory_budget = std::numeric_limits<std::size_t>::max();
  std::size_t record_budget = std::numeric_limits<std::size_t>::max();

  DxTradeMessage into_message() &&;
};

struct ParsedFrame {
  std::optional<std::string> tracking_id;  // 36 characters when present
  std::vector<DxTradeMessage> messages;
};

// Never fails: unreadable pieces, and pieces beyond what the frame's size allows in memory,
// are reported on the debug stream and skipped.
ParsedFrame parse_atmosphere_frame(std::string_view frame);

// Zero or more events, in order; Unhandled gives none (and a debug line).
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// An identifier that may arrive as a number or a text: null -> "", text -> itself,
// number -> JSON text, anything else -> compact JSON.
std::string value_to_string(const Json& value);

// This module's debug switch (VELK_DEBUG, read once).
bool debug_enabled();

}  // namespace velk::dxtrade
