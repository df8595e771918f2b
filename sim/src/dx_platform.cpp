// The platform's answers: routes, logins, orders, short locates, push snapshots and quotes.
#include "dx_platform.hpp"

#include <velk/sim/dx_wire.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace velk::sim::dx {
namespace {

// The per-tick cap in schedule_load rests on this value: 10 ms gives 100 ticks a second, so the
// nominal share is a hundredth of the rate and the cap of a fiftieth is twice that. Change the two
// together.
constexpr auto kLoadTick = std::chrono::milliseconds(10);
// Bounds only the copy that Recorder::text returns; an open record file goes on receiving lines
// past this count.
constexpr std::size_t kMaxRecordedInMemory = 200000;

// Compact output with non-ASCII text left as it is. The replace handler matters because request
// bytes end up in this JSON: with the default handler, invalid UTF-8 would make dump throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Strips spaces and tabs only. The result is a view into the caller's buffer, so it must not
// outlive that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Without a '?' find returns npos, and substr then yields the whole target.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The value of query parameter `name` as sent (no decoding); nullopt when absent.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
  const auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    const auto eq = pair.find('=');
    // When the pair has no '=', eq is npos and the whole pair is taken as the name. The first
    // match wins: in "/x?a=1&a=2&b", "a" gives "1" and "b" gives an empty string, which callers
    // can tell from an absent parameter.
    if (pair.substr(0, eq) == name) {
      return std::string(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

// A query value with %XX escapes decoded; a malformed escape stays as sent.
std::string percent_decode(std::string_view text) {
  // Only %XX is translated; a '+' stays a plus sign. "%41" becomes 4 * 16 + 1 = 65, the letter A,
  // while "%4" or "%zz" is copied through character by character.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Decoding comes after the query has been split, so an escaped "%26" inside a value becomes '&'
// without cutting the value short. Parameter names are compared undecoded.
std::optional<std::string> decoded_param(std::string_view target, std::string_view name) {
  auto raw = query_param(target, name);
  if (!raw) return std::nullopt;
  return percent_decode(*raw);
}

// Accepts a value only if stoll consumes all of it: "12x" stops after 2 of 3 characters and gives
// nullopt. Text that is no number and values out of range make stoll throw, which ends in nullopt
// as well.
std::optional<std::int64_t> int_param(std::string_view target, std::string_view name) {
  const auto raw = query_param(target, name);
  if (!raw || raw->empty()) return std::nullopt;
  std::size_t used = 0;
  try {
    const long long v = std::stoll(*raw, &used);
    if (used != raw->size()) return std::nullopt;
    return v;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An id the platform sends as a number or a text, compared as text.
std::string id_text(const json& value) {
  // Text is returned without the JSON quotes that dump would add, so the number 1001 and the text
  // "1001" compare equal. Null becomes an empty string.
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// Every cookie of every Cookie header, in order.
std::vector<std::pair<std::string, std::string>> request_cookies(const Request& req) {
  // Each pair is split at its first '=', so a cookie value may itself contain '='. Pieces without
  // '=' are skipped, and repeated names are all kept for find_session to try.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : req) {
    if (!beast::iequals(field.name_string(), "cookie")) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos) {
        out.emplace_back(std::string(trim(pair.substr(0, eq))),
                         std::string(trim(pair.substr(eq + 1))));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

// Rounds to whole cents, with halves going away from zero: 100.014 becomes 100.01.
double round_price(double v) { return std::round(v * 100.0) / 100.0; }

}  // namespace

// Checks each comma-separated token without regard to case, after cutting off parameters: "br,
// gzip;q=0.5" yields the tokens "br" and "gzip" and so returns true. A missing header reads as
// empty text and returns false.
bool accepts_gzip(const Request& req) {
  std::string_view rest = req[http::field::accept_encoding];
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view token = trim(rest.substr(0, comma));
    token = trim(token.substr(0, token.find(';')));
    if (beast::iequals(token, "gzip")) return true;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// Name and value pairs in an array, not an object, keep the order of the headers and any name that
// occurs twice.
json header_list(const Request& req) {
  json out = json::array();
  for (const auto& field : req) {
    out.push_back(json::array({std::string(field.name_string()), std::string(field.value())}));
  }
  return out;
}

// Sets only the status and the body; callers that need cookies or another content type change the
// returned Reply.
Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dump(body);
  return r;
}

// Append mode keeps what an earlier run wrote to the same path.
bool Recorder::open(const std::string& path) {
  file_.open(path, std::ios::app);
  return static_cast<bool>(file_);
}

// Stamps the entry with the next sequence number and the time, then writes it to the file, if
// open, and to memory. When memory is full the oldest lines stay and new ones go only to the file,
// but the sequence number still advances.
void Recorder::add(json entry) {
  entry["seq"] = ++seq_;
  entry["time_ms"] = dx_now_ms();
  std::string line = dump(entry);
  // Flushing after each line lets another process read the entry at once, and keeps it if this
  // process dies.
  if (file_.is_open()) file_ << line << '\n' << std::flush;
  if (lines_.size() < kMaxRecordedInMemory) lines_.push_back(std::move(line));
}

std::string Recorder::text() const {
  std::string out;
  for (const auto& l : lines_) out.append(l).append("\n");
  return out;
}

Platform::Platform(net::io_context& io, DxServerOptions& options)
    : scenario_(options.scenario),
      tls_(options.tls),
      quote_timer_(io),
      load_timer_(io),
      rng_(options.scenario.seed) {
  // One token serves all sessions: login_page embeds it and switch_account compares against it. A
  // scenario that sets the token makes it predictable for a test; otherwise each Platform draws
  // its own.
  csrf_ = scenario_.csrf_token.empty() ? dx_uuid() : scenario_.csrf_token;
  // The moving prices live in quotes_, so move_quote leaves the scenario's starting prices
  // untouched.
  for (const auto& q : scenario_.quotes) quotes_.push_back({q.symbol, q.bid, q.ask});
  // A negative option means "not set" and falls back to the scenario. Zero is a real choice: it
  // turns load mode off even if the scenario asks for a rate.
  quotes_per_second_ =
      options.quotes_per_second >= 0 ? options.quotes_per_second : scenario_.quotes_per_second;
  // Parallel to scenario_.routes by index. The routes must keep their number and order from here
  // on, or handle would charge hits to the wrong fault.
  route_hits_.assign(scenario_.routes.size(), 0);
}

// Starts at most one of the two loops. Load mode takes precedence, so the prices are never moved
// by both timers.
void Platform::start_timers() {
  if (quotes_per_second_ > 0) {
    // The load loop works out how many frames are due from this instant, so it must be set before
    // the first tick is scheduled.
    load_start_ = std::chrono::steady_clock::now();
    schedule_load();
  } else if (scenario_.quote_interval_ms > 0 && !quotes_.empty()) {
    // This loop may start only with at least one quote, because tick_quotes draws an index between
    // 0 and quotes_.size() - 1.
    schedule_quotes();
  }
}

// Cancelling completes a pending wait with an error; the handler then returns without scheduling
// the next one, which ends the loop.
void Platform::stop_timers() {
  quote_timer_.cancel();
  load_timer_.cancel();
}

Reply Platform::handle(const Request& req) {
  const std::string_view target = req.target();
  const std::string_view path = path_of(target);
  // Control requests are answered before the fault table is read, so a scenario's faults neither
  // block them nor count them.
  if (path.substr(0, 7) == "/__sim/") return control(req, path);

  // A fault works in one of two ways: with a status it is the whole answer, without one it only
  // lends its delay and action to the real answer.
  Reply fault;
  bool faulted = false;
  for (std::size_t i = 0; i < scenario_.routes.size(); ++i) {
    const auto& f = scenario_.routes[i];
    if (f.path != path) continue;
    if (!f.method.empty() && !beast::iequals(f.method, req.method_string())) continue;
    // Counted per fault: the requests let through first, then the ones it applies to.
    if (route_hits_[i] < f.after) {
      ++route_hits_[i];
      continue;
    }
    // With after = 2 and times = 1, the first two requests raise the count to 2 and pass, the
    // third sees 2 - 2 = 0 and is hit, and the fourth sees 3 - 2 = 1 and passes again. A times of
    // 0 never runs out. Using continue gives later entries for the same path their turn.
    if (f.times > 0 && route_hits_[i] - f.after >= f.times) continue;
    ++route_hits_[i];
    faulted = true;
    fault.delay_ms = f.delay_ms;
    if (f.silent) fault.action = Reply::Action::Silent;
    // Tested after silent, so a fault that sets both is dropped.
    if (f.drop) fault.action = Reply::Action::Drop;
    // Returning here skips route altogether, so a request answered with a canned status changes no
    // session, order or locate.
    if (f.status != 0) {
      fault.status = f.status;
      fault.body = f.body;
      fault.content_type = f.content_type;
      if (!f.location.empty()) fault.headers.emplace_back(http::field::location, f.location);
      return fault;
    }
    // Only the first fault that applies acts on a request; later matches are not counted for it.
    break;
  }
  // The request is carried out in full even when its answer will be delayed, silent or dropped. An
  // order placed under such a fault therefore exists although the client may see no reply.
  Reply reply = route(req, path);
  if (faulted) {
    reply.delay_ms = fault.delay_ms;
    reply.action = fault.action;
  }
  return reply;
}

// Returns nullopt when the upgrade may go ahead, with session_key filled in; otherwise the reply
// to refuse it with. The checks run in the order path, availability, parameters, login, so a
// refusing channel answers 503 even to a client without a session.
std::optional<Reply> Platform::check_upgrade(const Request& req, std::string& session_key) {
  if (path_of(req.target()) != "/client/connector") {
    return json_reply(404, {{"error", "no push channel here"}});
  }
  // refuse_until_ is moved forward by timed_fault_fired, which keeps a client from reconnecting
  // for a while after a timed fault.
  if (scenario_.push.reject || std::chrono::steady_clock::now() < refuse_until_) {
    return json_reply(503, {{"error", "push channel unavailable"}});
  }
  // An absent parameter is nullopt and thus unequal to "websocket", so one comparison covers both
  // the missing and the wrong transport. The tracking id only has to be present.
  if (query_param(req.target(), "X-Atmosphere-Transport") != "websocket" ||
      !query_param(req.target(), "X-Atmosphere-tracking-id")) {
    return json_reply(400, {{"error", "missing Atmosphere parameters"}});
  }
  const auto* session = find_session(req, &session_key);
  if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
  return std::nullopt;
}

// Builds the steps a new channel plays: the tracking id, then accounts, the current account's
// messages, instruments and quotes, with the scenario's delays, injected frames and close worked
// in. Faults that depend on time go out through `timed`. The session key must be one check_upgrade
// accepted, since the lookup below would create an empty session for an unknown key.
std::vector<PushStep> Platform::snapshot_script(const std::string& session_key, TimedFault& timed) {
  std::vector<PushStep> steps;
  auto push = scenario_.push;
  // push is a copy, so clearing fields here leaves the scenario as it was. With times = 2,
  // channels one and two get the faults and the third (3 > 2) does not. Delays, withheld types and
  // injected frames still apply to later channels.
  if (push.times > 0 && ++push_channels_ > push.times) {
    push.silent = false;
    push.close_after.reset();
    push.close_after_seconds = 0;
    push.silent_after_seconds = 0;
  }
  // Filled in before the silent return, so a channel that sends no snapshot still carries its
  // timed faults. 1.5 seconds becomes 1500 ms.
  timed.close_ms = static_cast<int>(push.close_after_seconds * 1000.0);
  timed.silent_ms = static_cast<int>(push.silent_after_seconds * 1000.0);
  timed.abrupt = push.close_abrupt;
  if (push.silent) return steps;
  const std::string tracking = push.tracking_id.empty() ? dx_uuid() : push.tracking_id;
  // Sent in a frame of its own and not counted as a message: close_after and the injection
  // positions count from the frame after it.
  steps.push_back({PushStep::Kind::Frame, 0, dx_frame({tracking})});

  std::vector<std::pair<std::string, std::string>> messages;  // type, envelope
  const std::string current = sessions_[session_key].current_account;
  const DxAccount* account = scenario_.find_account(current);
  json available = json::array();
  for (const auto& a : scenario_.accounts) available.push_back(a.to_wire());
  json accounts_body = {{"availableAccounts", available}};
  // A current account the scenario doesn't know is sent as null; the list of available accounts
  // goes out all the same.
  accounts_body["currentAccount"] = account != nullptr ? account->to_wire() : json();
  const json account_id = account != nullptr ? account->id : json();
  if (!withheld("ACCOUNTS")) {
    messages.emplace_back("ACCOUNTS", dx_envelope("ACCOUNTS", account_id, accounts_body));
  }
  if (account != nullptr) {
    for (auto& m : account_messages(*account)) messages.push_back(std::move(m));
  }
  if (!scenario_.instruments.empty()) {
    messages.emplace_back("INSTRUMENTS",
                          dx_envelope("INSTRUMENTS", account_id, scenario_.instruments));
  }
  if (!quotes_.empty()) messages.emplace_back("QUOTE", quote_envelope(account_id));

  const auto delay_of = [&](const std::string& type) {
    const auto it = push.delay_ms.find(type);
    return it == push.delay_ms.end() ? 0 : it->second;
  };
  // Adds the frames due once `after` messages have been sent. An entry without text is filler: a
  // size of 5 gives "xxxxx".
  const auto inject = [&](std::size_t after) {
    for (const auto& f : push.inject) {
      if (f.after != after) continue;
      steps.push_back(
          {PushStep::Kind::Frame, 0, f.text.empty() ? std::string(f.size, 'x') : f.text});
    }
  };
  const auto close_step = [&] {
    steps.push_back({push.close_abrupt ? PushStep::Kind::Drop : PushStep::Kind::Close, 0, {}});
  };
  // All messages share one frame, so nothing can be put between them: injected frames fit only
  // before it, at 0, or behind it, at the number of payloads sent.
  if (push.batch) {
    inject(0);
    std::vector<std::string> payloads;
    for (const auto& [type, envelope] : messages) payloads.push_back(envelope);
    // Cuts the batch to the messages allowed before the close: close_after = 2 with five payloads
    // keeps the first two.
    if (push.close_after && *push.close_after < payloads.size()) payloads.resize(*push.close_after);
    if (!payloads.empty()) {
      // One frame can have only one delay, so the type of the first message decides it.
      steps.push_back(
          {PushStep::Kind::Frame, delay_of(messages.front().first), dx_frame(payloads)});
    }
    inject(payloads.size());
    if (push.close_after) close_step();
    return steps;
  }
  for (std::size_t i = 0; i < messages.size(); ++i) {
    inject(i);
    // With close_after = 2, messages 0 and 1 go out and the close takes the place of the third.
    // Injection runs first, so a frame injected at the same position still leaves before the
    // close.
    if (push.close_after && *push.close_after == i) {
      close_step();
      return steps;
    }
    steps.push_back(
        {PushStep::Kind::Frame, delay_of(messages[i].first), dx_frame({messages[i].second})});
  }
  inject(messages.size());
  // Reached when close_after is at least the number of messages: the channel then closes after the
  // full snapshot.
  if (push.close_after) close_step();
  return steps;
}

// Opens the window in which check_upgrade answers 503; refuse_seconds = 0 ends it at once. Erasing
// the session as well makes the client log in again, because its cookie no longer finds anything.
void Platform::timed_fault_fired(const std::string& session_key) {
  refuse_until_ =
      std::chrono::steady_clock::now() +
      std::chrono::milliseconds(static_cast<int>(scenario_.push.refuse_seconds * 1000.0));
  if (scenario_.push.expire_session) sessions_.erase(session_key);
}

void Platform::add_sink(const std::shared_ptr<PushSink>& sink) {
  // The list holds weak pointers and doesn't own the channels. Dropping the expired ones whenever
  // a channel is added keeps it from growing with each reconnect; between calls, loops over sinks_
  // must expect dead entries.
  std::erase_if(sinks_, [](const auto& w) { return w.expired(); });
  sinks_.push_back(sink);
}

// Sends the frame to the live channels of all sessions and returns how many it was handed to.
// Market data goes through push_quote, so a sink can treat it apart from other frames.
std::size_t Platform::broadcast(const std::string& frame, bool quote) {
  std::size_t n = 0;
  for (const auto& weak : sinks_) {
    auto sink = weak.lock();
    if (!sink || !sink->live()) continue;
    quote ? sink->push_quote(frame) : sink->push(frame);
    ++n;
  }
  return n;
}

// Tries each cookie with the session name, so an outdated one sent first does not hide a valid one
// behind it. The returned pointer refers into sessions_ and must not be used after the entry is
// erased. key may be null.
Platform::LoginSession* Platform::find_session(const Request& req, std::string* key) {
  for (const auto& [name, value] : request_cookies(req)) {
    if (name != scenario_.session_cookie) continue;
    auto it = sessions_.find(value);
    if (it == sessions_.end()) continue;
    if (key != nullptr) *key = value;
    return &it->second;
  }
  return nullptr;
}

// Consulted for ACCOUNTS, ACCOUNT_METRICS, POSITIONS and ORDERS; the other message types go out
// whatever the list says.
bool Platform::withheld(std::string_view type) const {
  const auto& w = scenario_.push.withhold;
  return std::find(w.begin(), w.end(), type) != w.end();
}

// Shared by the channel snapshot and the account switch, so both send the same messages in the
// same order. A type that is withheld, or metrics that are null, is left out rather than sent
// empty.
std::vector<std::pair<std::string, std::string>> Platform::account_messages(const DxAccount& a) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!a.metrics.is_null() && !withheld("ACCOUNT_METRICS")) {
    out.emplace_back("ACCOUNT_METRICS",
                     dx_envelope("ACCOUNT_METRICS", a.id, {{"allMetrics", a.metrics}}));
  }
  if (!withheld("POSITIONS")) {
    out.emplace_back("POSITIONS", dx_envelope("POSITIONS", a.id, a.positions));
  }
  if (!withheld("ORDERS")) {
    // The account's whole list as it stands, with the orders placed and cancelled since;
    // a scenario's body that is no list goes out as written.
    const json& orders = a.orders.is_array() ? live_orders(a.id_text()) : a.orders;
    out.emplace_back("ORDERS", dx_envelope("ORDERS", a.id, orders));
  }
  return out;
}

// Carries all quotes under a single timestamp. The mark price is the rounded middle: a bid of
// 100.00 and an ask of 100.02 give 100.01.
std::string Platform::quote_envelope(const json& account_id) {
  json body = json::array();
  const auto now = dx_now_ms();
  for (const auto& q : quotes_) {
    body.push_back({{"symbol", q.symbol},
                    {"bid", q.bid},
                    {"ask", q.ask},
                    {"markPrice", round_price((q.bid + q.ask) / 2)},
                    {"date", now}});
  }
  return dx_envelope("QUOTE", account_id, body);
}

Reply Platform::route(const Request& req, std::string_view path) {
  const auto method = req.method();
  if (method == http::verb::get && (path == "/" || path == "/login")) return login_page();
  if (method == http::verb::post && path == "/api/auth/login") return login(req);
  // Kept ahead of the general /api/ check because switch_account looks up the session itself and
  // adds its own CSRF check.
  if (method == http::verb::post && path == "/api/accounts/switch") return switch_account(req);
  // From here on a session is needed before the path is looked at, so an unknown /api/ path gives
  // 401 without a login and 404 with one.
  if (path.substr(0, 5) == "/api/") {
    std::string key;
    LoginSession* session = find_session(req, &key);
    if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
    if (auto reply = trading(req, path, key, *session)) return std::move(*reply);
  }
  return json_reply(404, {{"error", "not found"}, {"path", path}});
}

// Handles the endpoints that need a login and returns nullopt if none matches, which route turns
// into a 404. Changes to orders and prices are pushed to the session's channels before the HTTP
// reply is returned.
std::optional<Reply> Platform::trading(const Request& req, std::string_view path,
                                       const std::string& key, LoginSession& session) {
  using http::verb;
  const auto method = req.method();
  const std::string_view target = req.target();
  if (method == verb::post && path == "/api/prospectiveMetrics/orders/single") {
    // Parsing with exceptions off turns malformed JSON into a discarded value, which is not an
    // object and so ends in the 400 below. The other body-reading endpoints rely on this too.
    const json order = json::parse(req.body(), nullptr, false);
    if (!order.is_object()) return json_reply(400, {{"error", "expected an order object"}});
    return json_reply(200, {{"orderCost", 0.0}, {"commission", 0.0}, {"valid", true}});
  }
  if (method == verb::post && path == "/api/orders/single") return place_order(req, key, session);
  if (method == verb::delete_ && path == "/api/orders/cancel") {
    const auto account = decoded_param(target, "accountId");
    const auto chain = decoded_param(target, "orderChainId");
    if (!account || !chain)
      return json_reply(400, {{"error", "accountId and orderChainId are required"}});
    json& orders = live_orders(*account);
    for (auto& order : orders) {
      // Compared as text because place_order stores the chain id as a number while the query
      // delivers text.
      if (id_text(order.value("orderChainId", json())) != *chain) continue;
      // `order` is a reference into the live list, so the change lasts. The cancelled order stays
      // in the list, and the client learns of it from the full list pushed next.
      order["status"] = "CANCELED";
      order["finalStatus"] = true;
      order["modifiedTime"] = dx_now_ms();
      push_to(key, dx_frame({dx_envelope("ORDERS", account_json(*account), orders)}));
      return json_reply(200, {{"orderChainId", *chain}, {"status", "CANCELED"}});
    }
    return json_reply(404, {{"error", "unknown order"}, {"orderChainId", *chain}});
  }
  if (method == verb::post && path == "/api/positions/close") {
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("positionKey") || !body["positionKey"].is_object() ||
        !body.contains("requestId")) {
      return json_reply(400, {{"error", "expected {\"positionKey\":{...},\"requestId\":...}"}});
    }
    // The position is looked up in the session's current account, and its code is compared as
    // JSON, so the number 5 and the text "5" do not match. A match is only acknowledged; the
    // positions stay as they are.
    const DxAccount* account = scenario_.find_account(session.current_account);
    const json code = body["positionKey"].value("positionCode", json());
    if (account != nullptr) {
      for (const auto& p : account->positions) {
        if (p.is_object() && p.contains("positionKey") &&
            p["positionKey"].value("positionCode", json()) == code) {
          return json_reply(200, {{"requestId", body["requestId"]}, {"status", "ACCEPTED"}});
        }
      }
    }
    return json_reply(404, {{"error", "unknown position"}, {"positionCode", code}});
  }
  if (method == verb::get && path == "/api/suggest") {
    const std::string text = decoded_param(target, "text").value_or("");
    json suggests = json::array();
    for (const auto& i : scenario_.instruments) {
      const std::string symbol = i.value("symbol", std::string());
      // Prefix match without regard to case: "ab" finds "ABC". A symbol shorter than the text
      // yields a shorter piece and can't match, and an empty text suggests nothing.
      if (text.empty() || !beast::iequals(symbol.substr(0, text.size()), text)) continue;
      suggests.push_back({{"id", i.value("id", json())},
                          {"name", symbol},
                          {"description", i.value("description", json())},
                          {"type", i.value("type", json())}});
    }
    return json_reply(200, {{"suggests", suggests}});
  }
  if (method == verb::get && path == "/api/instruments/info") {
    const auto symbol = decoded_param(target, "symbol");
    // These two parameters only have to be present; their values do not affect the answer. The
    // symbol must match exactly, including case.
    if (!symbol || !query_param(target, "timezoneOffset") ||
        !query_param(target, "withExDividends")) {
      return json_reply(400,
                        {{"error", "symbol, timezoneOffset and withExDividends are required"}});
    }
    for (const auto& i : scenario_.instruments) {
      if (i.value("symbol", std::string()) == *symbol) return json_reply(200, i);
    }
    return json_reply(404, {{"error", "unknown symbol"}, {"symbol", *symbol}});
  }
  if (method == verb::put && path == "/api/instruments/subscribeInstrumentSymbols") {
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("instruments") || !body["instruments"].is_array()) {
      return json_reply(400, {{"error", "expected {\"instruments\":[...]}"}});
    }
    json known = json::array();
    for (const auto& symbol : body["instruments"]) {
      for (const auto& i : scenario_.instruments) {
        if (i.value("symbol", json()) == symbol) known.push_back(i);
      }
    }
    // Pushes the full records of the symbols found, in the order requested. Unknown symbols are
    // missing from the push but still appear in the reply, which echoes the request.
    if (!known.empty()) push_to(key, dx_frame({dx_envelope("INSTRUMENTS", json(), known)}));
    return json_reply(200, {{"subscribed", body["instruments"]}});
  }
  if (method == verb::put && path == "/api/marketdata") {
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("symbolsToAdd") || !body["symbolsToAdd"].is_array()) {
      return json_reply(400,
                        {{"error", "expected {\"symbolsToAdd\":[...],\"symbolsToRemove\":[...]}"}});
    }
    for (const auto& symbol : body["symbolsToAdd"]) {
      if (!symbol.is_string()) continue;
      const auto name = symbol.get<std::string>();
      const bool have = std::any_of(quotes_.begin(), quotes_.end(),
                                    [&](const QuoteState& q) { return q.symbol == name; });
      // quotes_ is shared by all sessions, so a symbol added by one client shows up in everyone's
      // quotes. A symbol already present keeps its current price; a new one starts at 100.00 /
      // 100.02.
      if (!have) quotes_.push_back({name, 100.0, 100.02});
    }
    // The current prices at once; the quote timer keeps them moving.
    if (!quotes_.empty()) push_to(key, dx_frame({quote_envelope(json())}));
    return json_reply(200, {{"symbolsToAdd", body["symbolsToAdd"]}});
  }
  if (method == verb::post && path == "/api/orders/historyToOrders") {
    const auto from = int_param(target, "from");
    const auto to = int_param(target, "to");
    if (!from || !to) return json_reply(400, {{"error", "from and to must be integers"}});
    // The orders travel over the push channel; the HTTP reply below has an empty body.
    replay_history(key, session.current_account, *from, *to);
    Reply r;
    r.body.clear();
    return r;
  }
  // The prefix "/api/shortlocate/" is 17 characters long, so the rest is the bare action, such as
  // "issue".
  if (method == verb::post && path.substr(0, 17) == "/api/shortlocate/") {
    return short_locate(target, path.substr(17), key);
  }
  return std::nullopt;
}

// Accepts an order with exactly one leg, adds it to the account's live list and pushes that list.
// No code here fills orders, so it stays WORKING until it is cancelled.
Reply Platform::place_order(const Request& req, const std::string& key,
                            const LoginSession& session) {
  const json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("legs") || !body["legs"].is_array() ||
      body["legs"].size() != 1 || !body["legs"][0].is_object() || !body.contains("orderType") ||
      !body.contains("orderSide") || !body.contains("quantity") || !body.contains("requestId")) {
    return json_reply(400, {{"error", "malformed order"}});
  }
  std::string account = body.value("accountId", std::string());
  // An order that names no account goes to the one the session is currently on.
  if (account.empty()) account = session.current_account;
  const json& leg = body["legs"][0];
  const double quantity = body["quantity"].is_number() ? body["quantity"].get<double>() : 0.0;
  const std::int64_t id = ++next_order_id_;
  const auto now = dx_now_ms();
  // The same id serves as order id and chain id, which is how the cancel endpoint finds the order
  // later. Quantities are stored without sign, so -100 becomes 100 and the direction rests on the
  // side as sent. Nothing is filled yet, so the remaining quantity equals the full one.
  json order = {{"account", account},
                {"orderId", id},
                {"orderCode", fmt::format("OC-{}", id)},
                {"version", 1},
                {"clientOrderId", body["requestId"]},
                {"legCount", 1},
                {"type", body["orderType"]},
                {"instrument", leg.value("symbol", json())},
                {"status", "WORKING"},
                {"finalStatus", false},
                {"side", body["orderSide"]},
                {"tif", body.value("timeInForce", json())},
                {"orderChainId", id},
                {"quantity", std::fabs(quantity)},
                {"filledQuantity", 0},
                {"remainingQuantity", std::fabs(quantity)},
                {"createdTime", now},
                {"legs", json::array({{{"instrument", leg.value("symbol", json())},
                                       {"positionEffect", leg.value("positionEffect", json())},
                                       {"legRatio", 1},
                                       {"quantity", std::fabs(quantity)},
                                       {"filledQuantity", 0},
                                       {"remainingQuantity", std::fabs(quantity)}}})}};
  if (body.contains("limitPrice")) order["limitPrice"] = body["limitPrice"];
  json& orders = live_orders(account);
  orders.push_back(order);
  // Like the platform, the account's whole list: it replaces the one the client holds.
  push_to(key, dx_frame({dx_envelope("ORDERS", account_json(account), orders)}));
  return json_reply(200, {{"orderId", id}, {"requestId", body["requestId"]}});
}

// The first use of an account copies the scenario's orders into orders_; from then on that copy is
// the current state and the scenario's list stays unchanged. An account without a list starts
// empty. Callers edit the returned reference in place, and must use the same text for the same
// account or they get separate lists.
json& Platform::live_orders(const std::string& account) {
  auto it = orders_.find(account);
  if (it != orders_.end()) return it->second;
  const DxAccount* a = scenario_.find_account(account);
  return orders_[account] = a != nullptr && a->orders.is_array() ? a->orders : json::array();
}

// Gives the id in the JSON type the scenario uses, so a numeric id stays a number in envelopes. An
// unknown account is sent as the text it was asked for with.
json Platform::account_json(const std::string& account) const {
  const DxAccount* a = scenario_.find_account(account);
  return a != nullptr ? a->id : json(account);
}

void Platform::replay_history(const std::string& key, const std::string& account, std::int64_t from,
                              std::int64_t to) {
  json picked = json::array();
  const auto consider = [&](const json& list) {
    if (!list.is_array()) return;
    for (const auto& order : list) {
      std::optional<std::int64_t> when;
      // createdTime is preferred and modifiedTime stands in if it is missing or not an integer. An
      // order with neither is picked whatever the range; both ends of the range are inclusive.
      for (const char* k : {"createdTime", "modifiedTime"}) {
        if (order.is_object() && order.contains(k) && order[k].is_number_integer()) {
          when = order[k].get<std::int64_t>();
          break;
        }
      }
      if (!when || (*when >= from && *when <= to)) picked.push_back(order);
    }
  };
  consider(live_orders(account));
  if (const DxAccount* a = scenario_.find_account(account)) consider(a->history);
  if (picked.empty()) return;
  // A batch size of 0 means everything in one frame. The early return above ensures picked.size()
  // is not 0, so the step is always positive and the loop ends. Five orders with a batch of 2 go
  // out as 2, 2 and 1.
  const std::size_t batch = scenario_.history_batch == 0 ? picked.size() : scenario_.history_batch;
  for (std::size_t i = 0; i < picked.size(); i += batch) {
    json part = json::array();
    for (std::size_t k = i; k < std::min(picked.size(), i + batch); ++k) part.push_back(picked[k]);
    push_to(key, dx_frame({dx_envelope("ORDERS", account_json(account), part)}));
  }
}

// "issue" creates a locate with an immediate offer and stores it; "accept" and "decline" then look
// it up by id. The state lives in locates_, and progress is reported through pushes to the
// session.
Reply Platform::short_locate(std::string_view target, std::string_view action,
                             const std::string& key) {
  const auto account = decoded_param(target, "accountId");
  if (!account) return json_reply(400, {{"error", "accountId is required"}});
  if (action == "issue") {
    const auto symbol = decoded_param(target, "symbol");
    const auto quantity = int_param(target, "quantity");
    if (!symbol || symbol->empty() || !quantity || *quantity <= 0) {
      return json_reply(400, {{"error", "symbol and a positive quantity are required"}});
    }
    const std::int64_t id = ++next_locate_id_;
    const std::string provider =
        scenario_.locate_destinations.empty() ? "" : scenario_.locate_destinations.front();
    json order = {{"orderId", id},
                  {"accountId", *account},
                  {"createdTime", dx_now_ms()},
                  {"state", "PRICE_INQUIRED"},
                  {"symbol", *symbol},
                  {"requestedQuantity", *quantity},
                  {"provider", provider}};
    // The offer starts as a copy of the inquiry, so both states can go out in one frame, inquiry
    // first, with the same id.
    json offer = order;
    offer["state"] = "LOCATE_OFFER_RECEIVED";
    offer["offerQuantity"] = *quantity;
    offer["offerPrice"] = 0.05;
    // At 0.05 a share, 100 shares come to 5.00.
    offer["totalPrice"] = 0.05 * static_cast<double>(*quantity);
    // Despite its name the field holds a point in time, 60,000 ms from now, not a duration.
    offer["expiresIn"] = dx_now_ms() + 60'000;
    // Stored under the id as text, since accept and decline receive it as a query parameter.
    locates_[std::to_string(id)] = offer;
    push_to(key,
            dx_frame(
                {dx_envelope("SHORT_LOCATE_DESTINATIONS", account_json(*account),
                             {{"destinationCodes", scenario_.locate_destinations}}),
                 dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({order})),
                 dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({offer}))}));
    return json_reply(200, {{"orderId", id}});
  }
  const bool accept = action == "accept";
  if (!accept && action != "decline") return json_reply(404, {{"error", "not found"}});
  // The two actions name the same id differently: shortLocateOrderId for accept, locateId for
  // decline.
  const auto id = decoded_param(target, accept ? "shortLocateOrderId" : "locateId");
  if (!id) return json_reply(400, {{"error", "locate id is required"}});
  const auto it = locates_.find(*id);
  if (it == locates_.end()) return json_reply(404, {{"error", "unknown locate"}, {"id", *id}});
  json& offer = it->second;
  // Copies what it needs out of the stored offer. `offer` refers into locates_, so it must not be
  // used after the erase in the decline branch.
  json update = {{"id", *id},
                 {"symbol", offer["symbol"]},
                 {"requestedQuantity", offer["requestedQuantity"]},
                 {"destination", offer["provider"]},
                 {"status", accept ? "ACCEPTED" : "DECLINED"},
                 {"createdTime", offer["createdTime"]}};
  std::vector<std::string> payloads;
  // Accepting keeps the offer with its new state and sends both the order and a status with the
  // costs. Declining sends a single update and forgets the locate, so declining again gives 404.
  if (accept) {
    offer["state"] = "LOCATE_OFFER_ACCEPTED";
    update["availableQuantity"] = offer["offerQuantity"];
    update["ratePerShare"] = offer["offerPrice"];
    update["totalCost"] = offer["totalPrice"];
    payloads.push_back(
        dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({offer})));
    payloads.push_back(dx_envelope("SHORT_LOCATE_STATUS", account_json(*account), update));
  } else {
    payloads.push_back(dx_envelope("SHORT_LOCATE_UPDATE", account_json(*account), update));
    locates_.erase(it);
  }
  push_to(key, dx_frame(payloads));
  return json_reply(200, {{"id", *id}, {"status", accept ? "ACCEPTED" : "DECLINED"}});
}

// Reaches every open channel of the session, so two connections on one login both get the frame.
// Without a channel the frame is lost, but a later snapshot still shows the current orders.
void Platform::push_to(const std::string& key, const std::string& frame) {
  for (const auto& weak : sinks_) {
    auto sink = weak.lock();
    if (sink && sink->session_key() == key) sink->push(frame);
  }
}

Reply Platform::login_page() {
  Reply r;
  r.content_type = "text/html; charset=UTF-8";
  r.body = fmt::format(
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"csrf\" content=\"{}\">\n<title>DXtrade</title>\n</head>\n"
      "<body><div id=\"app\">Loading the trading platform&hellip;</div></body>\n</html>\n",
      csrf_);
  for (const auto& c : scenario_.page_cookies) r.headers.emplace_back(http::field::set_cookie, c);
  return r;
}

Reply Platform::login(const Request& req) {
  const json body = json::parse(req.body(), nullptr, false);
  if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return json_reply(400, {{"error", "expected {\"username\":...,\"password\":...}"}});
  }
  const auto username = body["username"].get<std::string>();
  const auto password = body["password"].get<std::string>();
  const bool known =
      std::any_of(scenario_.users.begin(), scenario_.users.end(),
                  [&](const auto& u) { return u.username == username && u.password == password; });
  // A refused login is still answered with status 200, so the client has to read "successful".
  // login_reject refuses even correct credentials.
  if (!known || scenario_.login_reject) {
    return json_reply(200, {{"loginInfoTO",
                             {{"successful", false},
                              {"errorCode", "INVALID_CREDENTIALS"},
                              {"message", "Invalid username or password"}}}});
  }
  // The random key is both the cookie value and the index into sessions_. A new session starts on
  // the scenario's current account.
  const std::string key = dx_random_hex(16);
  sessions_[key] = {username, scenario_.current_account};
  Reply r = json_reply(200, {{"loginInfoTO", {{"successful", true}, {"username", username}}}});
  // Secure is added only under TLS, because a client would not send such a cookie back over plain
  // HTTP.
  r.headers.emplace_back(http::field::set_cookie,
                         fmt::format("{}={}; Path=/; HttpOnly{}", scenario_.session_cookie, key,
                                     tls_ ? "; Secure" : ""));
  for (const auto& c : scenario_.login_cookies) r.headers.emplace_back(http::field::set_cookie, c);
  return r;
}

Reply Platform::switch_account(const Request& req) {
  std::string key;
  LoginSession* session = find_session(req, &key);
  if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
  if (scenario_.require_csrf && req["X-CSRF-Token"] != csrf_) {
    return json_reply(403, {{"error", "invalid CSRF token"}});
  }
  const auto id = query_param(req.target(), "accountId");
  if (!id || id->empty()) return json_reply(400, {{"error", "accountId is required"}});
  const DxAccount* account = scenario_.find_account(*id);
  if (account == nullptr)
    return json_reply(404, {{"error", "unknown account"}, {"accountId", *id}});
  // The switch belongs to this session alone. Later snapshots, orders without an account, position
  // closes and history replays of the session use the new account.
  session->current_account = *id;

  // The switch notice comes first in the frame, so the client knows the account has changed before
  // it reads that account's metrics, positions and orders.
  std::vector<std::string> payloads = {
      dx_envelope("ACCOUNT_SWITCHED", account->id, {{"accountId", *id}})};
  for (auto& [type, envelope] : account_messages(*account)) payloads.push_back(std::move(envelope));
  const std::string frame = dx_frame(payloads);
  for (const auto& weak : sinks_) {
    auto sink = weak.lock();
    if (sink && sink->session_key() == key) sink->push(frame);
  }
  Reply r = json_reply(200, {{"accountId", *id}});
  for (const auto& c : scenario_.switch_cookies) r.headers.emplace_back(http::field::set_cookie, c);
  return r;
}

Reply Platform::control(const Request& req, std::string_view path) {
  Reply r;
  // Control traffic is marked as not to be recorded, so fetching the log doesn't add to it.
  // json_reply builds a fresh Reply, which is why the branches using it set the flag again.
  r.record = false;
  if (req.method() == http::verb::get && path == "/__sim/requests") {
    r.content_type = "application/x-ndjson";
    r.body = recorder_.text();
  } else if (req.method() == http::verb::get && path == "/__sim/health") {
    r = json_reply(200, {{"ok", true}, {"push_channels", live_sinks()}});
    r.record = false;
  } else if (req.method() == http::verb::post && path == "/__sim/push") {
    // The body goes out verbatim as one frame: tests push any envelope or garbage.
    r = json_reply(200, {{"sent_to", broadcast(req.body(), false)}});
    r.record = false;
  } else {
    r = json_reply(404, {{"error", "unknown control endpoint"}});
    r.record = false;
  }
  return r;
}

// Counts by locking each entry, because sinks_ keeps expired channels until the next add_sink and
// its size would be too high.
std::size_t Platform::live_sinks() const {
  return static_cast<std::size_t>(std::count_if(sinks_.begin(), sinks_.end(), [](const auto& w) {
    auto s = w.lock();
    return s && s->live();
  }));
}

// A one-shot wait that its own handler renews after the tick, so ticks never overlap. The handler
// holds a plain `this`, so the Platform must outlive the pending wait.
void Platform::schedule_quotes() {
  quote_timer_.expires_after(std::chrono::milliseconds(scenario_.quote_interval_ms));
  quote_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    tick_quotes();
    schedule_quotes();
  });
}

// Moves the middle price by a random share with a standard deviation of 0.05 percent and keeps the
// spread. From 100.00 / 100.02 a step of 0.001 gives a middle of 100.11, hence 100.10 / 100.12.
// The floors keep the spread at a cent or more and the middle at two cents or more.
void Platform::move_quote(QuoteState& q) {
  std::normal_distribution<double> step(0.0, 0.0005);
  const double spread = std::max(0.01, q.ask - q.bid);
  const double mid = std::max(0.02, (q.bid + q.ask) / 2 * (1.0 + step(rng_)));
  q.bid = round_price(mid - spread / 2);
  // Derived from the rounded bid, not from the middle, so that rounding the two sides separately
  // can't change the spread.
  q.ask = round_price(q.bid + spread);
}

void Platform::tick_quotes() {
  for (auto& q : quotes_) move_quote(q);
  // Stays null because market data belongs to no account.
  const json account_id;
  std::vector<std::string> payloads = {quote_envelope(account_id)};
  if (scenario_.trades) {
    // Needs at least one quote: with none, size() - 1 would wrap around to a huge upper bound.
    std::uniform_int_distribution<std::size_t> pick(0, quotes_.size() - 1);
    std::uniform_int_distribution<int> qty(1, 500);
    const auto& q = quotes_[pick(rng_)];
    const int quantity = qty(rng_);
    json trade = json::array({{{"symbol", q.symbol},
                               {"last", round_price((q.bid + q.ask) / 2)},
                               {"volume", quantity * 37},
                               {"quantity", quantity},
                               {"time", dx_now_ms()},
                               {"lastDirection", 1}}});
    payloads.push_back(dx_envelope("TRADE", account_id, trade));
  }
  // Quotes and the trade go out as separate frames, both marked as market data.
  for (const auto& p : payloads) broadcast(dx_frame({p}), true);
}

void Platform::schedule_load() {
  load_timer_.expires_after(kLoadTick);
  load_timer_.async_wait([this](beast::error_code ec) {
    if (ec) return;
    // Frames owed since the start, so timer lateness does not lower the rate.
    const auto elapsed = std::chrono::steady_clock::now() - load_start_;
    const auto due = static_cast<std::uint64_t>(std::chrono::duration<double>(elapsed).count() *
                                                quotes_per_second_);
    // At most twice the nominal share per tick, so a rate the machine cannot keep up with
    // never starves the sockets; a backlog beyond one second is forgiven.
    const auto per_tick =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quotes_per_second_) / 50);
    // At 1000 a second with 500 sent and 2000 due, 2000 exceeds 1500, so the count jumps to 1000
    // and those 500 frames are never sent.
    if (due > load_sent_ + static_cast<std::uint64_t>(quotes_per_second_)) {
      load_sent_ = due - static_cast<std::uint64_t>(quotes_per_second_);
    }
    // load_sent_ is both the number of frames accounted for and the index that walks through the
    // quotes in turn. At 5000 a second a tick normally owes 50 frames; if one comes 50 ms late,
    // 250 are due, 100 go out now and the rest follow in later ticks.
    for (std::uint64_t n = 0; load_sent_ < due && n < per_tick; ++n, ++load_sent_) {
      QuoteState fallback{"LOAD", 100.0, 100.02};
      // Without quotes the load still runs on a made-up symbol. It is created anew for each frame,
      // so its price varies around 100 without drifting.
      QuoteState& q = quotes_.empty() ? fallback : quotes_[load_sent_ % quotes_.size()];
      move_quote(q);
      // Built by hand: this path runs tens of thousands of times a second.
      const std::string envelope = fmt::format(
          R"({{"accountId":null,"body":[{{"ask":{},"bid":{},"date":{},"markPrice":{},"symbol":{}}}],"type":"QUOTE"}})",
          q.ask, q.bid, dx_now_ms(), round_price((q.bid + q.ask) / 2), json(q.symbol).dump());
      broadcast(dx_frame({envelope}), true);
    }
    // Renewed only after the frames have been handed out, so a slow tick delays the next one
    // instead of overlapping it.
    schedule_load();
  });
}

}  // namespace velk::sim::dx
