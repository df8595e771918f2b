/*
 * Gathers written text in pending_ until a line ends, then passes it on escaped, with the ending
 * newline left real. overflow takes single characters and xsputn whole writes; both use emit,
 * which expects mu_ to be held already.
 */
#include "terminal_text.hpp"

#include <velk/text.hpp>

namespace velk::cli {

EscapingBuf::~EscapingBuf() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) emit("");
  target_.pubsync();
}

bool EscapingBuf::emit(std::string_view ending) {
  std::string escaped = text::escape_controls(pending_, text::Newlines::Escape);
  pending_.clear();
  escaped.append(ending);
  const auto size = static_cast<std::streamsize>(escaped.size());
  return target_.sputn(escaped.data(), size) == size;
}

EscapingBuf::int_type EscapingBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  std::lock_guard lock(mu_);
  if (traits_type::to_char_type(c) == '\n') {
    if (!emit("\n")) return traits_type::eof();
  } else {
    pending_.push_back(traits_type::to_char_type(c));
  }
  return c;
}

std::streamsize EscapingBuf::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  std::lock_guard lock(mu_);
  const auto size = static_cast<std::size_t>(n);
  // Only the last character can end the line: "a\nb\n" goes out as one line with the inner newline
  // escaped.
  if (s[size - 1] == '\n') {
    pending_.append(s, size - 1);
    if (!emit("\n")) return 0;
  } else {
    pending_.append(s, size);
  }
  return n;
}

int EscapingBuf::sync() {
  std::lock_guard lock(mu_);
  // A flush sends an unfinished line, such as a prompt, without ending it.
  if (!pending_.empty() && !emit("")) return -1;
  return target_.pubsync();
}

}  // namespace velk::cli
