// The diagnostics plumbing every module shares: the VELK_DEBUG switch, one line writer that
// keeps lines from different threads whole, and the value renderings of debug lines.
#include "utf8.hpp"

#include <velk/debug.hpp>
#include <velk/text.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace velk::debug {

namespace {

std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}
// Guarded by writer_mutex().
std::function<void(std::string_view)>& capture_sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

std::atomic<int> g_override{-1};  // -1: follow VELK_DEBUG; 0 or 1: forced

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing stderr
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

bool read_env_flag() {
  const char* value = std::getenv("VELK_DEBUG");
  return value != nullptr && text::valid_utf8(value);
}

void write_line(std::string_view line) {
  // Lines quote what servers sent (bodies, frames): nothing in them may act on the terminal
  // or start a line of its own.
  std::string whole = text::escape_controls(line, text::Newlines::Escape);
  std::lock_guard lock(writer_mutex());
  if (auto& sink = capture_sink()) {
    sink(whole);
    return;
  }
  whole.push_back('\n');
  write_all(STDERR_FILENO, whole);
}

CaptureLines::CaptureLines(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(writer_mutex());
  previous_ = std::exchange(capture_sink(), std::move(sink));
}

CaptureLines::~CaptureLines() {
  std::lock_guard lock(writer_mutex());
  capture_sink() = std::move(previous_);
}

void set_override(std::optional<bool> enabled) {
  g_override.store(enabled ? static_cast<int>(*enabled) : -1, std::memory_order_relaxed);
}

std::optional<bool> override_value() {
  const int v = g_override.load(std::memory_order_relaxed);
  if (v < 0) return std::nullopt;
  return v == 1;
}

std::string render_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits come from to_chars in scientific form, "d.ddde±XX"; the
  // layout around them is ours.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  int exponent = 0;
  const std::string_view exp_text = sci.substr(e_pos + 1);
  std::from_chars(exp_text.data() + (exp_text.front() == '+' ? 1 : 0),
                  exp_text.data() + exp_text.size(), exponent);

  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e16 || (magnitude != 0.0 && magnitude < 1e-4)) {
    return fmt::format("{}{}e{}", negative ? "-" : "", mantissa, exponent);
  }

  std::string digits;  // significant digits without the point
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = negative ? "-" : "";
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, int_len);
    out += '.';
    out.append(digits, int_len);
  }
  return out;
}

std::string render_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const detail::Utf8Char c = detail::decode_utf8_at(text, i);
    switch (c.code_point) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (!c.valid) {
          out += "\xEF\xBF\xBD";
        } else if (c.code_point < 0x20 || (c.code_point >= 0x7F && c.code_point <= 0x9F)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}",
                         static_cast<std::uint32_t>(c.code_point));
        } else {
          out.append(text.substr(i, c.length));
        }
    }
    i += c.length;
  }
  out.push_back('"');
  return out;
}

std::string render_opt(const std::optional<double>& value) {
  return value ? fmt::format("Some({})", render_f64(*value)) : "None";
}

std::string render_opt(const std::optional<std::string>& value) {
  return value ? fmt::format("Some({})", render_quoted(*value)) : "None";
}

std::string render_opt(const std::optional<bool>& value) {
  if (!value) return "None";
  return *value ? "Some(true)" : "Some(false)";
}

std::string_view cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t n = 0; n < max_chars && end < text.size(); ++n) {
    end += detail::decode_utf8_at(text, end).length;
  }
  return text.substr(0, end);
}

}  // namespace velk::debug
