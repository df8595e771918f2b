// Every subcommand velk-cli offers, in the order the help lists them.
#pragma once

#include "command.hpp"

#include <memory>
#include <vector>

namespace velk::cli {

std::vector<std::unique_ptr<Command>> all_commands();

// The four reports and the history probe.
std::unique_ptr<Command> make_report_command(std::string name);
std::unique_ptr<Command> make_probe_command();
// Checks the setup step by step.
std::unique_ptr<Command> make_doctor_command();

// Trading: buy and sell (side "BUY" or "SELL"), close and cancel.
std::unique_ptr<Command> make_order_command(std::string side);
std::unique_ptr<Command> make_close_command();
std::unique_ptr<Command> make_cancel_command();

// Look-ups and short locates: search, info, quote, locate.
std::unique_ptr<Command> make_search_command();
std::unique_ptr<Command> make_info_command();
std::unique_ptr<Command> make_quote_command();
std::unique_ptr<Command> make_locate_command();

// The live view: the snapshot, then every change; reconnects after a loss.
std::unique_ptr<Command> make_watch_command();
// The full-screen front end on the same live session, with hotkey trading.
std::unique_ptr<Command> make_tui_command();

}  // namespace velk::cli
