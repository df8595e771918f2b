// The four fixed-layout text reports. Each reads the state once and writes whole lines;
// people and scripts read this output, so the layout is exact.
#pragma once

#include <velk/state.hpp>

#include <ostream>

namespace velk::cli {

void print_status(const AppState& state, std::ostream& out);
void print_positions(const AppState& state, std::ostream& out);
void print_orders(const AppState& state, std::ostream& out);
void print_accounts(const AppState& state, std::ostream& out);

}  // namespace velk::cli
