// DXtrade order operations: single-leg placement (pre-check, then the order), cancellation,
// position close, and the order-history replay request.
#include "dxtrade/session.hpp"
#include "dxtrade/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <sys/random.h>

namespace velk::dxtrade {

namespace {

using OrderedJson = nlohmann::ordered_json;
using Uuid = std::array<unsigned char, 16>;

// Sixteen bytes from the kernel's random source. getrandom may return fewer bytes than asked, or
// -1 when interrupted, so only positive counts advance `filled` and the loop asks for the rest.
// The version and variant bits are stamped last, over random data, which leaves 122 random bits.
Uuid random_uuid() {
  Uuid bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got > 0) filled += static_cast<std::size_t>(got);
    // EINTR just retries; getrandom cannot otherwise fail for 16 bytes once the pool is up.
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

// Lowercase hex in the usual 8-4-4-4-12 grouping, 36 characters; the two adjacent literals join
// into one format string.
std::string uuid_text(const Uuid& u) {
  return fmt::format(
      "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}"
      "{:02x}{:02x}",
      u[0], u[1], u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14],
      u[15]);
}

// 1000 + (the UUID as a big-endian 128-bit number) mod 9000, folded a byte at a time.
unsigned request_number(const Uuid& u) {
  // Reducing at every step gives the same remainder as reducing the whole number, and `rest` stays
  // below 9000, so the largest intermediate is 8999 * 256 + 255 = 2303999 and cannot overflow.
  // Bytes 0x30, 0x00 give 48, then 12288 % 9000 = 3288. The result has four digits, 1000 to 9999.
  unsigned rest = 0;
  for (const unsigned char b : u) rest = (rest * 256U + b) % 9000U;
  return 1000U + rest;
}

// Each call draws a new UUID but keeps only its four-digit number; the suffix supplies the rest:
// the session's tracking id for orders, a second fresh UUID for closes.
std::string client_order_id(std::string_view suffix) {
  return fmt::format("gwt-uid-{}-{}", request_number(random_uuid()), suffix);
}

// A whole decimal with an optional sign, in the signed 64-bit range.
std::optional<std::int64_t> whole_decimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Runs after one sign has been removed, so a second sign is refused here: "+-5" leaves "-5", and
  // its '-' is no digit.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading '-' but not a '+', so only the minus is put back. Parsing it
  // together with the digits also lets the lowest int64 through, whose magnitude alone would
  // overflow.
  std::string normal = negative ? "-" : "";
  normal.append(digits);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(normal.data(), normal.data() + normal.size(), value);
  if (ec != std::errc() || end != normal.data() + normal.size()) return std::nullopt;
  return value;
}

// The side alone decides the sign: the magnitude is taken first, so -5 with "BUY" gives 5, and 5
// with "SELL" gives -5. NaN becomes a JSON null.
OrderedJson signed_quantity(double quantity, std::string_view side) {
  if (std::isnan(quantity)) return nullptr;
  double value = std::fabs(quantity);
  if (side == "SELL") value = -value;
  const bool whole = std::isfinite(value) && std::trunc(value) == value;
  // 2^63 is exactly representable; anything at or past it cannot be an int64.
  const bool fits = std::fabs(value) < 9223372036854775808.0;
  // Whole values are written as integers, 100 rather than 100.0, while 0.5 stays a double. The
  // range test must come before the cast, which is undefined for a double outside int64. Zero
  // stays a double too.
  if (whole && fits && quantity != 0.0) return static_cast<std::int64_t>(value);
  return value;
}

std::string reply_text(Result<http::Response> answer) {
  if (!answer) return {};
  return std::move(answer->body);
}

// `what` ("the order", ...) went out in full and no answer came: the platform may have
// carried it out, so the error must not read as a plain failure.
Error unanswered(std::string_view what, const Error& error) {
  // Other kinds pass through unchanged, so a caller can still tell a definite failure from an
  // unknown outcome.
  if (error.kind() != ErrorKind::OutcomeUnknown) return error;
  return Error::outcome_unknown(
      fmt::format("{} was sent but no answer came ({})", what, error.detail()));
}

// The order body: members in the platform's (alphabetical) order; side, type and time in
// force exactly as given.
std::string order_body(const OrderTicket& t, std::string_view account,
                       std::string_view request_id) {
  // OrderedJson keeps insertion order, so the order of these assignments is the order of members
  // in the body. An instrument id that is not a whole decimal, such as "12a", is left out and the
  // leg goes with its symbol alone.
  OrderedJson leg = OrderedJson::object();
  if (t.instrument_id) {
    if (const auto id = whole_decimal(*t.instrument_id)) leg["instrumentId"] = *id;
  }
  leg["positionEffect"] = t.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = t.symbol;

  OrderedJson order = OrderedJson::object();
  order["accountId"] = std::string(account);
  order["directExchange"] = false;
  order["legs"] = OrderedJson::array({std::move(leg)});
  // A price given with any other order type is dropped; a limit type without a price goes out
  // without the member, not with a null.
  if ((t.order_type == "LIMIT" || t.order_type == "STOP_LIMIT") && t.limit_price) {
    order["limitPrice"] = *t.limit_price;
  }
  order["orderSide"] = t.side;
  order["orderType"] = t.order_type;
  order["quantity"] = signed_quantity(t.quantity, t.side);
  order["requestId"] = std::string(request_id);
  order["timeInForce"] = t.time_in_force;
  // Compact output; the replace handler turns invalid UTF-8 into U+FFFD where the default handler
  // would throw.
  return order.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string close_body(const std::optional<std::string>& account, std::string_view position_code,
                       std::string_view symbol, std::string_view request_id) {
  // Without a confirmed account the key has no accountId member at all.
  OrderedJson key = OrderedJson::object();
  if (account) key["accountId"] = *account;
  key["positionCode"] = std::string(position_code);
  key["symbol"] = std::string(symbol);
  OrderedJson body = OrderedJson::object();
  body["positionKey"] = std::move(key);
  body["requestId"] = std::string(request_id);
  return body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace

// Builds the request without sending it. The account is recorded so that send_prepared can compare
// it with the one confirmed at that later moment, and the ticket is kept for the wording of
// errors. The request id is fixed here, so sending the same PreparedRequest again repeats it.
Result<PreparedRequest> DxTradeHandle::prepare_order(const OrderTicket& ticket) {
  PreparedRequest request;
  request.kind = PreparedRequest::Kind::Order;
  request.account_id = account_id().value_or("");
  request.method = "POST";
  request.url = base_url_ + "/api/orders/single";
  request.body = order_body(ticket, request.account_id, client_order_id(tracking_id_));
  request.ticket = ticket;
  return request;
}

Result<PreparedRequest> DxTradeHandle::prepare_close(std::string_view position_code,
                                                     std::string_view symbol) {
  // Read once, so the recorded account and the one in the body agree even if another thread
  // switches accounts in between.
  const std::optional<std::string> account = account_id();
  PreparedRequest request;
  request.kind = PreparedRequest::Kind::Close;
  request.account_id = account.value_or("");
  request.method = "POST";
  request.url = base_url_ + "/api/positions/close";
  request.body =
      close_body(account, position_code, symbol, client_order_id(uuid_text(random_uuid())));
  return request;
}

Result<std::string> DxTradeHandle::send_prepared(const PreparedRequest& request) {
  // Checked before anything goes out, the pre-check included: the account may have changed since
  // the request was prepared.
  if (auto mine = check_account(request.account_id); !mine) return std::move(mine).error();
  const http::Headers headers = auth_headers();
  if (request.kind == PreparedRequest::Kind::Order) {
    debug::write_line(fmt::format("[order] payload: {}", request.body));
    const std::string check_url = base_url_ + "/api/prospectiveMetrics/orders/single";
    debug::write_line(fmt::format("[order] POST {} (pre-check)", check_url));
    // The pre-check posts the same body as the order. Its outcome is only logged, and the order
    // follows even when it fails.
    auto checked = send_checked(http::Method::Post, check_url, request.body, headers);
    if (checked) {
      debug::write_line(
          fmt::format("[order] pre-check response: {}", debug::cut_chars(checked->body, 500)));
    } else {
      debug::write_line(
          fmt::format("[order] pre-check failed (continuing): {}", checked.error().detail()));
    }
    debug::write_line(fmt::format("[order] POST {} (order)", request.url));
  }
  // Unlike the pre-check, this request can change the account, so a missing answer is asked for as
  // an unknown outcome, which unanswered() then words.
  auto answer = send_checked(http::Method::Post, request.url, request.body, headers,
                             http::Unanswered::Unknown);
  if (!answer) {
    // A part of a position is closed with an order marked CLOSING.
    const bool closes =
        request.kind == PreparedRequest::Kind::Close || request.ticket.position_effect == "CLOSING";
    return unanswered(closes ? "the close" : "the order", answer.error());
  }
  return reply_text(std::move(answer));
}

Result<std::string> DxTradeHandle::place_order(std::string_view symbol, std::string_view side,
                                               double quantity, std::string_view order_type,
                                               std::optional<double> limit_price,
                                               std::string_view time_in_force,
                                               std::optional<std::string> position_effect,
                                               std::optional<std::string> instrument_id) {
  // Positional initialisation: the values must follow OrderTicket's field order, and two swapped
  // strings would still compile.
  auto request = prepare_order({std::string(symbol), std::string(side), quantity,
                                std::string(order_type), limit_price, std::string(time_in_force),
                                std::move(position_effect), std::move(instrument_id)});
  if (!request) return std::move(request).error();
  return send_prepared(*request);
}

Result<std::string> DxTradeHandle::cancel_order(std::string_view account_id,
                                                std::string_view order_id) {
  if (auto mine = check_account(account_id); !mine) return std::move(mine).error();
  // Both ids are encoded because a '&' or '=' inside one would otherwise change the query's
  // structure.
  const std::string url =
      fmt::format("{}/api/orders/cancel?accountId={}&orderChainId={}", base_url_,
                  http::encode_query_value(account_id), http::encode_query_value(order_id));
  auto answer = send_checked(http::Method::Delete, url, std::nullopt, auth_headers(),
                             http::Unanswered::Unknown);
  if (!answer) return unanswered("the cancel", answer.error());
  return reply_text(std::move(answer));
}

Result<std::string> DxTradeHandle::close_position(std::string_view position_code,
                                                  std::string_view symbol) {
  auto request = prepare_close(position_code, symbol);
  if (!request) return std::move(request).error();
  return send_prepared(*request);
}

// Succeeds whatever the platform answers; a failure shows only in the debug log. The range travels
// in the query and the body is an empty string.
Result<void> DxTradeHandle::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const std::string url =
      fmt::format("{}/api/orders/historyToOrders?from={}&to={}", base_url_, from_ms, to_ms);
  const bool debug = debug_enabled();
  if (debug) debug::write_line(fmt::format("[orders] POST {}", url));
  auto answer = send_checked(http::Method::Post, url, std::string(), auth_headers());
  if (debug) {
    debug::write_line(
        answer ? std::string("[orders] historyToOrders request accepted")
               : fmt::format("[orders] historyToOrders failed: {}", answer.error().detail()));
  }
  // The orders come back on the push channel; a failed trigger just means none arrive.
  return {};
}

}  // namespace velk::dxtrade
