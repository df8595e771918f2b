// The DXtrade platform simulator on Boost.Beast: one io_context on one thread, so the platform
// state (sessions, open push channels, quotes, recording) needs no locks. The platform logic
// (`Platform`) knows nothing of the stream type; the HTTP and WebSocket sessions are templates
// over plain TCP and TLS streams and only move bytes.
#include <velk/sim/dx_server.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>
#include <velk/sim/dx_tls.hpp>
#include <velk/sim/dx_wire.hpp>

namespace velk::sim {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using nlohmann::json;
using Request = http::request<http::string_body>;
using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// A push channel whose client reads slower than we push drops live quotes beyond this many
// queued frames instead of growing without bound.
constexpr std::size_t kMaxQueuedQuoteFrames = 1024;
constexpr auto kLoadTick = std::chrono::milliseconds(10);
constexpr std::size_t kMaxRecordedInMemory = 200000;

std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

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
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    if (text[i] == '%' && i + 2 < text.size() &&
        hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::string> decoded_param(std::string_view target, std::string_view name) {
  auto raw = query_param(target, name);
  if (!raw) return std::nullopt;
  return percent_decode(*raw);
}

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
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// Every cookie of every Cookie header, in order.
std::vector<std::pair<std::string, std::string>> request_cookies(const Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& field : req) {
    if (!beast::iequals(field.name_string(), "cookie")) continue;
    std::string_view rest = field.value();
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      std::string_view pair = trim(rest.substr(0, semi));
      const auto eq = pair.find('=');
      if (eq != std::string_view::npos) {
        out.emplace_back(std::string(trim(pair.substr(0, eq))), std::string(trim(pair.substr(eq + 1))));
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  return out;
}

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

json header_list(const Request& req) {
  json out = json::array();
  for (const auto& field : req) {
    out.push_back(json::array({std::string(field.name_string()), std::string(field.value())}));
  }
  return out;
}

// What the platform answers to one request.
struct Reply {
  enum class Action { Answer, Silent, Drop };
  Action action = Action::Answer;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<http::field, std::string>> headers;
  int delay_ms = 0;
  bool record = true;  // control requests stay out of the recording
};

Reply json_reply(int status, const json& body) {
  Reply r;
  r.status = status;
  r.body = dump(body);
  return r;
}

class Recorder {
 public:
  bool open(const std::string& path) {
    file_.open(path, std::ios::app);
    return static_cast<bool>(file_);
  }
  void add(json entry) {
    entry["seq"] = ++seq_;
    entry["time_ms"] = dx_now_ms();
    std::string line = dump(entry);
    if (file_.is_open()) file_ << line << '\n' << std::flush;
    if (lines_.size() < kMaxRecordedInMemory) lines_.push_back(std::move(line));
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines_) out.append(l).append("\n");
    return out;
  }

 private:
  std::ofstream file_;
  std::vector<std::string> lines_;
  std::uint64_t seq_ = 0;
};

// An open push channel as the platform sees it; implemented by WsSession<Stream>.
class PushSink {
 public:
  virtual ~PushSink() = default;
  virtual void push(std::string frame) = 0;
  // Live quotes: dropped when the client lags too far behind.
  virtual void push_quote(std::string frame) = 0;
  virtual const std::string& session_key() const = 0;
  virtual bool live() const = 0;
};

// A push channel's timed fault, counted from the end of its snapshot (0: none).
struct TimedFault {
  int close_ms = 0;
  int silent_ms = 0;
  bool abrupt = false;
};

// One step of a push channel's script.
struct PushStep {
  enum class Kind { Frame, Close, Drop };
  Kind kind = Kind::Frame;
  int delay_ms = 0;
  std::string frame;
};

struct QuoteState {
  std::string symbol;
  double bid = 0;
  double ask = 0;
};

double round_price(double v) { return std::round(v * 100.0) / 100.0; }

// Login sessions, push channels, quotes and the recording, shared by every connection.
class Platform {
 public:
  Platform(net::io_context& io, DxServerOptions& options)
      : io_(io),
        scenario_(options.scenario),
        tls_(options.tls),
        quote_timer_(io),
        load_timer_(io),
        rng_(options.scenario.seed) {
    csrf_ = scenario_.csrf_token.empty() ? dx_uuid() : scenario_.csrf_token;
    for (const auto& q : scenario_.quotes) quotes_.push_back({q.symbol, q.bid, q.ask});
    quotes_per_second_ =
        options.quotes_per_second >= 0 ? options.quotes_per_second : scenario_.quotes_per_second;
    route_hits_.assign(scenario_.routes.size(), 0);
  }

  Recorder& recorder() { return recorder_; }
  std::uint64_t next_conn_id() { return ++conn_ids_; }

  void start_timers() {
    if (quotes_per_second_ > 0) {
      load_start_ = std::chrono::steady_clock::now();
      schedule_load();
    } else if (scenario_.quote_interval_ms > 0 && !quotes_.empty()) {
      schedule_quotes();
    }
  }

  void stop_timers() {
    quote_timer_.cancel();
    load_timer_.cancel();
  }

  Reply handle(const Request& req) {
    const std::string_view target = req.target();
    const std::string_view path = path_of(target);
    if (path.substr(0, 7) == "/__sim/") return control(req, path);

    Reply fault;
    bool faulted = false;
    for (std::size_t i = 0; i < scenario_.routes.size(); ++i) {
      const auto& f = scenario_.routes[i];
      if (f.path != path) continue;
      if (!f.method.empty() && !beast::iequals(f.method, req.method_string())) continue;
      if (f.times > 0 && route_hits_[i] >= f.times) continue;
      ++route_hits_[i];
      faulted = true;
      fault.delay_ms = f.delay_ms;
      if (f.silent) fault.action = Reply::Action::Silent;
      if (f.drop) fault.action = Reply::Action::Drop;
      if (f.status != 0) {
        fault.status = f.status;
        fault.body = f.body;
        fault.content_type = f.content_type;
        if (!f.location.empty()) fault.headers.emplace_back(http::field::location, f.location);
        return fault;
      }
      break;
    }
    Reply reply = route(req, path);
    if (faulted) {
      reply.delay_ms = fault.delay_ms;
      reply.action = fault.action;
    }
    return reply;
  }

  // Checks an upgrade to the push channel; the rejection to send, or nullopt and the key of
  // the login session it belongs to.
  std::optional<Reply> check_upgrade(const Request& req, std::string& session_key) {
    if (path_of(req.target()) != "/client/connector") {
      return json_reply(404, {{"error", "no push channel here"}});
    }
    if (scenario_.push.reject || std::chrono::steady_clock::now() < refuse_until_) {
      return json_reply(503, {{"error", "push channel unavailable"}});
    }
    if (query_param(req.target(), "X-Atmosphere-Transport") != "websocket" ||
        !query_param(req.target(), "X-Atmosphere-tracking-id")) {
      return json_reply(400, {{"error", "missing Atmosphere parameters"}});
    }
    const auto* session = find_session(req, &session_key);
    if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
    return std::nullopt;
  }

  // The frames a new push channel sends: tracking id, then the snapshot of the session's
  // current account, with the scenario's delays, injections and close.
  std::vector<PushStep> snapshot_script(const std::string& session_key, TimedFault& timed) {
    std::vector<PushStep> steps;
    auto push = scenario_.push;
    if (push.times > 0 && ++push_channels_ > push.times) {
      push.silent = false;
      push.close_after.reset();
      push.close_after_seconds = 0;
      push.silent_after_seconds = 0;
    }
    timed.close_ms = static_cast<int>(push.close_after_seconds * 1000.0);
    timed.silent_ms = static_cast<int>(push.silent_after_seconds * 1000.0);
    timed.abrupt = push.close_abrupt;
    if (push.silent) return steps;
    const std::string tracking = push.tracking_id.empty() ? dx_uuid() : push.tracking_id;
    steps.push_back({PushStep::Kind::Frame, 0, dx_frame({tracking})});

    std::vector<std::pair<std::string, std::string>> messages;  // type, envelope
    const std::string current = sessions_[session_key].current_account;
    const DxAccount* account = scenario_.find_account(current);
    json available = json::array();
    for (const auto& a : scenario_.accounts) available.push_back(a.to_wire());
    json accounts_body = {{"availableAccounts", available}};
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
    const auto inject = [&](std::size_t after) {
      for (const auto& f : push.inject) {
        if (f.after != after) continue;
        steps.push_back({PushStep::Kind::Frame, 0, f.text.empty() ? std::string(f.size, 'x') : f.text});
      }
    };
    const auto close_step = [&] {
      steps.push_back({push.close_abrupt ? PushStep::Kind::Drop : PushStep::Kind::Close, 0, {}});
    };
    if (push.batch) {
      inject(0);
      std::vector<std::string> payloads;
      for (const auto& [type, envelope] : messages) payloads.push_back(envelope);
      if (push.close_after && *push.close_after < payloads.size()) payloads.resize(*push.close_after);
      if (!payloads.empty()) {
        steps.push_back({PushStep::Kind::Frame, delay_of(messages.front().first), dx_frame(payloads)});
      }
      inject(payloads.size());
      if (push.close_after) close_step();
      return steps;
    }
    for (std::size_t i = 0; i < messages.size(); ++i) {
      inject(i);
      if (push.close_after && *push.close_after == i) {
        close_step();
        return steps;
      }
      steps.push_back({PushStep::Kind::Frame, delay_of(messages[i].first), dx_frame({messages[i].second})});
    }
    inject(messages.size());
    if (push.close_after) close_step();
    return steps;
  }

  // A channel's timed fault went off: refuse upgrades for a while and maybe end the login.
  void timed_fault_fired(const std::string& session_key) {
    refuse_until_ = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<int>(scenario_.push.refuse_seconds * 1000.0));
    if (scenario_.push.expire_session) sessions_.erase(session_key);
  }

  void add_sink(const std::shared_ptr<PushSink>& sink) {
    std::erase_if(sinks_, [](const auto& w) { return w.expired(); });
    sinks_.push_back(sink);
  }

  // A raw frame to every push channel whose snapshot is done.
  std::size_t broadcast(const std::string& frame, bool quote) {
    std::size_t n = 0;
    for (const auto& weak : sinks_) {
      auto sink = weak.lock();
      if (!sink || !sink->live()) continue;
      quote ? sink->push_quote(frame) : sink->push(frame);
      ++n;
    }
    return n;
  }

 private:
  struct LoginSession {
    std::string username;
    std::string current_account;
  };

  LoginSession* find_session(const Request& req, std::string* key = nullptr) {
    for (const auto& [name, value] : request_cookies(req)) {
      if (name != scenario_.session_cookie) continue;
      auto it = sessions_.find(value);
      if (it == sessions_.end()) continue;
      if (key != nullptr) *key = value;
      return &it->second;
    }
    return nullptr;
  }

  bool withheld(std::string_view type) const {
    const auto& w = scenario_.push.withhold;
    return std::find(w.begin(), w.end(), type) != w.end();
  }

  // An account's snapshot messages, as pushed on a new channel and after a switch.
  std::vector<std::pair<std::string, std::string>> account_messages(const DxAccount& a) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!a.metrics.is_null() && !withheld("ACCOUNT_METRICS")) {
      out.emplace_back("ACCOUNT_METRICS",
                       dx_envelope("ACCOUNT_METRICS", a.id, {{"allMetrics", a.metrics}}));
    }
    if (!withheld("POSITIONS")) {
      out.emplace_back("POSITIONS", dx_envelope("POSITIONS", a.id, a.positions));
    }
    if (!withheld("ORDERS")) out.emplace_back("ORDERS", dx_envelope("ORDERS", a.id, a.orders));
    return out;
  }

  std::string quote_envelope(const json& account_id) {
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

  Reply route(const Request& req, std::string_view path) {
    const auto method = req.method();
    if (method == http::verb::get && (path == "/" || path == "/login")) return login_page();
    if (method == http::verb::post && path == "/api/auth/login") return login(req);
    if (method == http::verb::post && path == "/api/accounts/switch") return switch_account(req);
    if (path.substr(0, 5) == "/api/") {
      std::string key;
      LoginSession* session = find_session(req, &key);
      if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
      if (auto reply = trading(req, path, key, *session)) return std::move(*reply);
    }
    return json_reply(404, {{"error", "not found"}, {"path", path}});
  }

  // The logged-in API: orders, positions, instruments, quotes, history and short locates.
  std::optional<Reply> trading(const Request& req, std::string_view path, const std::string& key,
                               LoginSession& session) {
    using http::verb;
    const auto method = req.method();
    const std::string_view target = req.target();
    if (method == verb::post && path == "/api/prospectiveMetrics/orders/single") {
      const json order = json::parse(req.body(), nullptr, false);
      if (!order.is_object()) return json_reply(400, {{"error", "expected an order object"}});
      return json_reply(200, {{"orderCost", 0.0}, {"commission", 0.0}, {"valid", true}});
    }
    if (method == verb::post && path == "/api/orders/single") return place_order(req, key, session);
    if (method == verb::delete_ && path == "/api/orders/cancel") {
      const auto account = decoded_param(target, "accountId");
      const auto chain = decoded_param(target, "orderChainId");
      if (!account || !chain) return json_reply(400, {{"error", "accountId and orderChainId are required"}});
      json& orders = live_orders(*account);
      for (auto& order : orders) {
        if (id_text(order.value("orderChainId", json())) != *chain) continue;
        order["status"] = "CANCELED";
        order["finalStatus"] = true;
        order["modifiedTime"] = dx_now_ms();
        push_to(key, dx_frame({dx_envelope("ORDERS", account_json(*account), json::array({order}))}));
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
      if (!symbol || !query_param(target, "timezoneOffset") || !query_param(target, "withExDividends")) {
        return json_reply(400, {{"error", "symbol, timezoneOffset and withExDividends are required"}});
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
      if (!known.empty()) push_to(key, dx_frame({dx_envelope("INSTRUMENTS", json(), known)}));
      return json_reply(200, {{"subscribed", body["instruments"]}});
    }
    if (method == verb::put && path == "/api/marketdata") {
      const json body = json::parse(req.body(), nullptr, false);
      if (!body.is_object() || !body.contains("symbolsToAdd") || !body["symbolsToAdd"].is_array()) {
        return json_reply(400, {{"error", "expected {\"symbolsToAdd\":[...],\"symbolsToRemove\":[...]}"}});
      }
      for (const auto& symbol : body["symbolsToAdd"]) {
        if (!symbol.is_string()) continue;
        const auto name = symbol.get<std::string>();
        const bool have = std::any_of(quotes_.begin(), quotes_.end(),
                                      [&](const QuoteState& q) { return q.symbol == name; });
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
      replay_history(key, session.current_account, *from, *to);
      Reply r;
      r.body.clear();
      return r;
    }
    if (method == verb::post && path.substr(0, 17) == "/api/shortlocate/") {
      return short_locate(target, path.substr(17), key);
    }
    return std::nullopt;
  }

  Reply place_order(const Request& req, const std::string& key, const LoginSession& session) {
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("legs") || !body["legs"].is_array() ||
        body["legs"].size() != 1 || !body["legs"][0].is_object() || !body.contains("orderType") ||
        !body.contains("orderSide") || !body.contains("quantity") || !body.contains("requestId")) {
      return json_reply(400, {{"error", "malformed order"}});
    }
    std::string account = body.value("accountId", std::string());
    if (account.empty()) account = session.current_account;
    const json& leg = body["legs"][0];
    const double quantity = body["quantity"].is_number() ? body["quantity"].get<double>() : 0.0;
    const std::int64_t id = ++next_order_id_;
    const auto now = dx_now_ms();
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
    live_orders(account).push_back(order);
    push_to(key, dx_frame({dx_envelope("ORDERS", account_json(account), json::array({order}))}));
    return json_reply(200, {{"orderId", id}, {"requestId", body["requestId"]}});
  }

  // The account's working orders: the scenario's, then those placed in this run.
  json& live_orders(const std::string& account) {
    auto it = orders_.find(account);
    if (it != orders_.end()) return it->second;
    const DxAccount* a = scenario_.find_account(account);
    return orders_[account] = a != nullptr && a->orders.is_array() ? a->orders : json::array();
  }

  json account_json(const std::string& account) const {
    const DxAccount* a = scenario_.find_account(account);
    return a != nullptr ? a->id : json(account);
  }

  // Orders whose time lies in [from, to] (orders without a time always count), pushed in
  // batches of the scenario's size.
  void replay_history(const std::string& key, const std::string& account, std::int64_t from,
                      std::int64_t to) {
    json picked = json::array();
    const auto consider = [&](const json& list) {
      if (!list.is_array()) return;
      for (const auto& order : list) {
        std::optional<std::int64_t> when;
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
    const std::size_t batch = scenario_.history_batch == 0 ? picked.size() : scenario_.history_batch;
    for (std::size_t i = 0; i < picked.size(); i += batch) {
      json part = json::array();
      for (std::size_t k = i; k < std::min(picked.size(), i + batch); ++k) part.push_back(picked[k]);
      push_to(key, dx_frame({dx_envelope("ORDERS", account_json(account), part)}));
    }
  }

  // issue: destinations, the request, then an offer (order vocabulary). accept: the order
  // vocabulary's accepted state plus a SHORT_LOCATE_STATUS. decline: a SHORT_LOCATE_UPDATE,
  // since only the update vocabulary knows a declined state.
  Reply short_locate(std::string_view target, std::string_view action, const std::string& key) {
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
      json order = {{"orderId", id},         {"accountId", *account},
                    {"createdTime", dx_now_ms()}, {"state", "PRICE_INQUIRED"},
                    {"symbol", *symbol},     {"requestedQuantity", *quantity},
                    {"provider", provider}};
      json offer = order;
      offer["state"] = "LOCATE_OFFER_RECEIVED";
      offer["offerQuantity"] = *quantity;
      offer["offerPrice"] = 0.05;
      offer["totalPrice"] = 0.05 * static_cast<double>(*quantity);
      offer["expiresIn"] = dx_now_ms() + 60'000;
      locates_[std::to_string(id)] = offer;
      push_to(key, dx_frame({dx_envelope("SHORT_LOCATE_DESTINATIONS", account_json(*account),
                                         {{"destinationCodes", scenario_.locate_destinations}}),
                             dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({order})),
                             dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({offer}))}));
      return json_reply(200, {{"orderId", id}});
    }
    const bool accept = action == "accept";
    if (!accept && action != "decline") return json_reply(404, {{"error", "not found"}});
    const auto id = decoded_param(target, accept ? "shortLocateOrderId" : "locateId");
    if (!id) return json_reply(400, {{"error", "locate id is required"}});
    const auto it = locates_.find(*id);
    if (it == locates_.end()) return json_reply(404, {{"error", "unknown locate"}, {"id", *id}});
    json& offer = it->second;
    json update = {{"id", *id},
                   {"symbol", offer["symbol"]},
                   {"requestedQuantity", offer["requestedQuantity"]},
                   {"destination", offer["provider"]},
                   {"status", accept ? "ACCEPTED" : "DECLINED"},
                   {"createdTime", offer["createdTime"]}};
    std::vector<std::string> payloads;
    if (accept) {
      offer["state"] = "LOCATE_OFFER_ACCEPTED";
      update["availableQuantity"] = offer["offerQuantity"];
      update["ratePerShare"] = offer["offerPrice"];
      update["totalCost"] = offer["totalPrice"];
      payloads.push_back(dx_envelope("SHORT_LOCATE_ORDER", account_json(*account), json::array({offer})));
      payloads.push_back(dx_envelope("SHORT_LOCATE_STATUS", account_json(*account), update));
    } else {
      payloads.push_back(dx_envelope("SHORT_LOCATE_UPDATE", account_json(*account), update));
      locates_.erase(it);
    }
    push_to(key, dx_frame(payloads));
    return json_reply(200, {{"id", *id}, {"status", accept ? "ACCEPTED" : "DECLINED"}});
  }

  // One frame to the push channels of one login session.
  void push_to(const std::string& key, const std::string& frame) {
    for (const auto& weak : sinks_) {
      auto sink = weak.lock();
      if (sink && sink->session_key() == key) sink->push(frame);
    }
  }

  Reply login_page() {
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

  Reply login(const Request& req) {
    const json body = json::parse(req.body(), nullptr, false);
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string()) {
      return json_reply(400, {{"error", "expected {\"username\":...,\"password\":...}"}});
    }
    const auto username = body["username"].get<std::string>();
    const auto password = body["password"].get<std::string>();
    const bool known = std::any_of(scenario_.users.begin(), scenario_.users.end(), [&](const auto& u) {
      return u.username == username && u.password == password;
    });
    if (!known || scenario_.login_reject) {
      return json_reply(200, {{"loginInfoTO",
                               {{"successful", false},
                                {"errorCode", "INVALID_CREDENTIALS"},
                                {"message", "Invalid username or password"}}}});
    }
    const std::string key = dx_random_hex(16);
    sessions_[key] = {username, scenario_.current_account};
    Reply r = json_reply(200, {{"loginInfoTO", {{"successful", true}, {"username", username}}}});
    r.headers.emplace_back(http::field::set_cookie,
                           fmt::format("{}={}; Path=/; HttpOnly{}", scenario_.session_cookie, key,
                                       tls_ ? "; Secure" : ""));
    for (const auto& c : scenario_.login_cookies) r.headers.emplace_back(http::field::set_cookie, c);
    return r;
  }

  Reply switch_account(const Request& req) {
    std::string key;
    LoginSession* session = find_session(req, &key);
    if (session == nullptr) return json_reply(401, {{"error", "not logged in"}});
    if (scenario_.require_csrf && req["X-CSRF-Token"] != csrf_) {
      return json_reply(403, {{"error", "invalid CSRF token"}});
    }
    const auto id = query_param(req.target(), "accountId");
    if (!id || id->empty()) return json_reply(400, {{"error", "accountId is required"}});
    const DxAccount* account = scenario_.find_account(*id);
    if (account == nullptr) return json_reply(404, {{"error", "unknown account"}, {"accountId", *id}});
    session->current_account = *id;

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

  Reply control(const Request& req, std::string_view path) {
    Reply r;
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

  std::size_t live_sinks() const {
    return static_cast<std::size_t>(std::count_if(sinks_.begin(), sinks_.end(), [](const auto& w) {
      auto s = w.lock();
      return s && s->live();
    }));
  }

  void schedule_quotes() {
    quote_timer_.expires_after(std::chrono::milliseconds(scenario_.quote_interval_ms));
    quote_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      tick_quotes();
      schedule_quotes();
    });
  }

  void move_quote(QuoteState& q) {
    std::normal_distribution<double> step(0.0, 0.0005);
    const double spread = std::max(0.01, q.ask - q.bid);
    const double mid = std::max(0.02, (q.bid + q.ask) / 2 * (1.0 + step(rng_)));
    q.bid = round_price(mid - spread / 2);
    q.ask = round_price(q.bid + spread);
  }

  void tick_quotes() {
    for (auto& q : quotes_) move_quote(q);
    const json account_id;
    std::vector<std::string> payloads = {quote_envelope(account_id)};
    if (scenario_.trades) {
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
    for (const auto& p : payloads) broadcast(dx_frame({p}), true);
  }

  void schedule_load() {
    load_timer_.expires_after(kLoadTick);
    load_timer_.async_wait([this](beast::error_code ec) {
      if (ec) return;
      // Frames owed since the start, so timer lateness does not lower the rate.
      const auto elapsed = std::chrono::steady_clock::now() - load_start_;
      const auto due = static_cast<std::uint64_t>(
          std::chrono::duration<double>(elapsed).count() * quotes_per_second_);
      // At most twice the nominal share per tick, so a rate the machine cannot keep up with
      // never starves the sockets; a backlog beyond one second is forgiven.
      const auto per_tick = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(quotes_per_second_) / 50);
      if (due > load_sent_ + static_cast<std::uint64_t>(quotes_per_second_)) {
        load_sent_ = due - static_cast<std::uint64_t>(quotes_per_second_);
      }
      for (std::uint64_t n = 0; load_sent_ < due && n < per_tick; ++n, ++load_sent_) {
        QuoteState fallback{"LOAD", 100.0, 100.02};
        QuoteState& q = quotes_.empty() ? fallback : quotes_[load_sent_ % quotes_.size()];
        move_quote(q);
        // Built by hand: this path runs tens of thousands of times a second.
        const std::string envelope = fmt::format(
            R"({{"accountId":null,"body":[{{"ask":{},"bid":{},"date":{},"markPrice":{},"symbol":{}}}],"type":"QUOTE"}})",
            q.ask, q.bid, dx_now_ms(), round_price((q.bid + q.ask) / 2), json(q.symbol).dump());
        broadcast(dx_frame({envelope}), true);
      }
      schedule_load();
    });
  }

  net::io_context& io_;
  const DxScenario& scenario_;
  bool tls_;
  std::string csrf_;
  std::map<std::string, LoginSession> sessions_;
  std::vector<std::weak_ptr<PushSink>> sinks_;
  std::vector<QuoteState> quotes_;
  std::vector<int> route_hits_;
  std::size_t push_channels_ = 0;  // channels opened so far, for the push faults' `times`
  std::chrono::steady_clock::time_point refuse_until_{};
  std::map<std::string, json> orders_;   // account id text -> ORDERS body
  std::map<std::string, json> locates_;  // locate id -> its latest SHORT_LOCATE_ORDER element
  std::int64_t next_order_id_ = 900000;
  std::int64_t next_locate_id_ = 5000;
  Recorder recorder_;
  std::uint64_t conn_ids_ = 0;
  int quotes_per_second_ = 0;
  net::steady_timer quote_timer_;
  net::steady_timer load_timer_;
  std::chrono::steady_clock::time_point load_start_;
  std::uint64_t load_sent_ = 0;
  std::mt19937_64 rng_;
};

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

template <class Stream>
class WsSession final : public PushSink, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Stream&& stream, Platform& platform, std::uint64_t conn, std::string session_key)
      : ws_(std::move(stream)),
        platform_(platform),
        timer_(ws_.get_executor()),
        fault_timer_(ws_.get_executor()),
        conn_(conn),
        key_(std::move(session_key)) {}

  void accept(Request req) {
    // The client only listens; an idle timeout would cut a quiet but healthy channel.
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(30);
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws_.set_option(t);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "velk-sim"); }));
    ws_.read_message_max(kBodyLimit);
    ws_.async_accept(req, [self = this->shared_from_this()](beast::error_code ec) {
      self->on_accept(ec);
    });
  }

  void push(std::string frame) override {
    if (!open_ || muted_) return;
    queue_.push_back(std::move(frame));
    write_next();
  }
  void push_quote(std::string frame) override {
    if (queue_.size() >= kMaxQueuedQuoteFrames) return;
    push(std::move(frame));
  }
  const std::string& session_key() const override { return key_; }
  bool live() const override { return open_ && live_ && !muted_; }

 private:
  void on_accept(beast::error_code ec) {
    if (ec) {
      platform_.recorder().add({{"event", "ws_error"}, {"conn", conn_}, {"error", ec.message()}});
      return;
    }
    open_ = true;
    platform_.add_sink(this->shared_from_this());
    script_ = platform_.snapshot_script(key_, timed_);
    read_next();
    run_step();
  }

  void read_next() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      self->on_read(ec);
    });
  }

  void on_read(beast::error_code ec) {
    if (ec) {
      json entry = {{"event", "ws_close"}, {"conn", conn_}};
      if (ec == websocket::error::closed) {
        entry["by"] = closing_ ? "server" : "client";
        entry["code"] = static_cast<int>(ws_.reason().code);
        entry["reason"] = std::string(ws_.reason().reason.c_str());
      } else {
        entry["by"] = closing_ ? "server" : "transport";
        entry["error"] = ec.message();
      }
      if (open_ || closing_) platform_.recorder().add(entry);
      open_ = false;
      timer_.cancel();
      fault_timer_.cancel();
      return;
    }
    platform_.recorder().add({{"event", "ws_message"},
                              {"conn", conn_},
                              {"text", beast::buffers_to_string(buffer_.data())}});
    buffer_.consume(buffer_.size());
    read_next();
  }

  void run_step() {
    if (!open_) return;
    if (next_step_ >= script_.size()) {
      if (!live_) start_timed_fault();
      live_ = true;
      return;
    }
    const PushStep& step = script_[next_step_];
    if (step.delay_ms > 0 && !waited_) {
      waited_ = true;
      timer_.expires_after(std::chrono::milliseconds(step.delay_ms));
      timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->run_step();
      });
      return;
    }
    waited_ = false;
    ++next_step_;
    switch (step.kind) {
      case PushStep::Kind::Frame:
        push(step.frame);
        run_step();
        return;
      case PushStep::Kind::Close:
        close_after_writes_ = true;
        write_next();
        return;
      case PushStep::Kind::Drop:
        drop_after_writes_ = true;
        write_next();
        return;
    }
  }

  void start_timed_fault() {
    const int ms = timed_.close_ms > 0 ? timed_.close_ms : timed_.silent_ms;
    if (ms <= 0) return;
    fault_timer_.expires_after(std::chrono::milliseconds(ms));
    fault_timer_.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (ec || !self->open_) return;
      self->on_timed_fault();
    });
  }

  void on_timed_fault() {
    platform_.timed_fault_fired(key_);
    const bool close = timed_.close_ms > 0;
    platform_.recorder().add(
        {{"event", "push_fault"}, {"conn", conn_}, {"fault", close ? "close" : "silent"}});
    if (!close) {
      muted_ = true;
      // The frame being written must outlive its write; the rest is never sent.
      if (!queue_.empty()) queue_.erase(queue_.begin() + (writing_ ? 1 : 0), queue_.end());
      return;
    }
    (timed_.abrupt ? drop_after_writes_ : close_after_writes_) = true;
    write_next();
  }

  void write_next() {
    if (writing_ || !open_) return;
    if (queue_.empty()) {
      if (close_after_writes_) start_close();
      if (drop_after_writes_) drop();
      return;
    }
    writing_ = true;
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()),
                    [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                      self->writing_ = false;
                      if (ec) return;  // the read side sees the failure and records it
                      self->queue_.pop_front();
                      self->write_next();
                    });
  }

  void start_close() {
    open_ = false;
    closing_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](beast::error_code) {});
  }

  void drop() {
    open_ = false;
    platform_.recorder().add({{"event", "ws_close"}, {"conn", conn_}, {"by", "server_drop"}});
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  websocket::stream<Stream> ws_;
  Platform& platform_;
  net::steady_timer timer_;
  net::steady_timer fault_timer_;
  TimedFault timed_;
  bool muted_ = false;
  std::uint64_t conn_;
  std::string key_;
  beast::flat_buffer buffer_;
  std::deque<std::string> queue_;
  std::vector<PushStep> script_;
  std::size_t next_step_ = 0;
  bool waited_ = false;
  bool writing_ = false;
  bool open_ = false;
  bool live_ = false;
  bool closing_ = false;
  bool close_after_writes_ = false;
  bool drop_after_writes_ = false;
};

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, Platform& platform, std::uint64_t conn)
      : stream_(std::move(stream)), platform_(platform), timer_(stream_.get_executor()), conn_(conn) {}

  void start() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(30));
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) {
                                  self->platform_.recorder().add({{"event", "tls_error"},
                                                                  {"conn", self->conn_},
                                                                  {"error", ec.message()}});
                                  return;
                                }
                                self->read_next();
                              });
    } else {
      read_next();
    }
  }

 private:
  void read_next() {
    beast::get_lowest_layer(stream_).expires_never();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream) return shutdown();
    if (ec) {
      // Transport trouble (reset, truncated TLS): nothing to answer.
      if (ec.category() != http::make_error_code(http::error::bad_method).category()) return;
      // Not HTTP, or past our limits: say so once and hang up.
      platform_.recorder().add({{"event", "bad_request"}, {"conn", conn_}, {"error", ec.message()}});
      Reply r = json_reply(400, {{"error", "bad request"}});
      keep_alive_ = false;
      return write_reply(std::move(r), false);
    }
    Request req = parser_->release();
    json entry = {{"event", "request"},
                  {"conn", conn_},
                  {"method", std::string(req.method_string())},
                  {"target", std::string(req.target())},
                  {"version", fmt::format("{}.{}", req.version() / 10, req.version() % 10)},
                  {"headers", header_list(req)},
                  {"body", req.body()}};

    if (websocket::is_upgrade(req)) {
      entry["event"] = "ws_upgrade";
      std::string key;
      auto rejection = platform_.check_upgrade(req, key);
      entry["status"] = rejection ? rejection->status : 101;
      platform_.recorder().add(entry);
      if (rejection) {
        keep_alive_ = false;
        return write_reply(std::move(*rejection), false);
      }
      auto ws = std::make_shared<WsSession<Stream>>(std::move(stream_), platform_, conn_, key);
      ws->accept(std::move(req));
      return;
    }

    Reply reply = platform_.handle(req);
    keep_alive_ = req.keep_alive();
    gzip_ok_ = accepts_gzip(req);
    version_ = req.version();
    if (reply.record) {
      if (reply.action == Reply::Action::Answer) {
        entry["status"] = reply.status;
      } else {
        entry["status"] = nullptr;
        entry["fault"] = reply.action == Reply::Action::Silent ? "silent" : "drop";
      }
      platform_.recorder().add(entry);
    }
    const int delay = reply.delay_ms;
    if (delay <= 0) return act(std::move(reply));
    timer_.expires_after(std::chrono::milliseconds(delay));
    timer_.async_wait([self = this->shared_from_this(), r = std::move(reply)](beast::error_code wait_ec) mutable {
      if (!wait_ec) self->act(std::move(r));
    });
  }

  void act(Reply reply) {
    switch (reply.action) {
      case Reply::Action::Answer:
        return write_reply(std::move(reply), gzip_ok_);
      case Reply::Action::Silent:
        // Hold the connection open and never answer; the pending wait keeps us alive.
        timer_.expires_at(net::steady_timer::time_point::max());
        timer_.async_wait([self = this->shared_from_this()](beast::error_code) {});
        return;
      case Reply::Action::Drop: {
        beast::error_code ec;
        beast::get_lowest_layer(stream_).socket().shutdown(tcp::socket::shutdown_both, ec);
        beast::get_lowest_layer(stream_).socket().close(ec);
        return;
      }
    }
  }

  void write_reply(Reply reply, bool gzip) {
    auto res = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(reply.status), version_);
    res->set(http::field::server, "velk-sim");
    res->set(http::field::content_type, reply.content_type);
    for (auto& [name, value] : reply.headers) res->insert(name, value);
    if (gzip && gzip_enabled_ && !reply.body.empty()) {
      res->set(http::field::content_encoding, "gzip");
      res->set(http::field::vary, "Accept-Encoding");
      res->body() = dx_gzip(reply.body);
    } else {
      res->body() = std::move(reply.body);
    }
    res->keep_alive(keep_alive_);
    res->prepare_payload();
    http::async_write(stream_, *res,
                      [self = this->shared_from_this(), res](beast::error_code ec, std::size_t) {
                        if (ec) return;
                        if (!self->keep_alive_) return self->shutdown();
                        self->read_next();
                      });
  }

  void shutdown() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

 public:
  bool gzip_enabled_ = true;

 private:
  Stream stream_;
  Platform& platform_;
  net::steady_timer timer_;
  std::uint64_t conn_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool keep_alive_ = true;
  bool gzip_ok_ = false;
};

}  // namespace

struct DxServer::Impl {
  explicit Impl(DxServerOptions opts) : options(std::move(opts)) {}

  DxServerOptions options;
  std::optional<ssl::context> tls;
  std::string base_url;
  // Sessions live in pending handlers and die with the io_context, after the platform is
  // gone; they hold a Platform& but never use it from their destructors.
  net::io_context io{1};
  std::optional<Platform> platform;
  std::optional<tcp::acceptor> acceptor;
  std::optional<net::signal_set> signals;
  net::steady_timer retry_timer{io};

  void accept_next() {
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors or similar: try again shortly instead of stopping to serve.
        retry_timer.expires_after(std::chrono::milliseconds(50));
        retry_timer.async_wait([this](beast::error_code e) {
          if (!e) accept_next();
        });
        return;
      }
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const auto conn = platform->next_conn_id();
      if (tls) {
        auto s = std::make_shared<HttpSession<TlsStream>>(
            TlsStream(beast::tcp_stream(std::move(socket)), *tls), *platform, conn);
        s->gzip_enabled_ = options.scenario.gzip;
        s->start();
      } else {
        auto s = std::make_shared<HttpSession<PlainStream>>(beast::tcp_stream(std::move(socket)),
                                                            *platform, conn);
        s->gzip_enabled_ = options.scenario.gzip;
        s->start();
      }
      accept_next();
    });
  }
};

DxServer::DxServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DxServer::~DxServer() = default;

Result<std::unique_ptr<DxServer>> DxServer::create(DxServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options));
  auto& o = impl->options;

  if (o.tls) {
    impl->tls.emplace(ssl::context::tls_server);
    auto& ctx = *impl->tls;
    ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                    ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    beast::error_code ec;
    if (o.cert_file.empty()) {
      auto material = generate_dx_tls();
      if (!material) return std::move(material).error();
      ctx.use_certificate_chain(net::buffer(material->cert_pem), ec);
      if (!ec) ctx.use_private_key(net::buffer(material->key_pem), ssl::context::pem, ec);
      if (ec) return Error::io(fmt::format("TLS setup failed: {}", ec.message()));
      if (!o.ca_out.empty()) {
        std::ofstream out(o.ca_out, std::ios::trunc);
        out << material->ca_pem;
        if (!out.flush()) return Error::io(fmt::format("cannot write CA file '{}'", o.ca_out));
      }
    } else {
      ctx.use_certificate_chain_file(o.cert_file, ec);
      if (!ec) ctx.use_private_key_file(o.key_file.empty() ? o.cert_file : o.key_file, ssl::context::pem, ec);
      if (ec) return Error::io(fmt::format("cannot load certificate or key: {}", ec.message()));
    }
  }

  impl->platform.emplace(impl->io, impl->options);
  if (!o.record_file.empty() && !impl->platform->recorder().open(o.record_file)) {
    return Error::io(fmt::format("cannot open record file '{}'", o.record_file));
  }

  beast::error_code ec;
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), o.port);
  auto& acceptor = impl->acceptor.emplace(impl->io);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Error::io(fmt::format("cannot listen on 127.0.0.1:{}: {}", o.port, ec.message()));
  const auto port = acceptor.local_endpoint(ec).port();
  impl->base_url = fmt::format("{}://127.0.0.1:{}", o.tls ? "https" : "http", port);
  return std::unique_ptr<DxServer>(new DxServer(std::move(impl)));
}

std::string DxServer::base_url() const { return impl_->base_url; }

void DxServer::run() {
  auto& impl = *impl_;
  if (impl.options.handle_signals) {
    impl.signals.emplace(impl.io, SIGINT, SIGTERM);
    impl.signals->async_wait([this](beast::error_code ec, int) {
      if (!ec) stop();
    });
  }
  impl.platform->start_timers();
  impl.accept_next();
  impl.io.run();
}

void DxServer::stop() {
  net::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor->close(ec);
    impl->platform->stop_timers();
    if (impl->signals) impl->signals->cancel(ec);
    impl->io.stop();
  });
}

}  // namespace velk::sim
