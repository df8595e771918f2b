// Response bodies decoded by their Content-Encoding (gzip and deflate with zlib, br with
// libbrotli, zstd with libzstd) piece by piece as they arrive, with a bound on the decoded
// size checked before each piece is kept, so a small compressed body cannot grow without
// end. Pure: bytes in, bytes out; no socket or clock.
#pragma once

#include <velk/result.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velk::dxtrade::http {

class BodyDecoder {
 public:
  class Stage;

  // A decoder for a Content-Encoding value that check_content_encoding accepted; empty and
  // identity codings pass bytes through. Fails with that check's error otherwise.
  static Result<BodyDecoder> make(std::string_view content_encoding, std::size_t limit);

  BodyDecoder(BodyDecoder&&) noexcept;
  BodyDecoder& operator=(BodyDecoder&&) noexcept;
  ~BodyDecoder();

  // Decodes the next piece of the body onto `out`. An HttpError when the bytes are not of
  // the coding or when `out` would pass the limit; `out` then stays within it.
  Result<void> feed(std::string_view piece, std::string& out);

 private:
  BodyDecoder(std::vector<std::unique_ptr<Stage>> stages, std::size_t limit);
  Result<void> feed_from(std::size_t stage, std::string_view piece, std::string& out);

  std::vector<std::unique_ptr<Stage>> stages_;  // in decoding order: the last coding first
  std::size_t limit_;
};

}  // namespace velk::dxtrade::http
