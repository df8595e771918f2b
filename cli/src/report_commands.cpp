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

json::Doc complete_json(const SnapshotParts& parts) {
  return {{"accounts", parts.accounts},
          {"metrics", parts.metrics},
          {"positions", parts.positions},
          {"orders", parts.orders}};
}

std::string text_or(const std::optional<std::string>& value, const char* fallback = "?") {
  return value ? *value : fallback;
}

double leg_or(const Order& order, std::optional<double> own,
              std::optional<double> OrderLeg::*field) {
  if (own) return *own;
  if (order.legs && !order.legs->empty() && ((*order.legs)[0].*field))
    return *((*order.legs)[0].*field);
  return 0.0;
}

// The wide listing: what the fixed report shows plus the id to cancel by, the time in
// force and the filled and remaining quantities.
void print_orders_long(const AppState& state, BrokerType broker, std::ostream& out) {
  if (state.orders.empty()) {
    out << "No pending orders.\n";
    return;
  }
  out << fmt::format("{:<14} {:<10} {:>5} {:>8} {:>4} {:>10} {:>10} {:>10} {:>10} {:>10}\n", "ID",
                     "Symbol", "Side", "Type", "TIF", "Qty", "Filled", "Remaining", "Price",
                     "Status");
  out << std::string(108, '-') << '\n';
  for (const Order& order : state.orders) {
    const std::optional<std::string> tif = order.timeInForce ? order.timeInForce : order.tif;
    out << fmt::format(
        "{:<14} {:<10} {:>5} {:>8} {:>4} {:>10.2f} {:>10.2f} {:>10.2f} {:>10.2f} {:>10}\n",
        text_or(order_reference(order, broker)), text_or(order.instrument), text_or(order.side),
        text_or(order.type), text_or(tif), leg_or(order, order.quantity, &OrderLeg::quantity),
        leg_or(order, order.filledQuantity, &OrderLeg::filledQuantity),
        leg_or(order, order.remainingQuantity, &OrderLeg::remainingQuantity),
        leg_or(order, order.limitPrice, &OrderLeg::price), text_or(order.status));
  }
}

class ReportCommand : public Command {
 public:
  explicit ReportCommand(std::string name) : name_(std::move(name)) {}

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
    const BrokerSession& session = *ctx.session;
    const AppState& state = session.state;
    if (ctx.global.json) {
      json::print(ctx.out, document(ctx, session));
      return kExitOk;
    }
    if (name_ == "status") print_status(state, ctx.out);
    if (name_ == "positions") print_positions(state, ctx.out);
    if (name_ == "orders" && long_)
      print_orders_long(state, ctx.config.broker.broker_type, ctx.out);
    if (name_ == "orders" && !long_) print_orders(state, ctx.out);
    if (name_ == "accounts") print_accounts(state, ctx.out);
    return kExitOk;
  }

 private:
  json::Doc document(const RunContext& ctx, const BrokerSession& session) const {
    const AppState& state = session.state;
    json::Doc doc = json::document(name_);
    doc["broker"] = ctx.config.broker.broker_type == BrokerType::Ibkr ? "ibkr" : "dxtrade";
    const auto current = state.current_account_id();
    doc["account_id"] = current ? json::Doc(*current) : json::Doc(nullptr);
    if (name_ == "status") {
      doc["account"] =
          state.current_account ? json::account_json(*state.current_account) : json::Doc(nullptr);
      doc["metrics"] = state.metrics ? json::metrics_json(*state.metrics) : json::Doc(nullptr);
      doc["counts"] = {{"positions", state.positions.size()}, {"orders", state.orders.size()}};
    } else if (name_ == "positions") {
      json::Doc list = json::Doc::array();
      for (const Position& p : state.positions) list.push_back(json::position_json(p));
      doc["positions"] = std::move(list);
    } else if (name_ == "orders") {
      json::Doc list = json::Doc::array();
      for (const Order& o : state.orders) {
        json::Doc entry = json::Doc::object();
        const auto id = order_reference(o, ctx.config.broker.broker_type);
        entry["id"] = id ? json::Doc(*id) : json::Doc(nullptr);
        entry.update(json::order_json(o));
        list.push_back(std::move(entry));
      }
      doc["orders"] = std::move(list);
    } else {
      json::Doc list = json::Doc::array();
      for (const Account& a : state.accounts) {
        json::Doc entry = json::account_json(a);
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

class ProbeCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    return app.add_subcommand("probe-history",
                              "Probe trade journal and trade history endpoints (dumps raw JSON)");
  }
  int run(RunContext& ctx) override { return run_probe(*ctx.session, ctx.out, ctx.err); }
};

}  // namespace

std::unique_ptr<Command> make_report_command(std::string name) {
  return std::make_unique<ReportCommand>(std::move(name));
}

std::unique_ptr<Command> make_probe_command() { return std::make_unique<ProbeCommand>(); }

}  // namespace velk::cli
