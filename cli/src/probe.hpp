// The probe-history subcommand.
#pragma once

#include <ostream>

#include <velk/broker.hpp>

namespace velk::cli {

// Runs the order-history probe on a fresh session; returns the exit status.
int run_probe(BrokerSession& session, std::ostream& out, std::ostream& err);

}  // namespace velk::cli
