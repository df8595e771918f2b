// The DXtrade connector's entry point.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>

namespace velk::dxtrade {

// Logs in, opens the push channel, gathers the first snapshot and selects the account.
Result<BrokerSession> connect(const Config& config);

// The same for a session that places orders: collecting the first snapshot ends as soon as
// the account list and the parts in `needs` have come, and an account that is already the
// platform's current one is not switched to again. The live-account guard and the checks of
// connect apply unchanged.
Result<BrokerSession> connect_to_trade(const Config& config, const SnapshotParts& needs);

}  // namespace velk::dxtrade
