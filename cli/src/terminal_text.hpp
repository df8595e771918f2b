// The driver's text streams: whatever a command writes passes through here, so text that came
// from the broker (symbols, descriptions, error bodies) reaches the terminal with its control
// characters shown escaped (velk::text::escape_controls), whichever printer wrote it. JSON
// output does not pass through here: its own escaping keeps the values exact.
#pragma once

#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>

namespace velk::cli {

// Writes to `target` line by line. A newline ends a line only when the writer put it on its
// own (`<< '\n'`, std::endl) or as the last character of one write (`<< "...\n"`); a newline
// inside a written text belongs to that text (an error body spanning lines) and is escaped,
// so it cannot forge a line. The buffer is locked, so writers on several threads do not race.
class EscapingBuf : public std::streambuf {
 public:
  explicit EscapingBuf(std::streambuf& target) : target_(target) {}
  ~EscapingBuf() override;
  EscapingBuf(const EscapingBuf&) = delete;
  EscapingBuf& operator=(const EscapingBuf&) = delete;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  // Writes the pending text escaped, then `ending` as it is; false when the target fails.
  bool emit(std::string_view ending);

  std::streambuf& target_;
  std::mutex mu_;
  std::string pending_;  // the line so far, newlines inside it included; guarded by mu_
};

// An ostream over an EscapingBuf on `target`'s buffer.
class EscapingStream : public std::ostream {
 public:
  explicit EscapingStream(std::ostream& target) : std::ostream(nullptr), buf_(*target.rdbuf()) {
    rdbuf(&buf_);
  }
  ~EscapingStream() override { flush(); }

 private:
  EscapingBuf buf_;
};

}  // namespace velk::cli
