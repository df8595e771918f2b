// The snapshot loaders: one request-scoped subscription each, read to its end marker. A
// snapshot that does not reach its end marker is an error, never a shorter or empty result:
// the state takes each list as the account's complete one.
#include "ibkr/session.hpp"
#include "ibkr/types.hpp"

#include <fmt/format.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

namespace velk::ibkr {

namespace {

// Why a snapshot read stopped before its end marker.
template <class T>
tws::Error unfinished(const tws::Read<T>& read, const tws::Client& client, std::string_view what) {
  if (read.status == tws::ReadStatus::kError) return read.error;
  if (read.status == tws::ReadStatus::kTimeout) {
    return {fmt::format("TWS did not finish the {} within {} ms", what,
                        client.options().snapshot_timeout.count())};
  }
  return {fmt::format("the {} ended before its end marker", what)};
}

}  // namespace

tws::Result<std::optional<AccountMetrics>> fetch_account_summary(tws::Client& client,
                                                                 std::string_view account) {
  auto sub = client.account_summary("All", summary_tags());
  if (!sub) return sub.error();
  std::map<std::string, double> tags;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status != tws::ReadStatus::kItem) return unfinished(read, client, "account summary");
    if (const auto* row = std::get_if<tws::AccountSummaryRow>(&*read.item)) {
      if (row->account != account) continue;
      // Several ledger currencies send the same tag; the last one received stands.
      if (auto value = parse_decimal(row->value)) tags[row->tag] = *value;
      continue;
    }
    sub->cancel();  // the end marker: stop TWS sending updates
    return metrics_from_summary(tags);
  }
}

tws::Result<std::vector<Position>> fetch_positions(tws::Client& client, std::string_view account) {
  auto sub = client.positions();
  if (!sub) return sub.error();
  std::vector<Position> out;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status != tws::ReadStatus::kItem) return unfinished(read, client, "positions");
    const auto* row = std::get_if<tws::PositionRow>(&*read.item);
    if (row == nullptr) break;  // end marker
    if (row->account == account && row->position != 0) out.push_back(position_from_ibkr(*row));
  }
  sub->cancel();
  return out;
}

tws::Result<std::vector<Order>> fetch_open_orders(tws::Client& client) {
  auto sub = client.all_open_orders();
  if (!sub) return sub.error();
  // TWS sends each order's status after its record, so both are matched once all are in.
  std::map<std::int32_t, tws::OrderStatus> statuses;
  std::vector<tws::OpenOrder> opens;
  for (;;) {
    auto read = sub->next_for(client.options().snapshot_timeout);
    if (read.status == tws::ReadStatus::kEnd) break;  // TWS's end-of-open-orders
    if (read.status != tws::ReadStatus::kItem) return unfinished(read, client, "open orders");
    if (auto* status = std::get_if<tws::OrderStatus>(&*read.item)) {
      statuses[status->order_id] = std::move(*status);
    } else if (auto* open = std::get_if<tws::OpenOrder>(&*read.item)) {
      opens.push_back(std::move(*open));
    }
  }
  std::vector<Order> out;
  out.reserve(opens.size());
  for (const tws::OpenOrder& open : opens) {
    auto it = statuses.find(open.order_id);
    out.push_back(order_from_ibkr(open, it == statuses.end() ? nullptr : &it->second));
  }
  return out;
}

}  // namespace velk::ibkr
