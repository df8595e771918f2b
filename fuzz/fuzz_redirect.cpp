// Drives a request URL and a Location value through what the HTTP client does with a
// redirect answer: take the request URL apart, resolve the Location against the URL the
// answer reports, decide whether to follow it and with which headers.
//
// Input: byte 0 picks the method, byte 1 the status (300..309); then the request URL, a
// line break, and the Location value.
#include "dxtrade/http.hpp"
#include "dxtrade/url.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace http = velk::dxtrade::http;

bool has(const http::Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return h.first == name; });
}

// What goes into the request line and Host header: no byte that would end or split them.
bool clean(std::string_view s) { return s.find_first_of(" \r\n\t") == std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static constexpr http::Method kMethods[] = {http::Method::Get, http::Method::Post,
                                              http::Method::Put, http::Method::Delete};
  const http::Method method = kMethods[data[0] % 4];
  const long status = 300 + data[1] % 10;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto newline = rest.find('\n');
  const std::string_view url = rest.substr(0, newline);
  const std::string_view location =
      newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);

  const auto target = http::parse_target(url);
  if (!target) return 0;
  const auto& origin = target->origin;
  if ((origin.scheme != "http" && origin.scheme != "https") || origin.port <= 0 ||
      origin.port > 65535 || target->resource.empty() || target->resource.front() != '/' ||
      !clean(target->resource) || !clean(target->host_header) || target->address.empty()) {
    __builtin_trap();
  }
  // The URL an answer reports is requested again by a redirect hop: the same origin and
  // resource.
  const auto reported = http::parse_target(target->url);
  if (!reported || !(reported->origin == origin) || reported->resource != target->resource) {
    __builtin_trap();
  }

  const std::string next = http::resolve_location(target->url, location);
  if (next.empty()) return 0;
  if (next.find('#') != std::string::npos) __builtin_trap();
  const auto hop = http::follow_redirect(method, status, target->url, next);
  if (!hop) return 0;

  // A hop never leaves http(s), never goes from https down to http, sends only a GET to
  // another origin, and repeats a body only with the method it came with.
  const auto there = http::parse_target(next);
  if (!there) __builtin_trap();
  if (origin.scheme == "https" && there->origin.scheme == "http") __builtin_trap();
  const bool same_origin = there->origin == origin;
  if (method != http::Method::Get && !same_origin) __builtin_trap();
  if (hop->method != method && hop->method != http::Method::Get) __builtin_trap();
  if (hop->keep_body && hop->method != method) __builtin_trap();

  const http::Headers sent = {
      {"Cookie", "SESSION=1"}, {"Content-Type", "application/json"}, {"Accept", "*/*"}};
  const auto headers = http::hop_headers(sent, same_origin, hop->keep_body);
  if ((!same_origin && has(headers, "Cookie")) ||
      (!hop->keep_body && has(headers, "Content-Type")) || !has(headers, "Accept")) {
    __builtin_trap();
  }
  return 0;
}
