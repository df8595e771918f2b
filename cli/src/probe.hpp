// The probe-history subcommand.
#pragma once

#include <velk/broker.hpp>

#include <ostream>

namespace velk::cli {

// Runs the order-history probe on a fresh session; returns the exit status.
int run_probe(BrokerSession& session, std::ostream& out, std::ostream& err);

}  // namespace velk::cli
