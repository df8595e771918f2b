#include <velk/broker.hpp>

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

}  // namespace velk
