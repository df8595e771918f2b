// Drives arbitrary bytes through the response-body decoder under each Content-Encoding the
// client accepts, fed whole and fed in pieces: the decoded body never passes its bound, and
// where the pieces fell must not change the outcome.
//
// Input: byte 0 picks the Content-Encoding, byte 1 the piece size; the rest is the body.
#include "dxtrade/content_coding.hpp"

#include <velk/error.hpp>

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace {

namespace http = velk::dxtrade::http;

// Small enough that a compressed body of a few kilobytes reaches it.
constexpr std::size_t kLimit = 64 * 1024;

constexpr std::string_view kCodings[] = {
    "",     "identity",  "gzip",           "deflate",     "br",
    "zstd", "gzip, br",  "deflate, zstd",  "zstd, gzip",  "br, deflate",
    "GZIP", " deflate ", "identity, gzip", "gzip,, zstd", "compress",
};

struct Decoded {
  bool ok = true;
  std::string body;
};

Decoded decode(std::string_view coding, std::string_view bytes, std::size_t piece) {
  Decoded out;
  auto decoder = http::BodyDecoder::make(coding, kLimit);
  if (!decoder) {
    out.ok = false;
    return out;
  }
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    auto fed = decoder->feed(bytes.substr(at, piece), out.body);
    if (out.body.size() > kLimit) __builtin_trap();
    if (!fed) {
      if (fed.error().kind() != velk::ErrorKind::HttpError) __builtin_trap();
      out.ok = false;
      break;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view coding = kCodings[data[0] % std::size(kCodings)];
  const std::size_t piece = 1 + data[1];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Decoded whole = decode(coding, bytes, bytes.size() + 1);
  const Decoded split = decode(coding, bytes, piece);
  if (whole.ok != split.ok || (whole.ok && whole.body != split.body)) __builtin_trap();
  return 0;
}
