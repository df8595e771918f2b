// Body decoders for short locates. The platform speaks two vocabularies for one thing: an
// order-style list (SHORT_LOCATE_ORDER, "state" names, defaults for absent keys, null
// refused) and single updates under four type names ("status" names, null means absent).
// Both end in ShortLocateRequest.
#include "dxtrade/messages_internal.hpp"

namespace velk::dxtrade::detail {

namespace {

// Decodes locate destinations, order lists and single updates. For orders and updates the fields
// are read in full and checked once, and only then is a ShortLocateRequest built, so a malformed
// field never yields a partly filled request. Each vocabulary has its own exact, case-sensitive
// status mapping, and both fall back to Pending. The public decoders log a failure and return
// nullopt. The order mapping below has no state that leads to Declined; that status comes only
// from updates.
ShortLocateStatus status_from_order_state(std::string_view state) {
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED") {
    return ShortLocateStatus::Accepted;
  }
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;  // PRICE_INQUIRED and anything unknown
}

// REJECTED_BY_USER is the user's refusal and maps to Declined, while plain REJECTED maps to
// Failed. An absent status and an unknown word both give Pending.
ShortLocateStatus status_from_update(const std::optional<std::string>& status) {
  if (!status) return ShortLocateStatus::Pending;
  const std::string_view s = *status;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;
}

Result<ShortLocateRequest> read_locate_order(const Json& element) {
  if (!element.is_object()) return Error::json("expected an object, found " + describe(element));
  FieldReader reader(element, FieldReader::Null::Rejected);
  // The one key an order must have. Reads cast to void below are not kept, yet they matter: a
  // wrong type in accountId or fillPrice still fails the element.
  const auto order_id = reader.required_integer("orderId");
  (void)reader.text("accountId");
  (void)reader.text("accountCode");
  const std::int64_t created = reader.integer("createdTime").value_or(0);
  const auto state = reader.text("state");
  auto symbol = reader.text("symbol");
  const std::int64_t requested = reader.integer("requestedQuantity").value_or(0);
  const std::int64_t offered = reader.integer("offerQuantity").value_or(0);
  (void)reader.integer("filledQuantity");
  const double offer_price = reader.number("offerPrice").value_or(0.0);
  (void)reader.number("fillPrice");
  const double total_price = reader.number("totalPrice").value_or(0.0);
  auto provider = reader.text("provider");
  // An absolute epoch time in milliseconds despite its name.
  const std::int64_t expires = reader.integer("expiresIn").value_or(0);
  (void)reader.nullable_text("rejectReason");
  if (!reader.ok()) return Error::json(reader.error());

  ShortLocateRequest request;
  // The dereference relies on the ok() check above, which a missing orderId does not pass.
  request.id = std::to_string(*order_id);
  request.symbol = std::move(symbol).value_or("");
  request.destination = std::move(provider).value_or("");
  // Absent was turned into 0 while reading, so a missing time and one of zero or less both take
  // the current time.
  request.created_at = created > 0 ? epoch_ms_to_iso(created) : now_iso();
  // A quote exists only when something is offered: with offerQuantity 0 there is none, even if
  // offerPrice was sent. A missing expiry becomes an empty text, and a missing totalPrice stays
  // 0.0 rather than being computed from price and quantity.
  if (offered > 0) {
    request.quote = ShortLocateQuote{expires > 0 ? epoch_ms_to_iso(expires) : std::string(),
                                     offered, offer_price, total_price};
  }
  request.requested_quantity = requested;
  request.status = status_from_order_state(state.value_or(""));
  return request;
}

// Everything is optional so that to_request can tell an absent key from a sent zero and pick its
// fallback accordingly.
struct UpdateBody {
  std::optional<std::string> id, request_id, symbol, destination, status, expires_at;
  std::optional<std::int64_t> requested_quantity, quantity, available_quantity,
      expiration_time, created_time;
  std::optional<double> rate, rate_per_share, total_cost;
};

Result<UpdateBody> read_update_body(const Body& body) {
  if (body.duplicate_key) return Error::json(duplicate_key_error(*body.duplicate_key));
  const Json& json = body.json;
  if (!json.is_object()) return Error::json("expected an object, found " + describe(json));
  FieldReader reader(json, FieldReader::Null::Absent);
  UpdateBody out;
  // Ids must be texts here, whereas the order list has an integer orderId; a numeric id would fail
  // the whole update.
  out.id = reader.text("id");
  out.request_id = reader.text("requestId");
  out.symbol = reader.text("symbol");
  out.requested_quantity = reader.integer("requestedQuantity");
  out.quantity = reader.integer("quantity");
  out.destination = reader.text("destination");
  out.status = reader.text("status");
  out.available_quantity = reader.integer("availableQuantity");
  out.rate = reader.number("rate");
  out.rate_per_share = reader.number("ratePerShare");
  out.total_cost = reader.number("totalCost");
  out.expires_at = reader.text("expiresAt");
  out.expiration_time = reader.integer("expirationTime");
  out.created_time = reader.integer("createdTime");
  (void)reader.text("message");
  if (!reader.ok()) return Error::json(reader.error());
  return out;
}

// Takes the body by rvalue and moves its texts out, so the caller must not use it afterwards. The
// id key wins over requestId; nullopt is returned only when both are absent.
std::optional<ShortLocateRequest> to_request(UpdateBody&& body) {
  auto id = body.id ? std::move(body.id) : std::move(body.request_id);
  if (!id) return std::nullopt;
  ShortLocateRequest request;
  request.id = std::move(*id);
  request.symbol = std::move(body.symbol).value_or("");
  request.destination = std::move(body.destination).value_or("");
  request.created_at = body.created_time ? epoch_ms_to_iso(*body.created_time) : now_iso();
  // requestedQuantity is preferred, then quantity, then 0. This has to be set before the quote is
  // built, which may fall back on it.
  request.requested_quantity = body.requested_quantity.value_or(body.quantity.value_or(0));
  request.status = status_from_update(body.status);
  // One of these three is enough for a quote; a totalCost or an expiry alone is not.
  if (body.available_quantity || body.rate || body.rate_per_share) {
    ShortLocateQuote quote;
    quote.rate_per_share = body.rate_per_share.value_or(body.rate.value_or(0.0));
    quote.available_quantity = body.available_quantity.value_or(request.requested_quantity);
    // A sent total is kept even if it differs from the product. With requestedQuantity 500 and
    // rate 0.02 as the only figures, the available quantity becomes 500 and the total 500 * 0.02 =
    // 10.
    quote.total_cost = body.total_cost.value_or(static_cast<double>(quote.available_quantity) *
                                                quote.rate_per_share);
    // The text expiry is taken as sent and wins over expirationTime, which is converted from epoch
    // milliseconds. With neither, the quote's expires_at keeps its default.
    if (body.expires_at) {
      quote.expires_at = std::move(*body.expires_at);
    } else if (body.expiration_time) {
      quote.expires_at = epoch_ms_to_iso(*body.expiration_time);
    }
    request.quote = std::move(quote);
  }
  return request;
}

}  // namespace

std::optional<DxTradeMessage> decode_short_locate_destinations(const Body& body) {
  // Starts as a successful empty list, so an object without destinationCodes yields a message with
  // no codes rather than a failure. A null there is refused by the reader's rule.
  Result<std::vector<std::string>> codes = std::vector<std::string>{};
  if (body.duplicate_key) {
    codes = Error::json(duplicate_key_error(*body.duplicate_key));
  } else if (!body.json.is_object()) {
    codes = Error::json("expected an object, found " + describe(body.json));
  } else {
    FieldReader reader(body.json, FieldReader::Null::Rejected);
    auto list = reader.text_list("destinationCodes");
    if (!reader.ok()) {
      codes = Error::json(reader.error());
    } else if (list) {
      codes = std::move(*list);
    }
  }
  if (!codes) {
    ws_line("[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: {}", codes.error().detail());
    return std::nullopt;
  }
  return msg::ShortLocateDestinations{std::move(*codes)};
}

std::optional<DxTradeMessage> decode_short_locate_orders(const Body& body) {
  if (debug_enabled()) ws_line("[ws] SHORT_LOCATE_ORDER raw body: {}", compact_json(body.json));
  // A key repeated anywhere fails the whole list before read_list checks the budget or decodes an
  // element.
  auto requests = body.duplicate_key ? Result<std::vector<ShortLocateRequest>>(Error::json(
                                           duplicate_key_error(*body.duplicate_key)))
                                     : read_list<ShortLocateRequest>(body.json, body.budget,
                                                                     read_locate_order);
  if (!requests) {
    ws_line("[ws] Failed to parse SHORT_LOCATE_ORDER body: {}", requests.error().detail());
    return std::nullopt;
  }
  return msg::ShortLocateOrders{std::move(*requests)};
}

// The type is used only in log lines. The request's status comes from the body's status key, so a
// body without one gives Pending whatever type it arrived under.
std::optional<DxTradeMessage> decode_short_locate_update(const Body& body, std::string_view type) {
  if (debug_enabled()) ws_line("[ws] {} raw body: {}", type, compact_json(body.json));
  auto fields = read_update_body(body);
  if (!fields) {
    ws_line("[ws] Failed to parse {} body: {}", type, fields.error().detail());
    return std::nullopt;
  }
  auto request = to_request(std::move(*fields));
  // Reached by a well-formed body that has neither id nor requestId, hence a log line distinct
  // from the parse failure above.
  if (!request) {
    ws_line("[ws] Failed to convert {} body to ShortLocateRequest", type);
    return std::nullopt;
  }
  return msg::ShortLocateUpdate{std::move(*request)};
}

}  // namespace velk::dxtrade::detail
