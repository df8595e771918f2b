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

// The simulator's encoding of a decoded message; none for the few it never sends, nor for
// those whose texts the decoder unescapes (\uXXXX), which the encoder writes as they are.
std::optional<std::string> encoded(const velk::tws::Incoming& message, int sv) {
  return std::visit(
      [sv](const auto& m) -> std::optional<std::string> {
        using velk::tws::encode;
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, velk::tws::Notice> ||
                      std::is_same_v<T, velk::tws::ContractData>) {
          return std::nullopt;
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
  return 0;
}
