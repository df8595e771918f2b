// Each coding is one stage that decodes into pieces of kPieceBytes, so the bound is checked
// long before a decompression bomb has grown: at most one piece is ever held past it.
#include "dxtrade/content_coding.hpp"

#include "dxtrade/http.hpp"

#include <brotli/decode.h>
#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cctype>
#include <functional>

namespace velk::dxtrade::http {

namespace {

constexpr std::size_t kPieceBytes = 16 * 1024;
// RFC 9659 caps the window of the zstd content coding at 8 MiB; a frame asking for more
// would only make us allocate it.
constexpr int kZstdWindowLogMax = 23;

using Emit = std::function<Result<void>(std::string_view)>;

Error corrupt(std::string_view coding, std::string_view why) {
  return Error::http(fmt::format("could not decode the {} body: {}", coding, why));
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

Result<void> check_content_encoding(std::string_view value) {
  static constexpr std::string_view kDecoded[] = {"gzip", "deflate", "br", "zstd", "identity"};
  while (!value.empty()) {
    const auto comma = value.find(',');
    const std::string_view coding = trim(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    if (coding.empty()) continue;
    if (std::none_of(std::begin(kDecoded), std::end(kDecoded),
                     [&](std::string_view known) { return iequals(coding, known); })) {
      return Error::http(fmt::format(
          "unsupported Content-Encoding \"{:.40}\" (only gzip, deflate, br and zstd are decoded)",
          coding));
    }
  }
  return {};
}

Result<void> check_body_size(std::uint64_t wire_bytes, std::uint64_t decoded_bytes,
                             std::size_t limit) {
  if (wire_bytes > limit) {
    return Error::http(fmt::format("response body larger than {} bytes", limit));
  }
  if (decoded_bytes > limit) {
    return Error::http(fmt::format("response body larger than {} bytes once decoded", limit));
  }
  return {};
}

class BodyDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // Decodes `in`, handing each decoded piece to `emit`; stops at the first refusal.
  virtual Result<void> decode(std::string_view in, const Emit& emit) = 0;

  std::uint64_t emitted = 0;  // decoded bytes handed on so far
};

namespace {

// gzip, or deflate: the zlib format, or the raw deflate data some servers send instead.
class ZlibStage final : public BodyDecoder::Stage {
 public:
  explicit ZlibStage(bool gzip) : gzip_(gzip) {
    ready_ = inflateInit2(&z_, gzip ? MAX_WBITS + 16 : MAX_WBITS) == Z_OK;
  }
  ~ZlibStage() override {
    if (ready_) inflateEnd(&z_);
  }
  ZlibStage(const ZlibStage&) = delete;
  ZlibStage& operator=(const ZlibStage&) = delete;

  Result<void> decode(std::string_view in, const Emit& emit) override {
    if (!ready_) return corrupt(name(), "out of memory");
    if (ended_) return {};  // bytes after the end of the stream are not body
    // Until zlib has decoded something, a deflate body may yet turn out to be raw deflate
    // data, whichever piece shows it: what was fed is kept to be read again as such.
    const bool may_retry = !gzip_ && !raw_ && z_.total_out == 0;
    if (may_retry) fed_.append(in);
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    char buf[kPieceBytes];
    do {
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = sizeof buf;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_DATA_ERROR && may_retry && z_.total_out == 0) {
        // Not a zlib stream: the same bytes as raw deflate data.
        raw_ = true;
        if (inflateReset2(&z_, -MAX_WBITS) != Z_OK) return corrupt(name(), "out of memory");
        const std::string again = std::move(fed_);
        fed_ = {};
        return decode(again, emit);
      }
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
        return corrupt(name(), z_.msg != nullptr ? z_.msg : "invalid data");
      }
      if (const std::size_t n = sizeof buf - z_.avail_out; n > 0) {
        if (!fed_.empty()) fed_ = {};  // decoded: the zlib format it is
        if (auto kept = emit({buf, n}); !kept) return kept;
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) break;  // needs more input
    } while (z_.avail_out == 0);
    return {};
  }

 private:
  std::string_view name() const { return gzip_ ? "gzip" : "deflate"; }

  z_stream z_{};
  bool gzip_;
  bool ready_ = false;
  bool raw_ = false;
  // The body so far, while the zlib format is still in doubt (at most the wire bound).
  std::string fed_;
  bool ended_ = false;
};

class BrotliStage final : public BodyDecoder::Stage {
 public:
  BrotliStage() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
  ~BrotliStage() override {
    if (state_ != nullptr) BrotliDecoderDestroyInstance(state_);
  }
  BrotliStage(const BrotliStage&) = delete;
  BrotliStage& operator=(const BrotliStage&) = delete;

  Result<void> decode(std::string_view in, const Emit& emit) override {
    if (state_ == nullptr) return corrupt("br", "out of memory");
    if (ended_) return {};
    auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    std::size_t avail_in = in.size();
    std::uint8_t buf[kPieceBytes];
    for (;;) {
      std::uint8_t* next_out = buf;
      std::size_t avail_out = sizeof buf;
      const BrotliDecoderResult rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in,
                                                                   &avail_out, &next_out, nullptr);
      if (rc == BROTLI_DECODER_RESULT_ERROR) {
        // The library names the failed check only by a code word ("PADDING_2").
        return corrupt("br",
                       fmt::format("invalid data ({})",
                                   BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_))));
      }
      if (const std::size_t n = sizeof buf - avail_out; n > 0) {
        if (auto kept = emit({reinterpret_cast<const char*>(buf), n}); !kept) return kept;
      }
      if (rc == BROTLI_DECODER_RESULT_SUCCESS) {
        ended_ = true;
        return {};
      }
      if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return {};
    }
  }

 private:
  BrotliDecoderState* state_;
  bool ended_ = false;
};

class ZstdStage final : public BodyDecoder::Stage {
 public:
  ZstdStage() : dctx_(ZSTD_createDCtx()) {
    if (dctx_ != nullptr) ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  }
  ~ZstdStage() override { ZSTD_freeDCtx(dctx_); }
  ZstdStage(const ZstdStage&) = delete;
  ZstdStage& operator=(const ZstdStage&) = delete;

  Result<void> decode(std::string_view in, const Emit& emit) override {
    if (dctx_ == nullptr) return corrupt("zstd", "out of memory");
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    char buf[kPieceBytes];
    // Frames follow one another; the loop ends when the input is used and nothing is pending.
    for (;;) {
      // The magic number of a frame goes in a byte at a time. libzstd takes a frame of a
      // pre-1.0 format when its magic number comes in one piece and refuses it when split;
      // this way it is always refused, as the content coding has no such frames.
      input.size = magic_bytes_ < kMagicBytes ? std::min(input.pos + 1, in.size()) : in.size();
      const std::size_t before = input.pos;
      ZSTD_outBuffer output{buf, sizeof buf, 0};
      const std::size_t rc = ZSTD_decompressStream(dctx_, &output, &input);
      if (ZSTD_isError(rc)) return corrupt("zstd", ZSTD_getErrorName(rc));
      magic_bytes_ = rc == 0 ? 0 : std::min(kMagicBytes, magic_bytes_ + (input.pos - before));
      if (output.pos > 0) {
        if (auto kept = emit({buf, output.pos}); !kept) return kept;
      }
      if (input.pos == in.size() && output.pos < output.size) return {};
    }
  }

 private:
  static constexpr std::size_t kMagicBytes = 4;
  ZSTD_DCtx* dctx_;
  std::size_t magic_bytes_ = 0;  // of the current frame's magic number, read so far
};

}  // namespace

Result<BodyDecoder> BodyDecoder::make(std::string_view content_encoding, std::size_t limit) {
  if (auto known = check_content_encoding(content_encoding); !known) {
    return std::move(known).error();
  }
  std::vector<std::unique_ptr<Stage>> stages;
  // Codings are listed in the order they were applied, so they come off last first.
  std::string_view rest = content_encoding;
  while (!rest.empty()) {
    const auto comma = rest.rfind(',');
    const std::string_view coding =
        trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(0, comma);
    if (iequals(coding, "gzip")) {
      stages.push_back(std::make_unique<ZlibStage>(true));
    } else if (iequals(coding, "deflate")) {
      stages.push_back(std::make_unique<ZlibStage>(false));
    } else if (iequals(coding, "br")) {
      stages.push_back(std::make_unique<BrotliStage>());
    } else if (iequals(coding, "zstd")) {
      stages.push_back(std::make_unique<ZstdStage>());
    }
  }
  return BodyDecoder(std::move(stages), limit);
}

BodyDecoder::BodyDecoder(std::vector<std::unique_ptr<Stage>> stages, std::size_t limit)
    : stages_(std::move(stages)), limit_(limit) {}
BodyDecoder::BodyDecoder(BodyDecoder&&) noexcept = default;
BodyDecoder& BodyDecoder::operator=(BodyDecoder&&) noexcept = default;
BodyDecoder::~BodyDecoder() = default;

Result<void> BodyDecoder::feed(std::string_view piece, std::string& out) {
  return feed_from(0, piece, out);
}

Result<void> BodyDecoder::feed_from(std::size_t stage, std::string_view piece, std::string& out) {
  if (stage == stages_.size()) {
    if (auto fits = check_body_size(0, out.size() + piece.size(), limit_); !fits) return fits;
    out.append(piece);
    return {};
  }
  Stage& current = *stages_[stage];
  return current.decode(piece, [&](std::string_view decoded) -> Result<void> {
    // A coding inside another one is bounded too, or it could grow the outer input at will.
    current.emitted += decoded.size();
    if (auto fits = check_body_size(0, current.emitted, limit_); !fits) return fits;
    return feed_from(stage + 1, decoded, out);
  });
}

}  // namespace velk::dxtrade::http
