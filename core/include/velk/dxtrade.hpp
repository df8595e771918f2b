// The DXtrade connector's entry point.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>

namespace velk::dxtrade {

// Logs in, opens the push channel, gathers the first snapshot and selects the account.
Result<BrokerSession> connect(const Config& config);

}  // namespace velk::dxtrade
