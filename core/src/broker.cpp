#include <velk/broker.hpp>

#include <fmt/format.h>

namespace velk {

namespace {
Error short_locate_unsupported() { return Error::http("Short locate not supported"); }
}  // namespace

Result<void> BrokerHandle::subscribe_quotes(const std::vector<std::string>&) { return {}; }
Result<std::vector<Position>> BrokerHandle::get_positions() { return std::vector<Position>{}; }
Result<std::vector<Order>> BrokerHandle::get_orders() { return std::vector<Order>{}; }
Result<void> BrokerHandle::request_order_history(std::int64_t, std::int64_t) { return {}; }
Result<void> BrokerHandle::request_short_locate(std::string_view, std::int64_t) {
  return short_locate_unsupported();
}
Result<void> BrokerHandle::accept_short_locate(std::string_view) {
  return short_locate_unsupported();
}
Result<void> BrokerHandle::decline_short_locate(std::string_view) {
  return short_locate_unsupported();
}
void BrokerHandle::disconnect() {}
void BrokerHandle::account_confirmed(std::string_view) {}

Result<PreparedRequest> BrokerHandle::prepare_order(const OrderTicket&) {
  return Error::config(fmt::format("Preparing orders is not supported by {}", broker_name()));
}
Result<PreparedRequest> BrokerHandle::prepare_close(std::string_view, std::string_view) {
  return Error::config(fmt::format("Preparing closes is not supported by {}", broker_name()));
}
Result<std::string> BrokerHandle::send_prepared(const PreparedRequest&) {
  return Error::config(
      fmt::format("Sending prepared requests is not supported by {}", broker_name()));
}

}  // namespace velk
