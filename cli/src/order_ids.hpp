// The id a user names an order by: what `orders --long` and the JSON output show and what
// `cancel` takes. DXtrade cancels by the order chain id, IBKR by the order id.
#pragma once

#include <velk/config.hpp>
#include <velk/state.hpp>
#include <velk/types.hpp>

#include <optional>
#include <string>

namespace velk::cli {

inline std::optional<std::string> order_reference(const Order& order, BrokerType broker) {
  if (broker == BrokerType::DxTrade && order.orderChainId) return order.orderChainId;
  return order.orderId;
}

// Whether `order` belongs to the account `account_id`: TWS lists the open orders of every
// account of the login. An order that names no account is kept.
inline bool of_account(const Order& order, const std::optional<std::string>& account_id) {
  return !order.account || !account_id || *order.account == *account_id;
}

// `state` with only the orders of its current account: what a report under that account's
// name shows.
inline AppState with_account_orders(const AppState& state) {
  AppState shown = state;
  const std::optional<std::string> account = state.current_account_id();
  std::erase_if(shown.orders, [&](const Order& o) { return !of_account(o, account); });
  return shown;
}

}  // namespace velk::cli
