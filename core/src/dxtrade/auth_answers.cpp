// What session set-up reads from the platform's answers: Set-Cookie values, the login
// page's CSRF token and the login reply. Pure, apart from the requests in auth.cpp.
#include "dxtrade/auth.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace velk::dxtrade {

namespace {

// The result is a view into the argument, so it must not outlive that text. Blank or empty input
// gives an empty view.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Above these a rejected login's reply is shown as an excerpt of its text.
constexpr std::size_t kReplyShownWhole = 4096;
constexpr std::size_t kReplyDepthShown = 32;
constexpr std::size_t kReplyExcerptChars = 500;

// Whether JSON text nests arrays and objects deeper than `limit`.
bool nests_deeper_than(std::string_view text, std::size_t limit) {
  // Brackets inside string literals don't count, and `escaped` keeps a \" from ending the string
  // early: {"a":"[\"["} reaches depth 1. With limit 32, the 33rd open bracket ends the scan.
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

// The first `max_chars` characters of UTF-8 text; a character is never split.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx; any other byte begins a character.
    const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // The count is compared before it grows, so the cut falls at the start of the first character
    // too many: "aéb" with max_chars 2 is cut at byte 3, after both bytes of é.
    if (starts_char && chars++ == max_chars) return text.substr(0, i);
  }
  return text;
}

}  // namespace

void CookieJar::merge_set_cookie(std::string_view header_value) {
  // Attributes such as Path start at the first ';'. Without one, find gives npos and the whole
  // value is the pair.
  const std::string_view pair = header_value.substr(0, header_value.find(';'));
  // Only the first '=' splits, so "a=b=c" stores "b=c" under "a".
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return;
  cookies_[std::string(trim(pair.substr(0, eq)))] = std::string(trim(pair.substr(eq + 1)));
}

void CookieJar::merge_from_response(const http::Response& response) {
  for (const auto& value : response.set_cookies) merge_set_cookie(value);
}

std::string CookieJar::to_header_string() const {
  std::string out;
  for (const auto& [name, value] : cookies_) {
    if (!out.empty()) out += "; ";
    out += name;
    out += '=';
    out += value;
  }
  return out;
}

namespace auth {

std::string scrape_csrf_token(std::string_view page) {
  constexpr std::string_view kName = "name=\"csrf\"";
  constexpr std::string_view kContent = "content=\"";
  const auto name = page.find(kName);
  if (name == std::string_view::npos) return {};
  // The search starts behind the name attribute, so a content attribute before it is passed over.
  const auto content = page.find(kContent, name + kName.size());
  if (content == std::string_view::npos) return {};
  const auto start = content + kContent.size();
  const auto end = page.find('"', start);
  if (end == std::string_view::npos) return {};
  return std::string(page.substr(start, end - start));
}

Result<void> read_login_reply(std::string_view reply) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(reply);
  } catch (const nlohmann::json::exception& e) {
    return Error::io(fmt::format("Failed to read JSON: {}", e.what()));
  }
  // The key is checked first because operator[] on a non-const object would insert a missing one
  // as null.
  const auto* info =
      parsed.is_object() && parsed.contains("loginInfoTO") ? &parsed["loginInfoTO"] : nullptr;
  // get<bool> throws on other types and runs outside the try, so the type is tested first; "true"
  // as a string or 1 counts as a rejection.
  const bool ok = info != nullptr && info->is_object() && info->contains("successful") &&
                  (*info)["successful"].is_boolean() && (*info)["successful"].get<bool>();
  if (!ok) {
    return Error::login_failed(fmt::format("Login failed: {}", describe_login_reply(reply)));
  }
  return {};
}

std::string describe_login_reply(std::string_view reply) {
  // The size test comes first, which bounds the nesting scan, and both come before the parse.
  if (reply.size() <= kReplyShownWhole && !nests_deeper_than(reply, kReplyDepthShown)) {
    // With exceptions off, a reply that is not JSON comes back as discarded and falls through to
    // the excerpt.
    const auto parsed = nlohmann::json::parse(reply, nullptr, false);
    if (!parsed.is_discarded()) {
      return parsed.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    }
  }
  const std::string_view excerpt = utf8_prefix(reply, kReplyExcerptChars);
  // A short reply that is not JSON fits whole in the excerpt and gets no "...", only its size.
  return fmt::format("{}{} ({} bytes)", excerpt, excerpt.size() < reply.size() ? "..." : "",
                     reply.size());
}

}  // namespace auth
}  // namespace velk::dxtrade
