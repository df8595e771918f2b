// DXtrade push decoding: the Atmosphere frame grammar, the message envelope, the body
// decoders and the conversion of messages into BrokerEvents. Pure: no I/O, no clock.
#pragma once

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
};
struct AccountSwitched {
  std::string account_id;
};
struct Metrics {
  AccountMetrics metrics;
  std::string account_id;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct Quotes {
  std::vector<PriceQuote> quotes;
};
struct Trades {
  std::vector<PriceQuote> quotes;
};
struct Summaries {
  std::vector<PriceQuote> quotes;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
};
struct ShortLocateOrders {
  std::vector<ShortLocateRequest> requests;
};
struct Unhandled {
  std::string type;
  Json body;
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

  DxTradeMessage into_message() &&;
};

struct ParsedFrame {
  std::optional<std::string> tracking_id;  // 36 characters when present
  std::vector<DxTradeMessage> messages;
};

// Never fails: unreadable pieces are reported on the debug stream and skipped.
ParsedFrame parse_atmosphere_frame(std::string_view frame);

// Zero or more events, in order; Unhandled gives none (and a debug line).
std::vector<BrokerEvent> into_broker_events(DxTradeMessage message);

// An identifier that may arrive as a number or a text: null -> "", text -> itself,
// number -> JSON text, anything else -> compact JSON.
std::string value_to_string(const Json& value);

// This module's debug switch (VELK_DEBUG, read once).
bool debug_enabled();

}  // namespace velk::dxtrade
