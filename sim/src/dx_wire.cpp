/*
 * Builds the pieces of a message exchange: JSON envelopes, length-prefixed frames, random
 * identifiers, gzip bodies and millisecond timestamps. The functions keep no state between calls
 * and hand back a fresh value. Both identifier functions draw their bytes from one helper that
 * returns only once its buffer is full.
 */
#include <velk/sim/dx_wire.hpp>

#include <sys/random.h>

#include <array>
#include <chrono>

#include <boost/beast/zlib.hpp>
#include <boost/crc.hpp>
#include <fmt/format.h>

namespace velk::sim {
namespace {

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from the last byte received. With n of 0 it makes no call.
void fill_random(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = getrandom(out + got, n - got, 0);
    if (r > 0) got += static_cast<std::size_t>(r);
  }
}

}  // namespace

std::string dx_envelope(std::string_view type, const nlohmann::json& account_id,
                        const nlohmann::json& body) {
  // Compact output that keeps non-ASCII text as UTF-8. The replace handler substitutes U+FFFD for
  // invalid UTF-8, where the default handler would throw.
  nlohmann::json envelope = {{"type", type}, {"accountId", account_id}, {"body", body}};
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The length counts bytes, so a payload may itself contain '|'. For example {"abc", "de"} becomes
// "3|abc|2|de|", and an empty list gives an empty string.
std::string dx_frame(const std::vector<std::string>& payloads) {
  std::string out;
  for (const auto& p : payloads) fmt::format_to(std::back_inserter(out), "{}|{}|", p.size(), p);
  return out;
}

std::string dx_uuid() {
  std::array<unsigned char, 16> b{};
  fill_random(b.data(), b.size());
  // Sets the version 4 and variant bits of a random UUID: a byte 0xab at index 6 becomes 0x4b, and
  // 0xff at index 8 becomes 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    fmt::format_to(std::back_inserter(out), "{:02x}", b[i]);
  }
  return out;
}

// `n` counts random bytes, so the text is twice as long: 8 gives 16 hex digits.
std::string dx_random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  fill_random(reinterpret_cast<unsigned char*>(bytes.data()), n);
  std::string out;
  for (unsigned char c : bytes) fmt::format_to(std::back_inserter(out), "{:02x}", c);
  return out;
}

std::string dx_gzip(std::string_view data) {
  namespace zlib = boost::beast::zlib;
  // Fixed header: magic, deflate, no flags, no time, no extra flags, OS unknown.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  zlib::deflate_stream ds;
  // Level 6 with a 15-bit window. The stream produces raw deflate data, which is why the gzip
  // header and trailer are written by hand around it.
  ds.reset(6, 15, 8, zlib::Strategy::normal);
  zlib::z_params zs;
  zs.next_in = data.data();
  zs.avail_in = data.size();
  std::array<char, 16384> chunk{};
  for (;;) {
    zs.next_out = chunk.data();
    zs.avail_out = chunk.size();
    boost::system::error_code ec;
    // The whole input is offered at once with finish, so the loop only drains output, one chunk at
    // a time, until end_of_stream.
    ds.write(zs, zlib::Flush::finish, ec);
    out.append(chunk.data(), chunk.size() - zs.avail_out);
    if (ec == zlib::error::end_of_stream) break;
    // need_buffers with room left means no progress is possible; stop rather than spin.
    if (ec && !(ec == zlib::error::need_buffers && zs.avail_out == 0)) break;
  }
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  // Gzip stores its trailer little-endian: 0x01020304 is appended as 04 03 02 01. The checksum
  // goes first, then the uncompressed length modulo 2^32.
  const auto trailer = [&out](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  trailer(crc.checksum());
  trailer(static_cast<std::uint32_t>(data.size()));
  return out;
}

std::int64_t dx_now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velk::sim
