// BrokerEvent: what a broker push turns into. Each background thread of a streamer sends
// these over the channel; AppState::apply gives them their meaning.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <velk/types.hpp>

namespace velk {

namespace event {
struct Accounts {
  std::vector<Account> accounts;
  std::optional<Account> current;
  bool operator==(const Accounts&) const = default;
};
struct AccountSwitched {
  std::string account_id;
  bool operator==(const AccountSwitched&) const = default;
};
struct AccountMetrics {
  velk::AccountMetrics metrics;
  std::string account_id;
  bool operator==(const AccountMetrics&) const = default;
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
struct PriceUpdate {
  PriceQuote quote;
  bool operator==(const PriceUpdate&) const = default;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
  bool operator==(const ShortLocateDestinations&) const = default;
};
struct ShortLocateUpdate {
  ShortLocateRequest request;
  bool operator==(const ShortLocateUpdate&) const = default;
};
struct Tick {
  bool operator==(const Tick&) const = default;
};
}  // namespace event

// The alternative's index is the event's ordinal (0..9), which the history probe prints.
using BrokerEvent =
    std::variant<event::Accounts, event::AccountSwitched, event::AccountMetrics, event::Orders,
                 event::Positions, event::Instruments, event::PriceUpdate,
                 event::ShortLocateDestinations, event::ShortLocateUpdate, event::Tick>;

inline std::size_t event_ordinal(const BrokerEvent& e) { return e.index(); }

}  // namespace velk
