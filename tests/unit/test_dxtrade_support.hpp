// Helpers shared by the push decoder's tests: debug-line capture, envelope text builders and
// line matching with a "*" wildcard for texts the JSON reader words.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <velk/debug.hpp>

#include "dxtrade/types.hpp"

namespace velk::dxtrade {

// gtest's fallback would dump the variant's bytes; the kind and the Unhandled payload are
// what a failing case needs to show.
inline void PrintTo(const DxTradeMessage& message, std::ostream* os) {
  static constexpr const char* kNames[] = {
      "Accounts",    "AccountSwitched", "Metrics", "Orders",
      "Positions",   "Instruments",     "Quotes",  "Trades",
      "Summaries",   "ShortLocateDestinations",    "ShortLocateUpdate",
      "ShortLocateOrders", "Unhandled"};
  *os << kNames[message.index()];
  if (const auto* unhandled = std::get_if<msg::Unhandled>(&message)) {
    *os << "(" << unhandled->type << ", " << unhandled->body.dump() << ")";
  }
}

}  // namespace velk::dxtrade

namespace velk::dxtrade::test {

// Collects debug lines with this module's switch forced on (or off) while it lives.
class DebugCapture {
 public:
  explicit DebugCapture(bool enabled = true)
      : capture_([this](std::string_view line) { lines.emplace_back(line); }) {
    velk::debug::set_override(enabled);
  }
  ~DebugCapture() { velk::debug::set_override(std::nullopt); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> lines;

 private:
  velk::debug::CaptureLines capture_;
};

// "*" in `pattern` matches any run of characters (the JSON reader's own error wording).
inline bool glob_match(std::string_view text, std::string_view pattern) {
  const auto star = pattern.find('*');
  if (star == std::string_view::npos) return text == pattern;
  const auto head = pattern.substr(0, star);
  if (text.substr(0, head.size()) != head) return false;
  const auto rest = pattern.substr(star + 1);
  for (std::size_t at = head.size(); at <= text.size(); ++at) {
    if (glob_match(text.substr(at), rest)) return true;
  }
  return false;
}

inline void expect_lines(const std::vector<std::string>& got,
                         const std::vector<std::string>& want) {
  bool same = got.size() == want.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) same = glob_match(got[i], want[i]);
  if (same) return;
  std::string text = "debug lines differ\n  got:\n";
  for (const auto& line : got) text += "    " + line + "\n";
  text += "  want:\n";
  for (const auto& line : want) text += "    " + line + "\n";
  ADD_FAILURE() << text;
}

// Lines other than the per-envelope "Got message" line, which most cases don't care about.
inline std::vector<std::string> decoder_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    if (line.rfind("[ws] Got message ", 0) != 0) out.push_back(line);
  }
  return out;
}

inline std::string envelope(std::string_view type, std::string_view body,
                            std::string_view account_id = R"("A1")") {
  std::string out = R"({"type":")";
  out += type;
  out += R"(","accountId":)";
  out += account_id;
  out += R"(,"body":)";
  out += body;
  out += "}";
  return out;
}

// Decodes a frame that must hold exactly one message.
inline DxTradeMessage decode_single(std::string_view frame) {
  auto parsed = parse_atmosphere_frame(frame);
  if (parsed.messages.size() != 1) {
    ADD_FAILURE() << "expected one message, got " << parsed.messages.size() << " from " << frame;
    return msg::Unhandled{"<no single message>", nullptr};
  }
  return std::move(parsed.messages.front());
}

inline PriceQuote price(std::string symbol, std::optional<double> bid = std::nullopt,
                        std::optional<double> ask = std::nullopt,
                        std::optional<double> mark = std::nullopt,
                        std::optional<std::int64_t> date = std::nullopt) {
  PriceQuote quote;
  quote.symbol = std::move(symbol);
  quote.bid = bid;
  quote.ask = ask;
  quote.mark_price = mark;
  quote.date = date;
  return quote;
}

inline DxTradeMessage unhandled(std::string type, std::string_view body) {
  return msg::Unhandled{std::move(type), Json::parse(body)};
}

}  // namespace velk::dxtrade::test
