// Drives Set-Cookie values (one per line of the input) into the session's cookie jar and
// reads the Cookie header back. Beast never hands over a header value with a line break,
// so the lines are what a real answer can carry.
#include "dxtrade/auth.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

bool padded(std::string_view s) {
  return !s.empty() && (kSpace.find(s.front()) != std::string_view::npos ||
                        kSpace.find(s.back()) != std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  velk::dxtrade::http::Response response;
  while (!input.empty()) {
    const auto end = input.find('\n');
    response.set_cookies.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  velk::dxtrade::CookieJar jar;
  jar.merge_from_response(response);
  const std::string header = jar.to_header_string();

  // "name=value" pairs joined by "; ": names unique and in order, neither part holding a
  // ';' (the split below would show it) or padding, and no name an '='.
  velk::dxtrade::http::Response again;
  std::string_view rest = header;
  std::string previous;
  bool first = true;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    const std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (end != std::string_view::npos && (rest.empty() || rest.front() != ' ')) __builtin_trap();
    if (!rest.empty()) rest.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) __builtin_trap();
    const std::string name(pair.substr(0, eq));
    if (padded(name) || padded(pair.substr(eq + 1))) __builtin_trap();
    if (!first && !(previous < name)) __builtin_trap();
    previous = name;
    first = false;
    again.set_cookies.emplace_back(pair);
  }
  // Merging the header's own pairs into an empty jar gives the same header.
  velk::dxtrade::CookieJar copy;
  copy.merge_from_response(again);
  if (copy.to_header_string() != header) __builtin_trap();
  return 0;
}
