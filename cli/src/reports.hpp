// The four fixed-layout text reports. Each reads the state once and writes whole lines;
// people and scripts read this output, so the layout is exact.
#pragma once

#include <velk/config.hpp>
#include <velk/state.hpp>

#include <ostream>

namespace velk::cli {

void print_status(const AppState& state, std::ostream& out);
void print_positions(const AppState& state, std::ostream& out);
void print_orders(const AppState& state, std::ostream& out);
void print_accounts(const AppState& state, std::ostream& out);

// `orders --long`: the orders report widened by each order's id (what cancel takes), time in
// force and filled and remaining quantities. A number the broker did not give prints "-".
void print_orders_long(const AppState& state, BrokerType broker, std::ostream& out);

}  // namespace velk::cli
