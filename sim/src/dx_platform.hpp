// The simulated DXtrade platform behind the HTTP and WebSocket sessions: login sessions,
// routes and their faults, push scripts, quotes and the recording. It knows nothing of the
// stream type, so it compiles apart from the Beast session templates (dx_server.cpp).
#pragma once

#include <velk/sim/dx_server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk::sim::dx {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using nlohmann::json;
using Request = http::request<http::string_body>;

constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// A push channel whose client reads slower than we push drops live quotes beyond this many
// queued frames instead of growing without bound.
constexpr std::size_t kMaxQueuedQuoteFrames = 1024;

// Whether the request accepts a gzip-coded answer.
bool accepts_gzip(const Request& req);
// The request's header fields as [name, value] pairs, for the recording.
json header_list(const Request& req);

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

Reply json_reply(int status, const json& body);

class Recorder {
 public:
  bool open(const std::string& path);
  void add(json entry);
  std::string text() const;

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

// Login sessions, push channels, quotes and the recording, shared by every connection.
class Platform {
 public:
  Platform(net::io_context& io, DxServerOptions& options);

  Recorder& recorder() { return recorder_; }
  std::uint64_t next_conn_id() { return ++conn_ids_; }

  void start_timers();

  void stop_timers();

  Reply handle(const Request& req);

  // Checks an upgrade to the push channel; the rejection to send, or nullopt and the key of
  // the login session it belongs to.
  std::optional<Reply> check_upgrade(const Request& req, std::string& session_key);

  // The frames a new push channel sends: tracking id, then the snapshot of the session's
  // current account, with the scenario's delays, injections and close.
  std::vector<PushStep> snapshot_script(const std::string& session_key, TimedFault& timed);

  // A channel's timed fault went off: refuse upgrades for a while and maybe end the login.
  void timed_fault_fired(const std::string& session_key);

  void add_sink(const std::shared_ptr<PushSink>& sink);

  // A raw frame to every push channel whose snapshot is done.
  std::size_t broadcast(const std::string& frame, bool quote);

 private:
  struct LoginSession {
    std::string username;
    std::string current_account;
  };

  LoginSession* find_session(const Request& req, std::string* key = nullptr);

  bool withheld(std::string_view type) const;

  // An account's snapshot messages, as pushed on a new channel and after a switch.
  std::vector<std::pair<std::string, std::string>> account_messages(const DxAccount& a);

  std::string quote_envelope(const json& account_id);

  Reply route(const Request& req, std::string_view path);

  // The logged-in API: orders, positions, instruments, quotes, history and short locates.
  std::optional<Reply> trading(const Request& req, std::string_view path, const std::string& key,
                               LoginSession& session);

  Reply place_order(const Request& req, const std::string& key, const LoginSession& session);

  // The account's working orders: the scenario's, then those placed in this run.
  json& live_orders(const std::string& account);

  json account_json(const std::string& account) const;

  // Orders whose time lies in [from, to] (orders without a time always count), pushed in
  // batches of the scenario's size.
  void replay_history(const std::string& key, const std::string& account, std::int64_t from,
                      std::int64_t to);

  // issue: destinations, the request, then an offer (order vocabulary). accept: the order
  // vocabulary's accepted state plus a SHORT_LOCATE_STATUS. decline: a SHORT_LOCATE_UPDATE,
  // since only the update vocabulary knows a declined state.
  Reply short_locate(std::string_view target, std::string_view action, const std::string& key);

  // One frame to the push channels of one login session.
  void push_to(const std::string& key, const std::string& frame);

  Reply login_page();

  Reply login(const Request& req);

  Reply switch_account(const Request& req);

  Reply control(const Request& req, std::string_view path);

  std::size_t live_sinks() const;

  void schedule_quotes();

  void move_quote(QuoteState& q);

  void tick_quotes();

  void schedule_load();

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

}  // namespace velk::sim::dx
