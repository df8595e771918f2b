// The IBKR connector's entry point.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>

namespace velk::ibkr {

// Connects to TWS / IB Gateway, chooses the account and loads the first snapshot.
Result<BrokerSession> connect(const Config& config);

}  // namespace velk::ibkr
