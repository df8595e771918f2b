// Framing and field codec. Numbers go through std::from_chars/to_chars so the locale never
// turns a decimal point into a comma.
#include <velk/tws/wire.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace velk::tws {
namespace {

// Succeeds only if the whole text is a number, so "12a" and the empty string fail. The plus sign
// is stripped because from_chars does not accept one. After a failure out may still have been
// written: "0.0" leaves 0 there and returns false.
bool parse_int(std::string_view s, std::int64_t& out) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool parse_double(std::string_view s, double& out) {
  if (s == "Infinity" || s == "inf") {
    out = HUGE_VAL;
    return true;
  }
  if (s == "-Infinity" || s == "-inf") {
    out = -HUGE_VAL;
    return true;
  }
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

bool is_unset_text(std::string_view s) {
  return s.empty() || s == "2147483647" || s == "9223372036854775807" ||
         s == "1.7976931348623157E308" || s == "1.7976931348623157e+308" ||
         s == "1.7976931348623157e308";
}

}  // namespace

// The NUL ends a field rather than separating two, so an empty string still takes one byte and
// split_fields gives it back as an empty field. Text holding a NUL would read back as two fields.
FieldWriter& FieldWriter::str(std::string_view s) {
  payload_.append(s);
  payload_.push_back('\0');
  return *this;
}

FieldWriter& FieldWriter::i(std::int64_t v) { return str(std::to_string(v)); }

FieldWriter& FieldWriter::d(double v) { return str(format_double(v)); }

// No value becomes an empty field, which FieldReader::opt_d() turns back into nullopt.
FieldWriter& FieldWriter::opt_d(std::optional<double> v) { return v ? d(*v) : str({}); }

FieldWriter& FieldWriter::b(bool v) { return str(v ? "1" : "0"); }

std::string format_double(double v) {
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  if (std::isnan(v)) return "NaN";
  if (v == kUnsetDouble) return "1.7976931348623157E308";
  char buf[64];
  // Without a format argument to_chars picks the shortest text that reads back to the same double,
  // so 64 bytes are ample. It may choose an exponent: 100000 gives "1e+05", while 5 gives "5" and
  // gains ".0" below.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, p);
  // Java prints whole numbers with ".0"; keep that so captures read the same.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

// Avoids exponents for finite values: 100000 gives "100000" here but "1e+05" from format_double.
// Whole numbers get no ".0".
std::string format_decimal(double v) {
  if (!std::isfinite(v)) return format_double(v);
  // Fixed notation of a double needs up to ~330 characters (1e308, or 1e-300's zeros).
  char buf[512];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return format_double(v);
  return std::string(buf, p);
}

// The views point into payload, which must outlive them. "a\0\0b\0" gives "a", "" and "b"; the
// final NUL adds no extra field.
std::vector<std::string_view> split_fields(std::string_view payload) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      out.push_back(payload.substr(start));  // unterminated tail: keep it rather than lose it
      break;
    }
    out.push_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

FieldReader::FieldReader(std::string_view payload) : fields_(split_fields(payload)) {}

// Reading past the end yields an empty field and sets overran_, not bad_, so the numeric readers
// return 0 or nullopt for a message that is too short.
std::string_view FieldReader::str() {
  if (next_ >= fields_.size()) {
    overran_ = true;
    return {};
  }
  return fields_[next_++];
}

void FieldReader::skip(std::size_t n) {
  while (n-- > 0) str();
}

std::int64_t FieldReader::i() {
  std::string_view s = str();
  if (s.empty()) return 0;
  std::int64_t v = 0;
  if (!parse_int(s, v)) {
    double dv = 0;  // TWS sometimes writes integral fields as "0.0"
    // Only values an int64 holds; converting anything larger is undefined.
    if (parse_double(s, dv) && dv > -9.2e18 && dv < 9.2e18) return static_cast<std::int64_t>(dv);
    bad_ = true;
    return 0;
  }
  return v;
}

double FieldReader::d() {
  std::string_view s = str();
  if (s.empty()) return 0;
  double v = 0;
  if (!parse_double(s, v)) {
    bad_ = true;
    return 0;
  }
  return v;
}

// Both unset and unreadable fields give nullopt; only the unreadable ones set bad_.
std::optional<double> FieldReader::opt_d() {
  std::string_view s = str();
  if (is_unset_text(s)) return std::nullopt;
  double v = 0;
  if (!parse_double(s, v)) {
    bad_ = true;
    return std::nullopt;
  }
  // The sentinels by value too, however they are spelled ("02147483647", "2147483647.0").
  if (v == kUnsetDouble || v == kUnsetInt || v == 9223372036854775807.0) return std::nullopt;
  return v;
}

std::optional<double> FieldReader::decimal() { return opt_d(); }

bool FieldReader::b() { return i() != 0; }

// The prefix is the payload length alone, high byte first on any host: 300 bytes give 00 00 01 2C.
std::string frame(std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 4);
  auto n = static_cast<std::uint32_t>(payload.size());
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
  out.append(payload);
  return out;
}

void FrameReader::feed(std::string_view bytes) {
  if (corrupt_) return;
  // Drop consumed bytes before growing, so a long session keeps a small buffer.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// One feed can complete several frames, so call this until it returns nullopt. A zero-length frame
// yields an empty string instead.
std::optional<std::string> FrameReader::next() {
  if (corrupt_ || buf_.size() - pos_ < 4) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  std::uint32_t n = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                    (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
  if (n > kMaxFrameLength) {
    // With an unusable length the next frame's start is unknown, so this state is final: feed()
    // and next() do nothing from here on.
    corrupt_ = true;
    return std::nullopt;
  }
  // pos_ stays put on a partial frame, so the header is read again once more bytes arrive.
  if (buf_.size() - pos_ - 4 < n) return std::nullopt;
  // The payload is copied out because a later feed() may erase or reallocate buf_.
  std::string payload = buf_.substr(pos_ + 4, n);
  pos_ += 4 + n;
  return payload;
}

}  // namespace velk::tws
