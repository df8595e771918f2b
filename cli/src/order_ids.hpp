// The id a user names an order by: what `orders --long` and the JSON output show and what
// `cancel` takes. DXtrade cancels by the order chain id, IBKR by the order id.
#pragma once

#include <velk/config.hpp>
#include <velk/types.hpp>

#include <optional>
#include <string>

namespace velk::cli {

inline std::optional<std::string> order_reference(const Order& order, BrokerType broker) {
  if (broker == BrokerType::DxTrade && order.orderChainId) return order.orderChainId;
  return order.orderId;
}

}  // namespace velk::cli
