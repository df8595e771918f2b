#include <velk/dxtrade.hpp>

namespace velk::dxtrade {
Result<BrokerSession> connect(const Config&) {
  return Error::http("the DXtrade connector is not available in this build");
}
}  // namespace velk::dxtrade
