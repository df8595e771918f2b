// LiveSession: a broker connection kept alive for as long as a front end runs. One worker
// thread starts the streamer, folds every event into its own AppState, publishes a copy of
// it for readers, and passes the changes on to the consumer over a channel. When the stream
// ends without being asked to, or stays silent past a bound, the worker connects afresh
// (a new login for DXtrade, a new client for IBKR), backing off between attempts, and on
// success replaces the state with the new snapshot: nothing from before a loss is kept.
#pragma once

#include <velk/broker.hpp>
#include <velk/channel.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>
#include <velk/state.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

namespace velk {

struct ConnectionChange {
  enum class Kind {
    Connected,     // the first connect succeeded
    Lost,          // the stream ended or went silent; `reason` says which
    Reconnecting,  // attempt `attempt` starts after `wait`
    Restored,      // a reconnect succeeded; the state is the new snapshot
  };
  Kind kind = Kind::Connected;
  std::string reason;
  int attempt = 0;
  std::chrono::milliseconds wait{0};
  // Restored: the account chosen with switch_account or choose_account could not be
  // selected again on the new connection (why not); the session is on the account the
  // connection has.
  std::optional<std::string> account_not_selected;
};

const char* to_string(ConnectionChange::Kind kind);

// What the consumer receives. Quotes do not come through here one by one: QuotesPending
// says that take_quotes() has something, so a consumer slower than the quote rate only ever
// holds the latest quote of each symbol.
struct QuotesPending {};
using LiveUpdate = std::variant<BrokerEvent, ConnectionChange, QuotesPending>;

// The wait before reconnect attempt `attempt` (1, 2, ...): first, twice that, ... up to
// `longest`, then shifted by up to a fifth either way by `jitter` (a value in [0, 1)), and
// never above `longest`.
std::chrono::milliseconds backoff_wait(int attempt, std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest, double jitter);

struct LiveOptions {
  // Opens a full session (log in, push channel or client, first snapshot). Called for the
  // first connect and for every reconnect.
  std::function<Result<BrokerSession>()> connect;
  // False: a loss ends the session (the update channel disconnects after Lost).
  bool reconnect = true;
  std::chrono::milliseconds backoff_first{1000};
  std::chrono::milliseconds backoff_longest{30000};
  // A value in [0, 1) per wait; the default draws it at random.
  std::function<double()> jitter;
  // Waits out a backoff. The default waits on the session's own clock and returns early on
  // stop(); a replacement (tests) must return promptly, as stop() cannot interrupt it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // No event at all for this long counts as a lost connection.
  std::chrono::milliseconds silence_limit{90000};
  // How long a switch the platform took waits for its account list to name the account.
  std::chrono::milliseconds switch_confirm_wait{10000};
};

// The silence bound for a broker. DXtrade: the push stream reports every 5 s without a
// frame, and heartbeats reset that, so 90 s spans a missed heartbeat with margin. IBKR: the
// position poll answers every 10 s while TWS is there, so 35 s without any answer is three
// polls missed.
std::chrono::milliseconds default_silence_limit(BrokerType broker);

class LiveSession {
 public:
  explicit LiveSession(LiveOptions options);
  ~LiveSession();  // stop()
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  // Connects once and starts the worker. Fails with the connect's error; the worker only
  // runs after a first success. At most once.
  Result<void> start();
  // The channel of changes; taken once, after start(). It disconnects when the worker ends
  // (stop(), or a loss without reconnect).
  Receiver<LiveUpdate> take_updates();

  // A copy of the state as of the last folded event. Its connection_status is "Connected"
  // while the stream runs and "Disconnected" from a loss until the reconnect, when the state
  // is replaced by the new snapshot.
  AppState state() const;
  // The latest quote of each symbol that changed since the last call.
  std::vector<PriceQuote> take_quotes();
  // The handle of the current connection, for any operation; null between a loss and the
  // reconnect. A handle kept past a reconnect belongs to the old, closed connection.
  std::shared_ptr<BrokerHandle> handle() const;
  // Subscribes quotes now and again after every reconnect.
  Result<void> subscribe_quotes(const std::vector<std::string>& symbols);
  // Switches now and again after every reconnect. Succeeds only once the platform confirmed
  // it: it took the request and its account list then names the account (within
  // switch_confirm_wait); only then does the handle send requests for it. Fails while no
  // connection is up.
  Result<void> switch_account(const std::string& account_id);
  // The account the next connection selects, leaving the current connection on its own
  // (with reconnect_now, for a broker that selects the account when connecting).
  void choose_account(const std::string& account_id);
  // Ends the current connection and connects afresh at once, reporting it as a loss for
  // `reason` and a restore: for a change only a new connection makes (TWS selects the
  // account when the client connects). Asked while reconnecting, the connection being made
  // is the fresh one.
  void reconnect_now(std::string reason);

  // Ends the worker: the stream is closed cleanly (DXtrade close frame, IBKR disconnect), a
  // backoff wait is cut short, and the thread is joined; a connect attempt under way is
  // waited for (it is bounded by the connector's own timeouts). Idempotent.
  void stop();

 private:
  struct Link;
  // `link` has been begun already (start() does that for the first one).
  void run(std::unique_ptr<Link> link, Sender<LiveUpdate> out);
  // Pumps events until stop, loss or silence; the reason of a loss, or nothing on stop.
  std::optional<std::string> pump(Link& link, Sender<LiveUpdate>& out);
  // The first attempt waits nothing when `at_once`.
  std::unique_ptr<Link> reconnect(Sender<LiveUpdate>& out, bool at_once);
  // Starts the link's stream and asks again for the account and quotes chosen so far; an
  // account that could not be selected again is said in `not_selected`.
  bool begin(Link& link, std::string& failure, std::optional<std::string>& not_selected);
  // Switches the new link to `account` and folds its stream until the account list names
  // it; why not, when it did not.
  std::optional<std::string> select_again(Link& link, const std::string& account);
  void end(Link& link);
  void publish(const AppState& state);
  void wait_out(std::chrono::milliseconds wait);
  bool stopping() const { return stop_.load(); }

  LiveOptions options_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> restart_{false};
  bool restarted_ = false;  // the worker's own: the last loss was asked for
  std::thread worker_;
  std::optional<Receiver<LiveUpdate>> updates_;

  mutable std::mutex mu_;  // guards the values below; held only to copy or replace them
  std::condition_variable wake_;
  std::shared_ptr<const AppState> published_;
  std::shared_ptr<BrokerHandle> handle_;
  std::unordered_map<std::string, PriceQuote> quotes_;
  std::vector<std::string> symbols_;
  std::optional<std::string> account_;
  std::string restart_reason_;
};

}  // namespace velk
