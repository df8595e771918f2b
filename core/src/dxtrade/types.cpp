// Push frame decoding: Atmosphere frames are split into pieces at bars (not at a bar inside
// a JSON string), each piece is a length prefix, the tracking id or one JSON envelope;
// envelopes dispatch on their type to the body decoders (messages_*.cpp), and messages turn
// into BrokerEvents. The pieces of a frame share one memory budget.
#include "dxtrade/types.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include <velk/debug.hpp>

#include "dxtrade/messages_internal.hpp"

namespace velk::dxtrade {

namespace {

// Deeper than any real message by far. The JSON writer and copies recurse, so the reader
// refuses deeper input instead of letting a hostile frame exhaust the stack.
constexpr std::size_t kMaxDepth = 128;

constexpr std::size_t kTrackingIdLength = 36;

// Memory a frame may take once parsed, as a multiple of its text (never less than the
// floor), shared by all its pieces: what each piece's DOM needs while it is read, and what
// each decoded message keeps until the frame ends. Real messages need 10 to 11 times their
// text, compact orders the most; a piece of tiny elements ("{}," is 80 bytes of DOM for 3
// bytes of text, an order decoded from 16 bytes is 800) is refused instead of taking memory
// out of all proportion to its size.
constexpr std::size_t kBytesPerTextByte = 16;
constexpr std::size_t kBudgetFloor = 16u << 20;

// What the DOM allocates on a 64-bit libstdc++: a heap block's header, a map node (tree
// links, key, value) per member, and strings past the small-string buffer.
constexpr std::size_t kBlockOverhead = 16;
constexpr std::size_t kMemberCost = 32 + sizeof(Json::string_t) + sizeof(Json) + kBlockOverhead;
constexpr std::size_t kSmallString = 15;

std::size_t string_cost(const std::string& text) {
  return text.capacity() > kSmallString ? text.capacity() + 1 + kBlockOverhead : 0;
}

// A string value is its own heap object, then its text past the small-string buffer.
std::size_t string_value_cost(const std::string& text) {
  return sizeof(Json::string_t) + kBlockOverhead + string_cost(text);
}

// A message's place in the frame's list, which may be growing (old and new block) as it is
// added.
constexpr std::size_t kMessageCost = 3 * sizeof(DxTradeMessage);

std::size_t container_cost(Json::value_t kind) {
  return kind == Json::value_t::object ? sizeof(Json::object_t) + kBlockOverhead
                                       : sizeof(Json::array_t) + kBlockOverhead;
}

bool all_digits(std::string_view piece) {
  for (char c : piece) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_tracking_id(std::string_view piece) {
  if (piece.size() != kTrackingIdLength) return false;
  for (char c : piece) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '-') return false;
  }
  return true;
}

// Builds the envelope's DOM from the reader's events. Unlike the stock DOM builder it
// rejects a key given twice in the envelope itself, remembers the first one given twice
// inside `body` (the body's decoder fails on it), caps nesting depth, and keeps a running
// count of the bytes its DOM holds so a piece over its memory budget is refused mid-read.
class EnvelopeBuilder {
 public:
  EnvelopeBuilder(Json& root, std::size_t budget) : root_(root), budget_(budget) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool value) { return put(Json(value)); }
  bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
  bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    return put(Json(value));
  }
  bool string(Json::string_t& value) {
    if (!charge(string_value_cost(value))) return false;
    return put(Json(std::move(value)));
  }
  bool binary(Json::binary_t& /*value*/) { return reject("binary value in JSON text"); }

  bool start_object(std::size_t /*size*/) { return open(Json::value_t::object); }
  bool start_array(std::size_t /*size*/) { return open(Json::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(Json::string_t& name) {
    auto& object = stack_.back()->get_ref<Json::object_t&>();
    const std::size_t cost = kMemberCost + string_cost(name);
    auto [slot, inserted] = object.try_emplace(std::move(name));
    if (inserted && !charge(cost)) return false;
    if (!inserted) {
      // try_emplace leaves `name` untouched when the key exists.
      if (stack_.size() == 1) return reject(detail::duplicate_key_error(name));
      if (in_body() && !body_duplicate_key_) body_duplicate_key_ = name;
      slot->second = nullptr;
    }
    if (stack_.size() == 1) top_key_is_body_ = slot->first == "body";
    slot_ = &slot->second;
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& error) {
    if (error_.empty()) error_ = error.what();
    return false;
  }

  const std::string& error() const { return error_; }
  std::optional<std::string>& body_duplicate_key() { return body_duplicate_key_; }
  std::size_t spent() const { return spent_; }

 private:
  bool in_body() const { return stack_.size() >= 2 && top_key_is_body_; }

  bool reject(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  bool charge(std::size_t bytes) {
    if (bytes > budget_ - spent_) {
      return reject(fmt::format("needs more than {} bytes of memory once parsed", budget_));
    }
    spent_ += bytes;
    return true;
  }

  Json* place(Json&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      auto& array = parent.get_ref<Json::array_t&>();
      if (array.size() == array.capacity()) {
        // Grown here rather than by push_back so the new block is charged before it exists,
        // while the old one is still charged too (both are alive while the elements move).
        const std::size_t grown = array.empty() ? 4 : 2 * array.size();
        if (!charge(grown * sizeof(Json) + kBlockOverhead)) return nullptr;
        const std::size_t old_block =
            array.capacity() == 0 ? 0 : array.capacity() * sizeof(Json) + kBlockOverhead;
        array.reserve(grown);
        spent_ -= old_block;
      }
      array.push_back(std::move(value));
      return &array.back();
    }
    *slot_ = std::move(value);
    return slot_;
  }

  bool put(Json&& value) {
    if (stack_.empty()) return reject("expected an envelope object, found " + detail::describe(value));
    return place(std::move(value)) != nullptr;
  }

  bool open(Json::value_t kind) {
    if (stack_.empty() && kind != Json::value_t::object) {
      return reject("expected an envelope object, found array");
    }
    if (stack_.size() >= kMaxDepth) {
      return reject(fmt::format("nesting deeper than {} levels", kMaxDepth));
    }
    if (!charge(container_cost(kind))) return false;
    // Children live in map nodes or in an array that only grows after they close, so the
    // pointer stays valid while the container is open.
    Json* placed = place(Json(kind));
    if (placed == nullptr) return false;
    stack_.push_back(placed);
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  Json& root_;
  std::size_t budget_;
  std::size_t spent_ = 0;
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
  bool top_key_is_body_ = false;
  std::optional<std::string> body_duplicate_key_;
  std::string error_;
};

// Pieces from this size on have their DOM freed by detail::free_json; below it the library's
// own destructor needs little extra and costs no allocation.
constexpr std::size_t kLargePiece = 64 * 1024;

// Frees a large piece's DOM when it goes out of scope, without the library's transient copy.
struct FreeOnExit {
  Json& value;
  bool large;
  ~FreeOnExit() {
    if (large) detail::free_json(value);
  }
};

struct ReadPiece {
  WsEnvelope envelope;
  std::size_t dom_cost = 0;
};

// Reads one envelope whose DOM may take `budget` bytes; what the DOM leaves of it goes to the
// body's records and events, less the message's place in the frame.
Result<ReadPiece> read_envelope(std::string_view piece, std::size_t budget) {
  Json root;
  const FreeOnExit free_root{root, piece.size() >= kLargePiece};
  EnvelopeBuilder builder(root, budget);
  bool ok = false;
  try {
    ok = Json::sax_parse(piece.begin(), piece.end(), &builder, Json::input_format_t::json,
                         /*strict=*/true);
  } catch (const Json::exception& e) {
    return Error::json(e.what());
  }
  if (!ok) {
    return Error::json(builder.error().empty() ? "unreadable JSON" : builder.error());
  }
  auto& object = root.get_ref<Json::object_t&>();
  auto type = object.find("type");
  if (type == object.end()) return Error::json("missing field 'type'");
  if (!type->second.is_string()) {
    return Error::json("key 'type': expected a string, found " + detail::describe(type->second));
  }
  WsEnvelope envelope;
  envelope.type = std::move(type->second.get_ref<std::string&>());
  if (auto it = object.find("accountId"); it != object.end()) {
    envelope.accountId = std::move(it->second);
  }
  if (auto it = object.find("body"); it != object.end()) envelope.body = std::move(it->second);
  envelope.body_duplicate_key = std::move(builder.body_duplicate_key());
  // The DOM stays charged beside the records: it stands in for every text and JSON value
  // they copy out of it, and is what an Unhandled message keeps.
  const std::size_t left = budget - builder.spent();
  const std::size_t for_records = left > kMessageCost ? left - kMessageCost : 0;
  envelope.memory_budget = for_records;
  envelope.record_budget = for_records;
  return ReadPiece{std::move(envelope), builder.spent()};
}

DxTradeMessage decode_envelope(WsEnvelope& envelope, std::size_t& granted);

// Decodes one piece within what is `left` of its frame's budget, and charges what the
// decoded message keeps until the frame ends.
void decode_piece(std::string_view piece, ParsedFrame& out, std::size_t& left) {
  if (piece.empty() || all_digits(piece)) return;
  if (!out.tracking_id && is_tracking_id(piece)) {
    out.tracking_id.emplace(piece);
    return;
  }
  auto read = read_envelope(piece, left);
  if (!read) {
    if (piece.front() == '{') {
      detail::ws_line("[ws] Failed to parse envelope: {} | raw: {}", read.error().detail(),
                      velk::debug::cut_chars(piece, 300));
    } else {
      detail::ws_line("[ws] Non-JSON frame part ({} chars): {}", piece.size(),
                      velk::debug::cut_chars(piece, 200));
    }
    return;
  }
  WsEnvelope& envelope = read->envelope;
  if (debug_enabled()) {
    velk::debug::write_line(fmt::format("[ws] Got message type={} accountId={}", envelope.type,
                                        detail::compact_json(envelope.accountId)));
  }
  std::size_t granted = 0;
  out.messages.push_back(decode_envelope(envelope, granted));
  left -= std::min(left, read->dom_cost + granted + kMessageCost);
  // The body is still here unless it went into an Unhandled.
  if (piece.size() >= kLargePiece) detail::free_json(envelope.body);
}

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Index of the quote that closes the string whose text starts at `open`, or the frame's end.
// A quote after an odd run of backslashes is escaped.
std::size_t string_end(std::string_view frame, std::size_t open) {
  for (std::size_t at = open;;) {
    const std::size_t quote = frame.find('"', at);
    if (quote == std::string_view::npos) return frame.size();
    std::size_t backslashes = 0;
    while (quote - backslashes > open && frame[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote;
    at = quote + 1;
  }
}

// The characters that matter to the splitter inside a JSON value.
constexpr std::array<bool, 256> kSplitterStops = [] {
  std::array<bool, 256> stops{};
  for (const char c : {'|', '"', '{', '}', '[', ']'}) stops[static_cast<unsigned char>(c)] = true;
  return stops;
}();

// End of the piece that starts at `start`: the next bar, except that a bar inside a string of
// a JSON value (a piece opening with "{" or "[" after whitespace) belongs to the string. Bars
// between the value's tokens or after its end still split.
std::size_t piece_end(std::string_view frame, std::size_t start) {
  std::size_t at = start;
  while (at < frame.size() && is_json_space(frame[at])) ++at;
  if (at < frame.size() && (frame[at] == '{' || frame[at] == '[')) {
    std::size_t depth = 0;
    for (; at < frame.size(); ++at) {
      const char c = frame[at];
      if (!kSplitterStops[static_cast<unsigned char>(c)]) continue;
      if (c == '|') return at;
      if (c == '"') {
        at = string_end(frame, at + 1);
        if (at == frame.size()) return at;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (--depth == 0) {
        ++at;
        break;
      }
    }
  }
  return std::min(frame.find('|', at), frame.size());
}

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

void quotes_to_events(std::vector<PriceQuote>& quotes, std::vector<BrokerEvent>& events) {
  events.reserve(quotes.size());
  for (auto& quote : quotes) events.emplace_back(event::PriceUpdate{std::move(quote)});
}

}  // namespace

namespace detail {

void free_json(Json& value) {
  if (!value.is_structured() || value.empty()) {
    value = nullptr;
    return;
  }
  // Post-order, one leaf at a time, so the only memory used is the path from the root.
  std::vector<Json*> path{&value};
  while (!path.empty()) {
    Json& top = *path.back();
    Json* last = nullptr;
    if (top.is_array() && !top.empty()) {
      last = &top.get_ref<Json::array_t&>().back();
    } else if (top.is_object() && !top.empty()) {
      last = &std::prev(top.get_ref<Json::object_t&>().end())->second;
    }
    if (last == nullptr) {
      path.pop_back();
    } else if (last->is_structured() && !last->empty()) {
      path.push_back(last);
    } else if (top.is_array()) {
      top.get_ref<Json::array_t&>().pop_back();
    } else {
      auto& object = top.get_ref<Json::object_t&>();
      object.erase(std::prev(object.end()));
    }
  }
  value = nullptr;
}

std::size_t json_cost(const Json& value) {
  // Recursion is bounded: the reader refuses nesting deeper than kMaxDepth.
  std::size_t total = 0;
  if (value.is_string()) {
    total = string_value_cost(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    total = container_cost(Json::value_t::array) + value.size() * sizeof(Json) + kBlockOverhead;
    for (const Json& element : value) total += json_cost(element);
  } else if (value.is_object()) {
    total = container_cost(Json::value_t::object);
    for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
      total += kMemberCost + string_cost(key) + json_cost(member);
    }
  }
  return total;
}

std::size_t text_cost(std::size_t length) {
  return length > kSmallString ? length + 1 + kBlockOverhead : 0;
}

namespace {

std::size_t member_cost(const Json& element, std::string_view key) {
  if (!element.is_object()) return 0;
  const auto it = element.find(key);
  return it == element.end() ? 0 : json_cost(*it);
}

bool has(const Json& element, std::string_view key) {
  return element.is_object() && element.contains(key);
}

// A time text made from epoch milliseconds, or a decimal identifier: 20 characters, a few
// more for years past 9999.
const std::size_t kMadeTextCost = text_cost(31);

}  // namespace

template <>
std::size_t bulk_cost<Order>(const Json& element) {
  std::size_t legs = 0;
  if (element.is_object()) {
    if (auto it = element.find("legs"); it != element.end() && it->is_array()) {
      legs = it->size() * sizeof(OrderLeg) + kBlockOverhead;
    }
  }
  // issueTime and transactionTime, when completed from the epoch times.
  const std::size_t times =
      (has(element, "createdTime") ? kMadeTextCost : 0) +
      (has(element, "lastFillTime") || has(element, "modifiedTime") ? kMadeTextCost : 0);
  return member_cost(element, "instruments") + legs + times;
}

template <>
std::size_t bulk_cost<ShortLocateRequest>(const Json& /*element*/) {
  // The identifier, the creation time and the quote's expiry are made, not copied.
  return 3 * kMadeTextCost;
}

template <>
std::size_t bulk_cost<Position>(const Json& element) {
  return member_cost(element, "takeProfit") + member_cost(element, "stopLoss");
}

template <>
std::size_t bulk_cost<DxTradeAccount>(const Json& element) {
  return member_cost(element, "id");
}

std::string compact_json(const Json& value) {
  try {
    return value.dump();
  } catch (const Json::exception&) {
    return {};
  }
}

std::string now_iso() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return epoch_ms_to_iso(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

std::string duplicate_key_error(std::string_view key) {
  return fmt::format("duplicate key '{}'", key);
}

std::string describe(const Json& value) {
  if (value.is_number()) return "number " + compact_json(value);
  return value.type_name();
}

const Json* FieldReader::find(std::string_view key, bool null_allowed) {
  auto it = object_.find(key);
  if (it == object_.end()) return nullptr;
  if (it->is_null()) {
    if (null_allowed || null_rule_ == Null::Absent) return nullptr;
    fail(key, "a value other than null", *it);
    return nullptr;
  }
  return &*it;
}

void FieldReader::fail(std::string_view key, std::string_view expected, const Json& found) {
  if (error_.empty()) error_ = fmt::format("key '{}': expected {}, found {}", key, expected,
                                          describe(found));
}

std::optional<double> FieldReader::number(std::string_view key) {
  const Json* value = find(key, false);
  if (value == nullptr) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  fail(key, "a number", *value);
  return std::nullopt;
}

std::optional<std::int64_t> FieldReader::integer(std::string_view key) {
  const Json* value = find(key, false);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto raw = value->get<Json::number_unsigned_t>();
    if (raw <= static_cast<Json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(raw);
    }
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  }
  fail(key, "a 64-bit integer", *value);
  return std::nullopt;
}

std::optional<std::string> FieldReader::text(std::string_view key) {
  const Json* value = find(key, false);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  fail(key, "a string", *value);
  return std::nullopt;
}

std::optional<std::string> FieldReader::nullable_text(std::string_view key) {
  const Json* value = find(key, true);
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return value->get<std::string>();
  fail(key, "a string or null", *value);
  return std::nullopt;
}

std::optional<bool> FieldReader::boolean(std::string_view key) {
  const Json* value = find(key, false);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>();
  fail(key, "a boolean", *value);
  return std::nullopt;
}

std::optional<std::vector<std::string>> FieldReader::text_list(std::string_view key) {
  const Json* value = find(key, false);
  if (value == nullptr) return std::nullopt;
  if (!value->is_array()) {
    fail(key, "a list of strings", *value);
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(value->size());
  for (const Json& element : *value) {
    if (!element.is_string()) {
      fail(key, "a list of strings", element);
      return std::nullopt;
    }
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<std::int64_t> FieldReader::required_integer(std::string_view key) {
  if (ok() && !object_.contains(key)) {
    error_ = fmt::format("missing field '{}'", key);
    return std::nullopt;
  }
  return integer(key);
}

}  // namespace detail

Account DxTradeAccount::into_normalized() && {
  Account account;
  account.id = value_to_string(id);
  account.account_code = std::move(accountCode);
  account.paper_money = paperMoney;
  account.cash_type = std::move(cashType);
  account.trade_asset_types = std::move(tradeAssetTypes);
  account.currency = std::move(currency);
  return account;
}

bool debug_enabled() {
  if (auto forced = velk::debug::override_value()) return *forced;
  static const bool from_env = velk::debug::read_env_flag();
  return from_env;
}

std::string value_to_string(const Json& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.get<std::string>();
  // Replace rather than throw: identifiers built by hand may hold invalid UTF-8.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ParsedFrame parse_atmosphere_frame(std::string_view frame) {
  ParsedFrame out;
  std::size_t left = std::max(kBudgetFloor, frame.size() * kBytesPerTextByte);
  std::size_t start = 0;
  while (true) {
    const std::size_t end = piece_end(frame, start);
    decode_piece(frame.substr(start, end - start), out, left);
    if (end == frame.size()) break;
    start = end + 1;
  }
  return out;
}

DxTradeMessage WsEnvelope::into_message() && {
  std::size_t granted = 0;
  return decode_envelope(*this, granted);
}

namespace {

// Leaves in `granted` the memory the body's records and events were allowed.
DxTradeMessage decode_envelope(WsEnvelope& envelope, std::size_t& granted) {
  const std::string& type = envelope.type;
  Json& body = envelope.body;
  const std::string account_id = value_to_string(envelope.accountId);
  const detail::Body view{body,
                          envelope.body_duplicate_key,
                          {envelope.record_budget, envelope.memory_budget, &granted}};
  std::optional<DxTradeMessage> decoded;
  // Market data first: it is most of the traffic.
  if (type == "QUOTE") {
    decoded = detail::decode_quotes(view);
  } else if (type == "TRADE") {
    decoded = detail::decode_trades(view);
  } else if (type == "SUMMARY") {
    decoded = detail::decode_summaries(view);
  } else if (type == "ACCOUNTS") {
    decoded = detail::decode_accounts(view);
  } else if (type == "ACCOUNT_SWITCHED") {
    return detail::decode_account_switched(body);
  } else if (type == "ACCOUNT_METRICS") {
    decoded = detail::decode_metrics(view, account_id);
  } else if (type == "ORDERS") {
    decoded = detail::decode_orders(view, account_id);
  } else if (type == "POSITIONS") {
    decoded = detail::decode_positions(view, account_id);
  } else if (type == "INSTRUMENTS") {
    decoded = detail::decode_instruments(view);
  } else if (type == "SHORT_LOCATE_DESTINATIONS") {
    decoded = detail::decode_short_locate_destinations(view);
  } else if (type == "SHORT_LOCATE_ORDER") {
    decoded = detail::decode_short_locate_orders(view);
  } else if (type == "SHORT_LOCATE_UPDATE" || type == "SHORT_LOCATE_QUOTE" ||
             type == "SHORT_LOCATE_STATUS" || type == "SHORT_LOCATE_REQUEST") {
    decoded = detail::decode_short_locate_update(view, type);
  }
  if (decoded) return std::move(*decoded);
  return msg::Unhandled{std::move(envelope.type), std::move(body)};
}

}  // namespace

std::vector<BrokerEvent> into_broker_events(DxTradeMessage message) {
  std::vector<BrokerEvent> events;
  std::visit(
      Overloaded{
          [&](msg::Accounts& m) {
            event::Accounts e;
            e.accounts.reserve(m.available.size());
            for (auto& account : m.available) {
              e.accounts.push_back(std::move(account).into_normalized());
            }
            if (m.current) e.current = std::move(*m.current).into_normalized();
            events.emplace_back(std::move(e));
          },
          [&](msg::AccountSwitched& m) {
            events.emplace_back(event::AccountSwitched{std::move(m.account_id)});
          },
          [&](msg::Metrics& m) {
            events.emplace_back(event::AccountMetrics{m.metrics, std::move(m.account_id)});
          },
          [&](msg::Orders& m) {
            events.emplace_back(event::Orders{std::move(m.account_id), std::move(m.orders)});
          },
          [&](msg::Positions& m) {
            events.emplace_back(
                event::Positions{std::move(m.account_id), std::move(m.positions)});
          },
          [&](msg::Instruments& m) {
            events.emplace_back(event::Instruments{std::move(m.instruments)});
          },
          [&](msg::Quotes& m) { quotes_to_events(m.quotes, events); },
          [&](msg::Trades& m) { quotes_to_events(m.quotes, events); },
          [&](msg::Summaries& m) { quotes_to_events(m.quotes, events); },
          [&](msg::ShortLocateDestinations& m) {
            events.emplace_back(event::ShortLocateDestinations{std::move(m.destinations)});
          },
          [&](msg::ShortLocateUpdate& m) {
            events.emplace_back(event::ShortLocateUpdate{std::move(m.request)});
          },
          [&](msg::ShortLocateOrders& m) {
            events.reserve(m.requests.size());
            for (auto& request : m.requests) {
              events.emplace_back(event::ShortLocateUpdate{std::move(request)});
            }
          },
          [&](msg::Unhandled& m) {
            if (debug_enabled()) {
              const std::string body = detail::compact_json(m.body);
              velk::debug::write_line(fmt::format("[ws] Unhandled message type={} body={}",
                                                  m.type, velk::debug::cut_chars(body, 200)));
            }
            detail::free_json(m.body);
          },
      },
      message);
  return events;
}

}  // namespace velk::dxtrade
