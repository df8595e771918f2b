// Drives arbitrary bytes through the TWS reader side: the incremental frame reader (fed in
// chunks, checked against one whole feed) and every incoming-message decoder, plus the
// decoders the simulator applies to client requests. Where an encoder exists, what it
// writes for a decoded message must decode to a message it writes the same way (compared
// as text, so that a NaN read from the wire still compares equal).
//
// Input: byte 0 picks the server version, byte 1 the chunk size; the rest is the stream.
#include <velk/tws/messages.hpp>
#include <velk/tws/wire.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

struct Drained {
  std::vector<std::string> payloads;
  bool corrupt = false;
  std::size_t buffered = 0;
};

Drained read_in_chunks(std::string_view stream, std::size_t chunk) {
  velk::tws::FrameReader reader;
  Drained out;
  for (std::size_t at = 0; at < stream.size(); at += chunk) {
    reader.feed(stream.substr(at, chunk));
    while (auto p = reader.next()) out.payloads.push_back(std::move(*p));
  }
  out.corrupt = reader.corrupt();
  out.buffered = reader.buffered();
  return out;
}

bool has_backslash(std::string_view text) { return text.find('\\') != std::string_view::npos; }

// The simulator's encoding of a decoded message; none for the few it never sends. The decoder
// unescapes \uXXXX in a few texts and the encoder writes texts as they are, so a decoded text
// that still holds a backslash may unescape again: those are left out too.
std::optional<std::string> encoded(const velk::tws::Incoming& message, int sv) {
  return std::visit(
      [sv](const auto& m) -> std::optional<std::string> {
        using velk::tws::encode;
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, velk::tws::Notice>) {
          if (has_backslash(m.text) || has_backslash(m.advanced_reject_json)) return std::nullopt;
          return encode(m);
        } else if constexpr (std::is_same_v<T, velk::tws::ContractData>) {
          if (has_backslash(m.details.long_name)) return std::nullopt;
          return encode(m);
        } else if constexpr (requires { encode(m, sv); }) {
          return encode(m, sv);
        } else if constexpr (requires { encode(m); }) {
          return encode(m);
        } else {
          return std::nullopt;
        }
      },
      message);
}

std::string encoded(const velk::tws::PlaceOrderRequest& r, int sv) {
  return velk::tws::encode_place_order(r.order_id, r.contract, r.order, sv);
}

std::string encoded(const velk::tws::MktDataRequest& r) {
  return velk::tws::encode_req_mkt_data(r.req_id, r.contract, r.generic_ticks);
}

// The client's requests, built from numbers and texts read out of the input, carry exactly
// the fields of their layout with the arguments where the layout puts them; those the
// simulator decodes read back to what was sent. Texts hold no NUL here, as none can: they
// come from decoded fields, the command line or checked settings.
void check_requests(std::string_view payload, int sv) {
  using namespace velk::tws;
  FieldReader r(payload);
  const auto id = static_cast<std::int32_t>(r.i());
  const std::string a(r.str());
  const std::string b(r.str());
  Contract c;
  c.con_id = r.i();
  c.symbol = r.str();
  c.sec_type = r.str();
  c.last_trade_date = r.str();
  c.strike = r.d();
  c.right = r.str();
  c.multiplier = r.str();
  c.exchange = r.str();
  c.primary_exchange = r.str();
  c.currency = r.str();
  c.local_symbol = r.str();
  c.trading_class = r.str();
  const std::string n = std::to_string(id);

  struct Layout {
    std::string payload;
    std::vector<std::string> fields;  // the leading ones the layout fixes
    std::size_t count;
  };
  const Layout layouts[] = {
      {encode_start_api(id), {"71", "2", n, ""}, 4},
      {encode_req_ids(), {"8", "1", "1"}, 3},
      {encode_req_managed_accounts(), {"17", "1"}, 2},
      {encode_req_account_summary(id, a, b), {"62", "1", n, a, b}, 5},
      {encode_cancel_account_summary(id), {"63", "1", n}, 3},
      {encode_req_positions(), {"61", "1"}, 2},
      {encode_cancel_positions(), {"64", "1"}, 2},
      {encode_req_all_open_orders(), {"16", "1"}, 2},
      {encode_req_pnl(id, a, b), {"92", n, a, b}, 4},
      {encode_cancel_pnl(id), {"93", n}, 2},
      {encode_cancel_order(id), {"4", "1", n, ""}, 4},
      {encode_req_matching_symbols(id, a), {"81", n, a}, 3},
      {encode_req_contract_data(id, c), {"9", "8", n, std::to_string(c.con_id), c.symbol}, 19},
      {encode_cancel_mkt_data(id), {"2", "2", n}, 3},
      {encode_req_market_data_type(id), {"59", "1", n}, 3},
  };
  for (const auto& l : layouts) {
    const auto fields = split_fields(l.payload);
    if (fields.size() != l.count) __builtin_trap();
    for (std::size_t k = 0; k < l.fields.size(); ++k) {
      if (fields[k] != l.fields[k]) __builtin_trap();
    }
  }

  // Numbers may read back as absent (a sentinel spelling) and then encode differently, so
  // the encoding is compared from the second round on; the texts from the first.
  const std::string quote = encode_req_mkt_data(id, c, a);
  auto quote_back = decode_req_mkt_data(quote);
  if (!quote_back || quote_back->req_id != id || quote_back->contract.symbol != c.symbol ||
      quote_back->contract.trading_class != c.trading_class || quote_back->generic_ticks != a) {
    __builtin_trap();
  }
  const std::string quote_again = encoded(*quote_back);
  auto quote_third = decode_req_mkt_data(quote_again);
  if (!quote_third || encoded(*quote_third) != quote_again) __builtin_trap();

  Order o;
  o.action = a;
  o.order_type = b;
  o.total_quantity = r.d();
  o.lmt_price = r.opt_d();
  o.tif = r.str();
  o.account = r.str();
  const std::string order = encode_place_order(id, c, o, sv);
  auto order_back = decode_place_order(order, sv);
  if (!order_back || order_back->order_id != id || order_back->contract.symbol != c.symbol ||
      order_back->order.action != o.action || order_back->order.order_type != o.order_type ||
      order_back->order.tif != o.tif || order_back->order.account != o.account) {
    __builtin_trap();
  }
  const std::string order_again = encoded(*order_back, sv);
  auto order_third = decode_place_order(order_again, sv);
  if (!order_third || encoded(*order_third, sv) != order_again) __builtin_trap();

  // The handshake offers a version range the server side reads back.
  const int lo = static_cast<int>(static_cast<std::uint32_t>(id) % 1000000);
  const int hi = lo + static_cast<int>(static_cast<std::uint32_t>(c.con_id) % (1000000 - lo));
  const std::string hello = encode_handshake(lo, hi);
  if (hello.compare(0, 4, std::string_view("API\0", 4)) != 0) __builtin_trap();
  Drained offered = read_in_chunks(std::string_view(hello).substr(4), hello.size());
  if (offered.payloads.size() != 1 ||
      parse_version_range(offered.payloads.front()) != std::pair{lo, hi}) {
    __builtin_trap();
  }
  if (id > 0) {
    auto answer = decode_server_hello(encode_server_hello(id, a));
    if (!answer || answer->server_version != id || answer->connection_time != a) __builtin_trap();
  }
}

void decode_all(std::string_view payload, int sv) {
  auto d = velk::tws::decode_incoming(payload, sv);
  // Exactly one of message and reason.
  if (d.message.has_value() == !d.error.empty()) __builtin_trap();
  if (d.message) {
    if (auto once = encoded(*d.message, sv)) {
      auto again = velk::tws::decode_incoming(*once, sv);
      if (!again.message || encoded(*again.message, sv) != once) __builtin_trap();
    }
  }
  (void)velk::tws::decode_server_hello(payload);
  if (auto order = velk::tws::decode_place_order(payload, sv)) {
    const std::string once = encoded(*order, sv);
    auto again = velk::tws::decode_place_order(once, sv);
    if (!again || encoded(*again, sv) != once) __builtin_trap();
  }
  if (auto request = velk::tws::decode_req_mkt_data(payload)) {
    const std::string once = encoded(*request);
    auto again = velk::tws::decode_req_mkt_data(once);
    if (!again || encoded(*again) != once) __builtin_trap();
  }
  (void)velk::tws::parse_version_range(payload);
  // Trading hours: sessions are never empty and never hold the separator.
  for (const auto& session : velk::tws::split_sessions(payload)) {
    if (session.empty() || session.find(';') != std::string::npos) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const int sv = velk::tws::kMinServerVersion +
                 data[0] % (velk::tws::kMaxServerVersion - velk::tws::kMinServerVersion + 1);
  const std::size_t chunk = 1 + data[1] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

  // Splitting must never change what comes out. (A corrupt reader drops later input, so
  // its leftover size depends on where the split fell.)
  Drained whole = read_in_chunks(stream, stream.size() + 1);
  Drained split = read_in_chunks(stream, chunk);
  if (whole.payloads != split.payloads || whole.corrupt != split.corrupt ||
      (!whole.corrupt && whole.buffered != split.buffered)) {
    __builtin_trap();
  }
  for (const auto& p : whole.payloads) {
    // Framing a payload again gives back that payload alone.
    const Drained again = read_in_chunks(velk::tws::frame(p), chunk);
    if (again.corrupt || again.buffered != 0 || again.payloads.size() != 1 ||
        again.payloads.front() != p) {
      __builtin_trap();
    }
    decode_all(p, sv);
  }
  // The raw stream as one payload reaches the decoders without a valid length prefix.
  decode_all(stream, sv);
  // Once per input: the requests are the same whichever payload their arguments come from.
  check_requests(stream, sv);
  return 0;
}
