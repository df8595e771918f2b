/*
 * Creates one object for each subcommand of the run. The driver keeps plain pointers to the chosen
 * one, so the returned vector must outlive parsing and running.
 */
#include "commands.hpp"

namespace velk::cli {

std::vector<std::unique_ptr<Command>> all_commands() {
  std::vector<std::unique_ptr<Command>> commands;
  // The reports share one factory and are told apart by this name alone.
  for (const char* report : {"status", "positions", "orders", "accounts"}) {
    commands.push_back(make_report_command(report));
  }
  commands.push_back(make_probe_command());
  commands.push_back(make_order_command("BUY"));
  commands.push_back(make_order_command("SELL"));
  commands.push_back(make_cancel_command());
  commands.push_back(make_close_command());
  commands.push_back(make_doctor_command());
  commands.push_back(make_search_command());
  commands.push_back(make_info_command());
  commands.push_back(make_quote_command());
  commands.push_back(make_locate_command());
  commands.push_back(make_watch_command());
  commands.push_back(make_tui_command());
  return commands;
}

}  // namespace velk::cli
