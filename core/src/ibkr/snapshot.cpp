// The snapshot loaders: one request-scoped subscription each, read to its end marker. They
// never fail; trouble turns into an empty or absent result.
#include "ibkr/session.hpp"
#include "ibkr/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

#include <map>
#include <string>
#include <variant>

namespace velk::ibkr {

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client, std::string_view account) {
  auto sub = client.account_summary("All", summary_tags());
  if (!sub) return std::nullopt;
  std::map<std::string, double> tags;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status != tws::ReadStatus::kItem) break;
    if (const auto* row = std::get_if<tws::AccountSummaryRow>(&*read.item)) {
      if (row->account != account) continue;
      // Several ledger currencies send the same tag; the last one received stands.
      if (auto value = parse_decimal(row->value)) tags[row->tag] = *value;
      continue;
    }
    sub->cancel();  // the end marker: stop TWS sending updates
    break;
  }
  return metrics_from_summary(tags);
}

std::vector<Position> fetch_positions(tws::Client& client, std::string_view account) {
  auto sub = client.positions();
  if (!sub) {
    debug::write_line(fmt::format("[ibkr] failed to fetch positions: {}", sub.error().message));
    return {};
  }
  std::vector<Position> out;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status != tws::ReadStatus::kItem) break;
    const auto* row = std::get_if<tws::PositionRow>(&*read.item);
    if (row == nullptr) break;  // end marker
    if (row->account == account && row->position != 0) out.push_back(position_from_ibkr(*row));
  }
  sub->cancel();
  return out;
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  auto sub = client.all_open_orders();
  if (!sub) {
    debug::write_line(fmt::format("[ibkr] failed to fetch open orders: {}", sub.error().message));
    return {};
  }
  std::map<std::int32_t, tws::OrderStatus> statuses;
  std::vector<Order> out;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status != tws::ReadStatus::kItem) break;  // end-of-open-orders, error or timeout
    if (const auto* status = std::get_if<tws::OrderStatus>(&*read.item)) {
      statuses[status->order_id] = *status;
    } else if (const auto* open = std::get_if<tws::OpenOrder>(&*read.item)) {
      auto it = statuses.find(open->order_id);
      out.push_back(order_from_ibkr(*open, it == statuses.end() ? nullptr : &it->second));
    }
  }
  return out;
}

}  // namespace velk::ibkr
