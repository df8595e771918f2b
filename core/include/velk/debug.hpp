// Diagnostics shared by every module: the VELK_DEBUG switch, one line sink, and the value
// renderings the "[state] ", "[ws] " and other debug lines use.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velk::debug {

// True when VELK_DEBUG is set to valid UTF-8 (the empty value included). Reads the variable
// each call; modules cache the answer once in their own debug_enabled().
bool read_env_flag();

// Writes one whole line (a newline is added) to standard error, or to the capture sink, with
// its control characters escaped as text::escape_controls shows them (newlines included).
// Lines from different threads never interleave: each is one write under one mutex.
void write_line(std::string_view line);

// Tests route lines here (without the newline) instead of standard error while the object
// lives; the previous destination comes back when it is destroyed. The sink runs under the
// writer's mutex, so it must not write lines itself.
class CaptureLines {
 public:
  explicit CaptureLines(std::function<void(std::string_view)> sink);
  ~CaptureLines();
  CaptureLines(const CaptureLines&) = delete;
  CaptureLines& operator=(const CaptureLines&) = delete;

 private:
  std::function<void(std::string_view)> previous_;
};

// Forces every module's switch on or off (tests only); std::nullopt returns to VELK_DEBUG.
void set_override(std::optional<bool> enabled);
std::optional<bool> override_value();

// Shortest round-trip decimal with at least one fractional digit ("100.0", "0.05"), and
// exponent form ("1e16", "1e-5") at magnitude >= 1e16 or below 1e-4; "NaN", "inf", "-inf".
std::string render_f64(double value);
// A text in double quotes with backslash escapes: \" \\ \n \r \t \0, other control
// characters as \u{hex}; invalid UTF-8 bytes become U+FFFD.
std::string render_quoted(std::string_view text);
// None / Some(v) forms.
std::string render_opt(const std::optional<double>& value);
std::string render_opt(const std::optional<std::string>& value);
std::string render_opt(const std::optional<bool>& value);

// The first `max_chars` UTF-8 characters of `text`, never splitting a character. Invalid
// bytes count as one character each.
std::string_view cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace velk::debug
