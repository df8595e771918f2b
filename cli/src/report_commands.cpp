// The four reports (text as fixed, or --json), orders --long, and the history probe.
#include "commands.hpp"
#include "json_output.hpp"
#include "order_ids.hpp"
#include "probe.hpp"
#include "reports.hpp"

#include <fmt/format.h>

#include <string>

namespace velk::cli {

namespace {

// Copied into each JSON report from session.received, so a reader can judge whether an empty list
// really means that there is nothing.
json::Doc complete_json(const SnapshotParts& parts) {
  return {{"accounts", parts.accounts},
          {"metrics", parts.metrics},
          {"positions", parts.positions},
          {"orders", parts.orders}};
}

// One class serves the four reports: name_ selects the help text, the text printer and the JSON
// fields. It must be one of the four names in kHelp, as another would print no text and get the
// accounts fields in JSON.
class ReportCommand : public Command {
 public:
  explicit ReportCommand(std::string name) : name_(std::move(name)) {}

  // CLI11 keeps a reference to long_ and writes to it while parsing, so this object has to outlive
  // the parse and stay where it is. Only the orders report gets the flag; for the others long_
  // stays false.
  CLI::App* add_to(CLI::App& app) override {
    static const std::pair<const char*, const char*> kHelp[] = {
        {"status", "Connect and show account status"},
        {"positions", "Connect and show open positions"},
        {"orders", "Connect and show pending orders"},
        {"accounts", "Show accounts"},
    };
    std::string help;
    for (const auto& [name, text] : kHelp) {
      if (name_ == name) help = text;
    }
    CLI::App* sub = app.add_subcommand(name_, help);
    if (name_ == "orders") {
      sub->add_flag("-l,--long", long_, "Add each order's id, time in force and filled quantity");
    }
    return sub;
  }

  int run(RunContext& ctx) override {
    // The session is still needed after the filtering below, because document() takes the received
    // parts from it.
    const BrokerSession& session = *ctx.session;
    // The session holds the orders of every account of an IBKR login; a report under one
    // account's name shows that account's.
    const AppState state = with_account_orders(session.state);
    // JSON is settled before the text printers, so --long changes nothing here: the JSON orders
    // carry their id either way.
    if (ctx.global.json) {
      json::print(ctx.out, document(ctx, session, state));
      return kExitOk;
    }
    if (name_ == "status") print_status(state, ctx.out);
    if (name_ == "positions") print_positions(state, ctx.out);
    // The two orders lines exclude each other through long_, so one of the tables is printed, not
    // both.
    if (name_ == "orders" && long_)
      print_orders_long(state, ctx.config.broker.broker_type, ctx.out);
    if (name_ == "orders" && !long_) print_orders(state, ctx.out);
    if (name_ == "accounts") print_accounts(state, ctx.out);
    return kExitOk;
  }

 private:
  // Builds the common head (broker, account_id), then the section name_ asks for, then `complete`.
  // Values that are absent are written as null rather than left out, so the keys of a report stay
  // the same from run to run.
  json::Doc document(const RunContext& ctx, const BrokerSession& session,
                     const AppState& state) const {
    json::Doc doc = json::document(name_);
    doc["broker"] = ctx.config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
    const auto current = state.current_account_id();
    doc["account_id"] = current ? json::Doc(*current) : json::Doc(nullptr);
    if (name_ == "status") {
      doc["account"] =
          state.current_account ? json::account_json(*state.current_account) : json::Doc(nullptr);
      doc["metrics"] = state.metrics ? json::metrics_json(*state.metrics) : json::Doc(nullptr);
      // The counts come from the filtered state, so they agree with what the positions and orders
      // reports list.
      doc["counts"] = {{"positions", state.positions.size()}, {"orders", state.orders.size()}};
    } else if (name_ == "positions") {
      json::Doc list = json::Doc::array();
      for (const Position& p : state.positions) list.push_back(json::position_json(p));
      doc["positions"] = std::move(list);
    } else if (name_ == "orders") {
      json::Doc list = json::Doc::array();
      for (const Order& o : state.orders) {
        json::Doc entry = json::Doc::object();
        // The id takes the broker type because the two brokers' orders are referred to
        // differently; null tells the reader that the order has no reference to cancel it by.
        const auto id = order_reference(o, ctx.config.broker.broker_type);
        entry["id"] = id ? json::Doc(*id) : json::Doc(nullptr);
        // Merges the order's own fields into the entry that already holds the id; update replaces
        // a key that is there already.
        entry.update(json::order_json(o));
        list.push_back(std::move(entry));
      }
      doc["orders"] = std::move(list);
    } else {
      json::Doc list = json::Doc::array();
      for (const Account& a : state.accounts) {
        json::Doc entry = json::account_json(a);
        // False for each account when none is current, since `current` is tested before it is
        // read.
        entry["current"] = current && *current == a.id;
        list.push_back(std::move(entry));
      }
      doc["accounts"] = std::move(list);
    }
    doc["complete"] = complete_json(session.received);
    return doc;
  }

  std::string name_;
  bool long_ = false;
};

// Takes no options; the exit status is the one run_probe returns.
class ProbeCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    return app.add_subcommand("probe-history",
                              "Probe trade journal and trade history endpoints (dumps raw JSON)");
  }
  int run(RunContext& ctx) override { return run_probe(*ctx.session, ctx.out, ctx.err); }
};

}  // namespace

// `name` becomes both the subcommand and the choice of report, so it has to be one that
// ReportCommand knows.
std::unique_ptr<Command> make_report_command(std::string name) {
  return std::make_unique<ReportCommand>(std::move(name));
}

std::unique_ptr<Command> make_probe_command() { return std::make_unique<ProbeCommand>(); }

}  // namespace velk::cli
