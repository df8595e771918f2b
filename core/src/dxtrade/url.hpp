// The URL side of the HTTP client: an absolute http(s) URL taken apart for a request, a
// Location resolved against the URL it answered, and the header list of a redirect hop.
// Pure: text in, values out.
#pragma once

#include "dxtrade/http.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace velk::dxtrade::http {

// An absolute http(s) URL taken apart for a request.
struct Target {
  Origin origin;
  std::string address;      // the host to resolve and to check the certificate against
  std::string host_header;  // the host as written, with ":port" unless the scheme's own
  std::string resource;     // path and query, "/" at least
  std::string url;          // the URL as the answer reports it (Response::url)
};

std::optional<Target> parse_target(std::string_view text);

// Where a Location header points, as an absolute URL without its fragment; empty when it
// cannot be resolved.
std::string resolve_location(std::string_view from, std::string_view location);

// The header list of a redirect hop: the cookie stays with the origin it was meant for,
// and a body's Content-Type goes when the body does.
Headers hop_headers(const Headers& headers, bool same_origin, bool keep_body);

}  // namespace velk::dxtrade::http
