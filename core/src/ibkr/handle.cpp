// IbkrHandle: request/response operations on a connected TWS client, and disconnect.
#include "ibkr/session.hpp"
#include "ibkr/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

namespace velk::ibkr {

namespace {

// The TWS order for a ticket: only BUY buys; MARKET and LIMIT (with its price) are the types
// TWS gets; any time in force but GTC and IOC is a day order.
Result<tws::Order> order_for_ticket(const OrderTicket& ticket, std::string_view account) {
  tws::Order order;
  order.action = ticket.side == "BUY" ? "BUY" : "SELL";
  order.total_quantity = ticket.quantity;
  if (ticket.order_type == "MARKET") {
    // A limit price on a MARKET ticket is not copied to the order.
    order.order_type = "MKT";
  } else if (ticket.order_type == "LIMIT") {
    // prepare_order runs this same check, so a LIMIT ticket without a price fails while it is
    // being prepared, before an order id is taken.
    if (!ticket.limit_price) return Error::config("Limit price required for LIMIT orders");
    order.order_type = "LMT";
    order.lmt_price = ticket.limit_price;
  } else {
    return Error::config(fmt::format("Unsupported order type: {}", ticket.order_type));
  }
  const std::string& tif = ticket.time_in_force;
  order.tif = tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY";
  order.account = std::string(account);
  return order;
}

// TWS's "Order Canceled - reason:" notice.
constexpr int kOrderCancelledNotice = 202;

// TWS's word that a cancel took: the order's status, or its "Order Canceled" notice.
bool cancel_confirmed(const tws::OrderUpdate& update) {
  // PendingCancel is enough: the wait ends once TWS has accepted the cancel, not when the order is
  // finally gone. A status such as "Submitted" gives false, and first_word goes on reading.
  if (const auto* status = std::get_if<tws::OrderStatus>(&update)) {
    return status->status == "PendingCancel" || status->status == "Cancelled" ||
           status->status == "ApiCancelled";
  }
  // A notice with another code confirms nothing, so it is skipped like an unrelated status.
  const auto* notice = std::get_if<tws::Notice>(&update);
  return notice != nullptr && notice->code == kOrderCancelledNotice;
}

// What TWS said first about an order or a cancel within `wait`: the answer `answers_it`
// accepts, TWS's refusal (an error carrying its code), or nothing (silence, or the
// connection ended), which leaves the outcome unknown.
struct FirstWord {
  // Three outcomes are possible: taken alone, refusal alone, or neither. Callers test both and
  // treat neither as an unknown outcome, never as a failure.
  bool taken = false;
  std::optional<std::string> refusal;
};

// The deadline is fixed once, so skipped updates cannot stretch the wait. With a wait of 5000 ms,
// an update that `answers_it` turns down after 2000 ms leaves 3000 ms for the next read.
template <class Accepts>
FirstWord first_word(tws::Subscription<tws::OrderUpdate>& answers, std::chrono::milliseconds wait,
                     Accepts answers_it) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one whole millisecond left also ends the wait.
    if (left.count() <= 0) return {};
    auto read = answers.next_for(left);
    if (read.status == tws::ReadStatus::kItem) {
      if (answers_it(*read.item)) return {true, std::nullopt};
      continue;
    }
    // Only an error with a non-zero code counts as a refusal by TWS. An error with code 0 falls
    // through to the empty answer, as a timeout does, because it doesn't tell what became of the
    // order.
    if (read.status == tws::ReadStatus::kError && read.error.code != 0) {
      return {false, read.error.message};
    }
    return {};
  }
}

// The contract and order fields that place_order sets, by their TWS API names.
std::vector<std::pair<std::string, std::string>> order_fields(const tws::Contract& contract,
                                                              const tws::Order& order) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"symbol", contract.symbol},     {"secType", contract.sec_type},
      {"exchange", contract.exchange}, {"currency", contract.currency},
      {"action", order.action},        {"totalQuantity", fmt::format("{}", order.total_quantity)},
      {"orderType", order.order_type},
  };
  // Added only when a price is set, so a market order lists no lmtPrice; for a limit order it
  // stands between orderType and tif.
  if (order.lmt_price) fields.emplace_back("lmtPrice", fmt::format("{}", *order.lmt_price));
  fields.emplace_back("tif", order.tif);
  fields.emplace_back("account", order.account);
  return fields;
}

}  // namespace

IbkrHandle::IbkrHandle(std::shared_ptr<std::atomic<bool>> shutdown,
                       std::shared_ptr<tws::Client> client, std::string account_id,
                       std::chrono::milliseconds answer_wait)
    : shutdown_(std::move(shutdown)),
      answer_wait_(answer_wait),
      client_(std::move(client)),
      account_id_(std::move(account_id)) {}

// The lock covers only the copying of the pointer. The caller's copy keeps the client alive for
// the whole request, even if disconnect() empties the member meanwhile; the client is destroyed
// when the last copy goes.
Result<std::shared_ptr<tws::Client>> IbkrHandle::client() const {
  std::lock_guard lock(client_mu_);
  if (!client_) return Error::config("IBKR client disconnected");
  return client_;
}

std::string IbkrHandle::account_id() const {
  std::shared_lock lock(account_mu_);
  return account_id_;
}

// Knows only the ids that send_prepared recorded on this handle; any other order gives nullopt. An
// entry is made before sending, so its presence does not prove that TWS took the order.
std::optional<std::string> IbkrHandle::placed_symbol(std::int32_t order_id) const {
  std::lock_guard lock(placed_mu_);
  auto it = placed_.find(order_id);
  if (it == placed_.end()) return std::nullopt;
  return it->second;
}

// Sends nothing and needs no connection. The fields describe the order, while send_prepared works
// from the ticket and account stored beside them, so a change to the fields alone would not alter
// what is sent.
Result<PreparedRequest> IbkrHandle::prepare_order(const OrderTicket& ticket) {
  const std::string account = account_id();
  auto order = order_for_ticket(ticket, account);
  if (!order) return std::move(order).error();
  PreparedRequest request;
  request.kind = PreparedRequest::Kind::Order;
  request.account_id = account;
  request.fields = order_fields(tws::stock_contract(ticket.symbol), *order);
  request.ticket = ticket;
  return request;
}

Result<PreparedRequest> IbkrHandle::prepare_close(std::string_view position_code,
                                                  std::string_view symbol) {
  // close_position fails for every input here, so its error, which names the call to use instead,
  // is what the caller gets.
  auto refused = close_position(position_code, symbol);
  if (!refused) return std::move(refused).error();
  return Error::config("close_position sends nothing on IBKR");
}

// Guards sending and cancelling: a request made for one account must not go out on a connection
// for another. An empty id is refused too, rather than taken to mean the current account.
Result<void> IbkrHandle::check_account(std::string_view account_id) const {
  const std::string current = this->account_id();
  if (!account_id.empty() && account_id == current) return {};
  return Error::config(fmt::format(
      "the request is for account {} but this connection is for account {}; nothing was sent",
      account_id.empty() ? "(none)" : account_id, current));
}

Result<std::string> IbkrHandle::send_prepared(const PreparedRequest& request) {
  if (request.kind != PreparedRequest::Kind::Order) {
    return Error::config("Only orders can be sent to IBKR");
  }
  if (auto mine = check_account(request.account_id); !mine) return std::move(mine).error();
  // Rebuilt from the ticket by the same function as the prepared fields, for the account
  // the request was prepared for.
  auto order = order_for_ticket(request.ticket, request.account_id);
  // Kind, account, ticket and connection are all checked before an id is drawn, so a failure up to
  // this point leaves nothing sent and no entry in placed_.
  if (!order) return std::move(order).error();
  auto c = client();
  if (!c) return std::move(c).error();
  const std::int32_t id = (*c)->next_order_id();
  {
    // Recorded before the order goes out, so placed_symbol can already name the symbol when the
    // first news of this id arrives. The inner scope releases the lock before the call to TWS.
    std::lock_guard lock(placed_mu_);
    placed_[id] = request.ticket.symbol;
  }
  auto answers = (*c)->place_order(id, tws::stock_contract(request.ticket.symbol), *order);
  if (!answers) {
    return Error::config(fmt::format("Failed to place order: {}", answers.error().message));
  }
  // A warning (399 and the like) says nothing about whether TWS took the order.
  const auto word = first_word(*answers, answer_wait_, [](const tws::OrderUpdate& update) {
    return !std::holds_alternative<tws::Notice>(update);
  });
  if (word.taken) return fmt::format("Order {} submitted", id);
  // A refusal is a definite no from TWS and becomes an ordinary error. Silence must stay separate
  // below, since the order may be working and sending it again could double it.
  if (word.refusal) return Error::config(fmt::format("Order {} rejected: {}", id, *word.refusal));
  // The front ends add what to do about it.
  return Error::outcome_unknown(
      fmt::format("the order was sent but no answer came (TWS said nothing of order {})", id));
}

Result<std::string> IbkrHandle::place_order(std::string_view symbol, std::string_view side,
                                            double quantity, std::string_view order_type,
                                            std::optional<double> limit_price,
                                            std::string_view time_in_force,
                                            std::optional<std::string>,
                                            std::optional<std::string>) {
  // Goes through the same two steps as a caller who prepares first and sends later, so both paths
  // share the same checks. The two unnamed parameters are not used; the ticket gets nullopt in
  // their places.
  auto request =
      prepare_order({std::string(symbol), std::string(side), quantity, std::string(order_type),
                     limit_price, std::string(time_in_force), std::nullopt, std::nullopt});
  if (!request) return std::move(request).error();
  return send_prepared(*request);
}

Result<std::string> IbkrHandle::cancel_order(std::string_view account_id,
                                             std::string_view order_id) {
  const auto id = parse_order_id(order_id);
  if (!id) return Error::config(fmt::format("Invalid order ID: {}", order_id));
  auto c = client();
  if (!c) return std::move(c).error();
  // Checked before the cancel is sent, so an id meant for another account never reaches TWS
  // through this connection.
  if (auto mine = check_account(account_id); !mine) return std::move(mine).error();
  auto answers = (*c)->cancel_order(*id);
  if (!answers) {
    return Error::config(fmt::format("Failed to cancel order: {}", answers.error().message));
  }
  // The order's record, or a status from before the cancel took, is not the answer yet.
  const auto word = first_word(*answers, answer_wait_, cancel_confirmed);
  // "Cancelled" here means that TWS confirmed the cancel, which includes a status of
  // PendingCancel.
  if (word.taken) return fmt::format("Order {} cancelled", *id);
  if (word.refusal) {
    return Error::config(fmt::format("Cancel of order {} refused: {}", *id, *word.refusal));
  }
  return Error::outcome_unknown(
      fmt::format("the cancel was sent but no answer came (TWS said nothing of order {})", *id));
}

// Always fails and sends nothing. prepare_close relies on this error for its own answer.
Result<std::string> IbkrHandle::close_position(std::string_view, std::string_view symbol) {
  return Error::config(fmt::format("Use close_symbol_position for {} instead", symbol));
}

Result<std::vector<SymbolSuggest>> IbkrHandle::search_symbol(std::string_view query) {
  auto c = client();
  if (!c) return std::move(c).error();
  auto found = (*c)->matching_symbols(query);
  if (!found) return Error::config(fmt::format("Symbol search failed: {}", found.error().message));
  std::vector<SymbolSuggest> out;
  out.reserve(found->size());
  // No match gives an empty list, not an error.
  for (const auto& d : *found) out.push_back(symbol_from_ibkr(d));
  return out;
}

// Takes the whole batch or none of it. After close() it returns false, and the requests end with
// the parameter that holds them.
bool QuoteInbox::put(std::vector<QuoteRequest> requests) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (auto& r : requests) {
    // The symbol is copied before the request is moved away on the next line. This second list
    // outlives take(), which is how has() still knows a symbol whose request was already picked
    // up.
    symbols_.push_back(r.symbol);
    waiting_.push_back(std::move(r));
  }
  return true;
}

std::vector<QuoteRequest> QuoteInbox::take() {
  std::vector<QuoteRequest> out;
  std::lock_guard lock(mu_);
  // The swap empties waiting_ in one step, so a request is handed out only once. symbols_ stays as
  // it is.
  out.swap(waiting_);
  return out;
}

bool QuoteInbox::has(const std::string& symbol) const {
  std::lock_guard lock(mu_);
  return std::find(symbols_.begin(), symbols_.end(), symbol) != symbols_.end();
}

// Called for a symbol that is no longer streamed; until then has() stays true and subscribe_quotes
// skips it. Afterwards the symbol can be requested again.
void QuoteInbox::forget(const std::string& symbol) {
  std::lock_guard lock(mu_);
  std::erase(symbols_, symbol);
}

std::vector<QuoteRequest> QuoteInbox::close() {
  std::vector<QuoteRequest> out;
  std::lock_guard lock(mu_);
  // Set under the same lock that put() takes, so a batch is either returned from here or refused
  // there; none can be left behind in the inbox. Nothing in these methods opens the inbox again.
  closed_ = true;
  symbols_.clear();
  out.swap(waiting_);
  return out;
}

// Opens all streams first and hands them over in one batch at the end. If the third symbol fails,
// the two streams already opened are dropped with `started` and the inbox is unchanged.
Result<void> IbkrHandle::subscribe_quotes(const std::vector<std::string>& symbols) {
  auto c = client();
  if (!c) return std::move(c).error();
  std::vector<QuoteRequest> started;
  for (const auto& symbol : symbols) {
    // The inbox knows symbols from earlier calls, but those of this call reach it only at the end,
    // so `started` is searched as well: the list {"A", "A"} opens one stream.
    if (quotes_->has(symbol) ||
        std::any_of(started.begin(), started.end(),
                    [&](const QuoteRequest& r) { return r.symbol == symbol; })) {
      continue;
    }
    auto details = (*c)->contract_details(tws::stock_contract(symbol));
    if (!details) {
      return Error::config(
          fmt::format("Quote subscription failed for {}: {}", symbol, details.error().message));
    }
    // TWS can answer without an error and still list nothing, so front() below needs this check.
    if (details->empty()) return Error::config(fmt::format("No contract found for {}", symbol));
    // The first match is used, as in get_instrument_info, so the quotes and the instrument data
    // come from the same choice.
    tws::Contract contract = details->front().contract;
    auto stream = (*c)->market_data(contract);
    if (!stream) {
      return Error::config(
          fmt::format("Quote subscription failed for {}: {}", symbol, stream.error().message));
    }
    started.push_back({symbol, std::move(contract), std::move(*stream)});
  }
  // Fails when disconnect() closed the inbox while the streams were being opened. If every symbol
  // was skipped, the batch is empty and the call still succeeds on an open inbox.
  if (!quotes_->put(std::move(started))) return Error::config("IBKR client disconnected");
  return {};
}

Result<Instrument> IbkrHandle::get_instrument_info(std::string_view symbol) {
  auto c = client();
  if (!c) return std::move(c).error();
  auto details = (*c)->contract_details(tws::stock_contract(std::string(symbol)));
  if (!details) {
    return Error::config(fmt::format("Contract details failed: {}", details.error().message));
  }
  if (details->empty()) return Error::config(fmt::format("No contract found for {}", symbol));
  return instrument_from_ibkr(details->front());
}

// TWS takes the account with each order, but the connection's subscriptions (P&L, summary,
// positions) belong to the account it was made for: another account takes a new connection.
Result<void> IbkrHandle::switch_account(std::string_view account_id) {
  // Asking for the account already in use succeeds without touching the connection; any other id
  // is an error and account_id_ keeps its value.
  const std::string current = this->account_id();
  if (account_id == current) return {};
  return Error::config(
      fmt::format("this connection is for account {}; account {} takes a new "
                  "connection",
                  current, account_id));
}

Result<std::vector<Position>> IbkrHandle::get_positions() {
  auto c = client();
  if (!c) return std::move(c).error();
  // `**c` goes through the Result and then the shared pointer. The local copy in `c` keeps the
  // client alive until the fetch returns.
  auto positions = fetch_positions(**c, account_id());
  if (!positions) {
    return Error::config(fmt::format("Failed to fetch positions: {}", positions.error().message));
  }
  return std::move(*positions);
}

Result<std::vector<Order>> IbkrHandle::get_orders() {
  auto c = client();
  if (!c) return std::move(c).error();
  // No account is passed, unlike in get_positions, so the result is not narrowed to account_id()
  // here.
  auto orders = fetch_open_orders(**c);
  if (!orders) {
    return Error::config(fmt::format("Failed to fetch open orders: {}", orders.error().message));
  }
  return std::move(*orders);
}

std::string IbkrHandle::broker_name() const { return "ibkr"; }

void IbkrHandle::disconnect() {
  debug::write_line("[ibkr] disconnect: setting shutdown flag");
  // Set before the connection goes, so a thread whose read is ended by the closing socket can
  // already see that the shutdown was intended.
  shutdown_->store(true);
  // Requests no quote thread took over are cancelled while the connection is still there.
  { [[maybe_unused]] auto dropped = quotes_->close(); }
  std::shared_ptr<tws::Client> taken;
  {
    // The pointer is moved out under the lock and released after it. Destroying the client may
    // take time, and client() callers meanwhile get the "disconnected" error instead of waiting on
    // the mutex.
    std::lock_guard lock(client_mu_);
    taken = std::move(client_);
    client_.reset();
  }
  // A second call ends here, so disconnect() can be repeated without harm.
  if (!taken) {
    debug::write_line("[ibkr] disconnect: client already gone");
    return;
  }
  // Closing the socket (when this was the last reference) ends the subscriptions' reads.
  taken.reset();
  debug::write_line("[ibkr] disconnect: client dropped, subscriptions will unblock");
}

}  // namespace velk::ibkr
