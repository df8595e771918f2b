// URLs through Boost.URL: parse_uri for what we request, parse_uri_reference and resolve for
// a Location, which may be relative.
#include "dxtrade/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace velk::dxtrade::http {

namespace urls = boost::urls;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Text that Boost.URL 1.81 is never handed, because it trips assertions of its own on some
// of it: bytes no URI reference holds, and an absolute URI without "//" after its scheme
// ("http:#"), which has no host and so is never a URL we request or follow.
bool refused(std::string_view text) {
  constexpr std::string_view kOthers = "-._~:/?#[]@!$&'()*+,;=%";
  const auto uri_byte = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kOthers.find(c) != std::string_view::npos;
  };
  if (!std::all_of(text.begin(), text.end(), uri_byte)) return true;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = text.substr(0, colon);
  const bool is_scheme = std::isalpha(static_cast<unsigned char>(scheme.front())) != 0 &&
                         scheme.find_first_not_of(
                             "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.") ==
                             std::string_view::npos;
  return is_scheme && text.substr(colon + 1, 2) != "//";
}

}  // namespace

std::optional<Target> parse_target(std::string_view text) {
  if (refused(text)) return std::nullopt;
  auto parsed = urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const urls::url_view& view = *parsed;
  const std::string scheme = lower(view.scheme());
  // After an authority the path is empty or starts with '/'. Boost.URL 1.81 also takes
  // "http://h:6A/x" apart, as port 6 and path "A/x", which no request line can carry.
  const std::string_view path = view.encoded_path();
  if ((scheme != "http" && scheme != "https") || !view.has_authority() ||
      view.encoded_host().empty() || (!path.empty() && path.front() != '/')) {
    return std::nullopt;
  }
  const long default_port = scheme == "https" ? 443 : 80;
  long port = default_port;
  if (view.has_port() && !view.port().empty()) {
    port = view.port_number();
    if (port == 0) return std::nullopt;
  }
  Target target;
  target.origin = {scheme, lower(view.encoded_host()), port};
  target.address = view.host_address();
  target.host_header = view.encoded_host();
  if (port != default_port) target.host_header += fmt::format(":{}", port);
  target.resource = view.encoded_path().empty() ? "/" : std::string(view.encoded_path());
  if (view.has_query()) {
    target.resource.push_back('?');
    target.resource += std::string(view.encoded_query());
  }
  // The answer names the resource it came from; a bare host means its root.
  const std::string_view whole = view.buffer();
  target.url = std::string(whole.substr(0, whole.find('#')));
  if (view.encoded_path().empty()) {
    target.url.insert(view.scheme().size() + 3 + view.encoded_authority().size(), 1, '/');
  }
  return target;
}

std::string resolve_location(std::string_view from, std::string_view location) {
  if (refused(from) || refused(location)) return {};
  auto base = urls::parse_uri(from);
  auto ref = urls::parse_uri_reference(location);
  if (!base || !ref) return {};
  urls::url out;
  if (!urls::resolve(*base, *ref, out)) return {};
  out.remove_fragment();
  return std::string(out.buffer());
}

Headers hop_headers(const Headers& headers, bool same_origin, bool keep_body) {
  Headers out;
  for (const auto& header : headers) {
    if (!same_origin && iequals(header.first, "Cookie")) continue;
    if (!keep_body && iequals(header.first, "Content-Type")) continue;
    out.push_back(header);
  }
  return out;
}

std::optional<Origin> origin_of(std::string_view url) {
  auto target = parse_target(url);
  if (!target) return std::nullopt;
  return std::move(target->origin);
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<RedirectHop> follow_redirect(Method method, long status, std::string_view from,
                                           std::string_view to) {
  if (!is_redirect_status(status)) return std::nullopt;
  const auto here = origin_of(from);
  const auto there = origin_of(to);
  if (!here || !there) return std::nullopt;
  if (here->scheme == "https" && there->scheme == "http") return std::nullopt;
  // Not even as a GET: what the platform answers elsewhere is no answer to our POST.
  if (method != Method::Get && !(*here == *there)) return std::nullopt;
  if ((status == 303 && method != Method::Get) ||
      ((status == 301 || status == 302) && method == Method::Post)) {
    return RedirectHop{Method::Get, false};
  }
  return RedirectHop{method, true};
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace velk::dxtrade::http
