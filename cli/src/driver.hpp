// The velk-cli session driver: parse the command line, load the configuration, connect the
// configured broker and run one subcommand.
#pragma once

#include "command.hpp"

#include <velk/broker.hpp>
#include <velk/config.hpp>

#include <ostream>

namespace velk::cli {

// Runs the program with the given arguments. Reports go to `out`; help and version texts
// too. Progress lines, usage errors and failures go to `err`. Text written after the
// arguments are parsed is escaped on the way (terminal_text.hpp); --json output is not.
// Returns the exit status: 0 done, 1 configuration or connection failure, 2 usage error.
// Confirmations are asked on `terminal`; without one, nothing that needs a confirmation is
// sent.
int run(int argc, char** argv, std::ostream& out, std::ostream& err, Terminal terminal);
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

// Connects the configured broker as much as `mode` asks for; with ConnectMode::Trade, the
// snapshot parts in `needs` besides the account list. With `exact_account` (or to trade) the
// configured account must be one of the login's, or the connect fails naming them; otherwise
// an IBKR session falls back to the first account.
Result<BrokerSession> connect_session(const Config& config, ConnectMode mode,
                                      SnapshotParts needs = {}, bool exact_account = false);

}  // namespace velk::cli
