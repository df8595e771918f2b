#include <velk/ibkr.hpp>

namespace velk::ibkr {
Result<BrokerSession> connect(const Config&) {
  return Error::config("the IBKR connector is not available in this build");
}
}  // namespace velk::ibkr
