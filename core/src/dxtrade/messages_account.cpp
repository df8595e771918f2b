// Body decoders for account lists, account switches, metrics, orders, positions and
// instruments. Orders are completed from the platform's other keys after decoding.
#include <velk/types.hpp>

#include "dxtrade/messages_internal.hpp"

namespace velk::dxtrade::detail {

namespace {

// Turns the JSON bodies of account-side pushes into typed messages. Most decoders refuse a
// repeated key first and then convert all or nothing; a failure is logged and becomes nullopt.
// Lists pass through read_list, which checks the memory budget before decoding an element. The
// envelope's account id arrives beside the body and goes into the metrics, orders and positions
// messages. read_account itself insists only on the id key; its other fields may be absent or
// null, but a wrong type in one fails the account.
Result<DxTradeAccount> read_account(const Json& value) {
  if (!value.is_object()) return Error::json("expected an account object, found " + describe(value));
  auto id = value.find("id");
  if (id == value.end()) return Error::json("missing field 'id'");
  DxTradeAccount account;
  account.id = *id;
  FieldReader reader(value, FieldReader::Null::Absent);
  account.accountCode = reader.text("accountCode");
  account.paperMoney = reader.boolean("paperMoney");
  account.cashType = reader.text("cashType");
  account.tradeAssetTypes = reader.text_list("tradeAssetTypes");
  account.currency = reader.text("currency");
  if (!reader.ok()) return Error::json(reader.error());
  return account;
}

Result<msg::Accounts> read_accounts_body(const Json& body, const RecordBudget& budget) {
  if (!body.is_object()) return Error::json("expected an object, found " + describe(body));
  msg::Accounts out;
  // An absent or null currentAccount leaves out.current unset and is not an error; a value that is
  // present has to decode.
  if (auto current = body.find("currentAccount"); current != body.end() && !current->is_null()) {
    auto account = read_account(*current);
    if (!account) return Error::json("key 'currentAccount': " + account.error().detail());
    out.current = std::move(*account);
  }
  // Only absence is tolerated here: a null list reaches read_list and fails there as not being an
  // array. Errors gain a prefix at each level, as in "key 'availableAccounts': element 2: missing
  // field 'id'".
  if (auto available = body.find("availableAccounts"); available != body.end()) {
    auto accounts = read_list<DxTradeAccount>(*available, budget, read_account);
    if (!accounts) return Error::json("key 'availableAccounts': " + accounts.error().detail());
    out.available = std::move(*accounts);
  }
  return out;
}

// Applies `decode` to every element; elements must be objects.
template <class T, class Decode>
Result<std::vector<T>> read_records(const Body& body, Decode decode) {
  return read_list<T>(body.json, body.budget, [&](const Json& element) -> Result<T> {
    // Checked here so that the decode functions passed in are only ever called with objects.
    if (!element.is_object()) return Error::json("expected an object, found " + describe(element));
    return decode(element);
  });
}

// Fills fields the platform left out from the ones it sent; never overwrites a sent value.
void complete_order(Order& order, const std::string& account_id) {
  // An empty envelope id is not copied, so the order's account stays unset instead of holding an
  // empty text.
  if (!order.account && !account_id.empty()) order.account = account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() &&
      !order.instruments->empty()) {
    // Objects are key-ordered, so this is the bytewise smallest key, not the first sent.
    order.instrument = order.instruments->items().begin().key();
  }
  // The sign decides: -100 gives SELL and 100 gives BUY, as does 0. Without a quantity the side
  // stays unset.
  if (!order.side && order.quantity) order.side = *order.quantity < 0 ? "SELL" : "BUY";
  if (!order.tif) order.tif = order.timeInForce;
  if (!order.issueTime && order.createdTime) order.issueTime = epoch_ms_to_iso(*order.createdTime);
  if (!order.transactionTime) {
    // The last fill takes precedence over the last modification; with neither, transactionTime
    // stays unset.
    if (order.lastFillTime) {
      order.transactionTime = epoch_ms_to_iso(*order.lastFillTime);
    } else if (order.modifiedTime) {
      order.transactionTime = epoch_ms_to_iso(*order.modifiedTime);
    }
  }
}

// A key given twice anywhere in the body fails it before any other reading.
template <class T>
Result<T> check_duplicates(const Body& body) {
  if (body.duplicate_key) return Error::json(duplicate_key_error(*body.duplicate_key));
  // The empty T only marks success. Callers overwrite it with the real reading while the result
  // holds, so a repeated key and a decoding error end in the same failure branch.
  return T{};
}

}  // namespace

std::optional<DxTradeMessage> decode_accounts(const Body& body) {
  auto accounts = check_duplicates<msg::Accounts>(body);
  if (accounts) accounts = read_accounts_body(body.json, body.budget);
  if (!accounts) {
    ws_line("[ws] Failed to parse ACCOUNTS body: {}", accounts.error().detail());
    return std::nullopt;
  }
  return std::move(*accounts);
}

// Cannot fail, unlike the other decoders: a body that is no object, or whose accountId is missing
// or not a string, gives a message with an empty id, which receivers must expect.
DxTradeMessage decode_account_switched(const Json& body) {
  std::string account_id;
  if (body.is_object()) {
    if (auto it = body.find("accountId"); it != body.end() && it->is_string()) {
      account_id = it->get<std::string>();
    }
  }
  // Logged before the move below, after which the content of account_id can no longer be relied
  // on.
  ws_line("[ws] ACCOUNT_SWITCHED to {}", account_id);
  return msg::AccountSwitched{std::move(account_id)};
}

std::optional<DxTradeMessage> decode_metrics(const Body& body, const std::string& account_id) {
  const Json& json = body.json;
  std::string error;
  // Tested first, so a repeated key is a logged failure even in a body that has no allMetrics.
  if (body.duplicate_key) {
    error = duplicate_key_error(*body.duplicate_key);
  } else if (!json.is_object()) {
    error = "expected an object, found " + describe(json);
  } else {
    auto all = json.find("allMetrics");
    // No metrics is not a failure: the message stays unhandled without a failure line.
    if (all == json.end() || all->is_null()) return std::nullopt;
    if (!all->is_object()) {
      error = "key 'allMetrics': expected an object, found " + describe(*all);
    } else if (auto metrics = account_metrics_from_json(*all); metrics) {
      return msg::Metrics{std::move(*metrics), account_id};
    } else {
      error = "key 'allMetrics': " + metrics.error().detail();
    }
  }
  ws_line("[ws] Failed to parse ACCOUNT_METRICS body: {}", error);
  return std::nullopt;
}

std::optional<DxTradeMessage> decode_orders(const Body& body, const std::string& account_id) {
  if (debug_enabled()) ws_line("[ws] ORDERS raw body: {}", compact_json(body.json));
  // Every order without an account gets its own copy of the envelope's.
  Body view = body;
  // Only the budget is really copied into view, since the JSON and the duplicate key are
  // references. check_record_budget now counts sizeof(Order) plus this amount for each order,
  // including those that name their own account, so the charge covers the worst case.
  view.budget.heap_per_record = text_cost(account_id.size());
  auto orders = check_duplicates<std::vector<Order>>(view);
  if (orders) orders = read_records<Order>(view, order_from_json);
  if (!orders) {
    ws_line("[ws] Failed to parse ORDERS body: {}", orders.error().detail());
    return std::nullopt;
  }
  // Runs only once the whole list has decoded, so a filled-in value cannot hide a malformed order.
  for (Order& order : *orders) complete_order(order, account_id);
  return msg::Orders{account_id, std::move(*orders)};
}

std::optional<DxTradeMessage> decode_positions(const Body& body, const std::string& account_id) {
  if (debug_enabled()) ws_line("[ws] POSITIONS raw body: {}", compact_json(body.json));
  auto positions = check_duplicates<std::vector<Position>>(body);
  if (positions) positions = read_records<Position>(body, position_from_json);
  if (!positions) {
    ws_line("[ws] Failed to parse POSITIONS body: {}", positions.error().detail());
    return std::nullopt;
  }
  // The account id is set on the message alone; the positions are passed on as decoded.
  return msg::Positions{account_id, std::move(*positions)};
}

std::optional<DxTradeMessage> decode_instruments(const Body& body) {
  auto instruments = check_duplicates<std::vector<Instrument>>(body);
  if (instruments) instruments = read_records<Instrument>(body, instrument_from_json);
  if (!instruments) {
    ws_line("[ws] Failed to parse INSTRUMENTS body: {}", instruments.error().detail());
    return std::nullopt;
  }
  return msg::Instruments{std::move(*instruments)};
}

}  // namespace velk::dxtrade::detail
