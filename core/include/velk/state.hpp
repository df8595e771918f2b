// AppState: the one picture of the broker account the program shows. It changes only
// through apply(), which folds one event in. No internal locking: one owner at a time.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <velk/events.hpp>
#include <velk/types.hpp>

namespace velk {

class AppState {
 public:
  AppState();

  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string connection_status;
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locate_requests;
  std::optional<Account> current_account;
  std::unordered_map<std::string, PriceQuote> quotes;
  std::unordered_map<std::string, AccountMetrics> metrics_cache;
  std::unordered_map<std::string, std::vector<Position>> pending_positions;
  std::unordered_map<std::string, std::vector<Order>> pending_orders;

  // Folds one event in. Never fails; writes "[state] " lines in debug mode.
  void apply(BrokerEvent event);

  std::optional<std::string> current_account_id() const;
  // True for an empty id, when nothing is current, or when the id is the current one.
  bool is_current_account(std::string_view account_id) const;

  // The state module's debug switch (VELK_DEBUG, read once).
  static bool debug_enabled();

 private:
  struct Folder;

  // Where each key sits in one of the lists above, so apply() replaces and looks up entries
  // without scanning. apply() keeps it current; a list changed elsewhere (found with another
  // length or buffer, or an entry not holding its key) is indexed afresh.
  template <class Key>
  struct ListIndex {
    std::unordered_map<Key, std::size_t> at;
    const void* data = nullptr;
    std::size_t size = 0;
    bool current = false;
  };
  ListIndex<std::optional<std::string>> instrument_by_symbol_;
  ListIndex<std::string> first_instrument_by_id_;
  ListIndex<std::string> locate_by_id_;
};

}  // namespace velk
