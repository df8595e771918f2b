// TWS socket framing and field codec: a message is a 4-byte big-endian length and a payload of
// NUL-terminated text fields. Pure: no sockets, clocks or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::tws {

// Integer.MAX_VALUE and Double.MAX_VALUE: TWS's spellings of "no value".
inline constexpr std::int32_t kUnsetInt = 2147483647;
inline constexpr double kUnsetDouble = 1.7976931348623157e308;
// Incoming lengths above this are treated as a corrupt stream.
inline constexpr std::uint32_t kMaxFrameLength = 0xFFFFFF;

// Builds one payload field by field; every field is written with its terminating NUL.
class FieldWriter {
 public:
  FieldWriter& str(std::string_view s);
  FieldWriter& i(std::int64_t v);
  // Shortest text that reads back to the same double ("0.0" style for whole numbers).
  FieldWriter& d(double v);
  FieldWriter& opt_d(std::optional<double> v);
  FieldWriter& b(bool v);
  FieldWriter& empty() { return str({}); }

  const std::string& payload() const { return payload_; }
  std::string take() { return std::move(payload_); }

 private:
  std::string payload_;
};

// Reads the fields of one payload in order. Reading past the end yields empty fields, so a
// short message decodes with defaults instead of shifting into the next one; callers that
// care ask `overran()`.
class FieldReader {
 public:
  explicit FieldReader(std::string_view payload);

  std::string_view str();
  std::int64_t i();               // empty reads as 0; unparsable text sets `bad()`
  double d();                     // empty reads as 0
  std::optional<double> opt_d();  // empty or Double.MAX_VALUE is absent
  std::optional<double> decimal();  // quantities: every sentinel spelling is absent
  bool b();                       // any non-zero integer is true
  void skip(std::size_t n = 1);

  bool at_end() const { return next_ == fields_.size(); }
  bool overran() const { return overran_; }
  bool bad() const { return bad_; }
  std::size_t remaining() const { return fields_.size() - next_; }

 private:
  std::vector<std::string_view> fields_;
  std::size_t next_ = 0;
  bool overran_ = false;
  bool bad_ = false;
};

// Splits a payload into its fields (the trailing NUL ends the last one).
std::vector<std::string_view> split_fields(std::string_view payload);

// Prefixes a payload with its big-endian length.
std::string frame(std::string_view payload);

// Number text the way TWS writes it: integral values as "100.0", others shortest round-trip.
std::string format_double(double v);
// Decimal quantity text ("100", "0.5"): no exponent, no trailing ".0".
std::string format_decimal(double v);

// Reassembles frames from chunks of any size. `feed` appends bytes; `next` yields each whole
// payload in order. A length above kMaxFrameLength makes the stream `corrupt()` for good.
class FrameReader {
 public:
  void feed(std::string_view bytes);
  std::optional<std::string> next();
  bool corrupt() const { return corrupt_; }
  std::size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  std::size_t pos_ = 0;
  bool corrupt_ = false;
};

}  // namespace velk::tws
