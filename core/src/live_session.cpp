/*
 * Keeps one broker connection running on a worker thread, hands its events to a consumer through a
 * channel, and replaces the connection when it is lost. start() connects and begins the first
 * stream on the caller's thread; the worker then loops through pumping events, tearing the link
 * down and reconnecting with growing waits. The worker folds events into its own link state and
 * publishes copies, so callers never touch the live one. The published snapshot, the handle,
 * pending quotes, symbols and chosen account are shared under mu_. stop() ends the loop and joins
 * the worker.
 */
#include <velk/debug.hpp>
#include <velk/live_session.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <utility>

namespace velk {

namespace {

using Clock = std::chrono::steady_clock;

// How often the worker looks at the stop flag and the silence bound while the stream is quiet.
constexpr std::chrono::milliseconds kCheckEvery{200};
// Events folded before the copy for readers is renewed, so a burst of quotes costs one copy.
constexpr int kBatch = 512;

double random_jitter() {
  // One generator per thread, seeded on first use, so callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng);
}

// The "[live] " lines are diagnostics: only with VELK_DEBUG.
void debug_line(const std::string& line) {
  // The environment is read once per process, while the override is asked for on each line and
  // wins in both directions.
  static const bool from_env = debug::read_env_flag();
  const auto forced = debug::override_value();
  if (forced ? *forced : from_env) debug::write_line(line);
}

std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{}", static_cast<double>(span.count()) / 1000.0);
}

}  // namespace

const char* to_string(ConnectionChange::Kind kind) {
  switch (kind) {
    case ConnectionChange::Kind::Connected:
      return "connected";
    case ConnectionChange::Kind::Lost:
      return "lost";
    case ConnectionChange::Kind::Reconnecting:
      return "reconnecting";
    case ConnectionChange::Kind::Restored:
      return "restored";
  }
  return "unknown";
}

std::chrono::milliseconds backoff_wait(int attempt, std::chrono::milliseconds first,
                                       std::chrono::milliseconds longest, double jitter) {
  std::chrono::milliseconds base = first;
  // Doubling stops once the cap is reached, so a high attempt number cannot run the value up
  // without bound. With first 1 s and longest 30 s, attempt 3 gives a base of 4 s.
  for (int i = 1; i < attempt && base < longest; ++i) base *= 2;
  base = std::min(base, longest);
  // Jitter spreads the base between 80% and 120%: a 4 s base becomes 3.2 s at jitter 0 and 4.8 s
  // at 1. The result is capped again below, since 120% of a capped base would exceed the longest
  // wait.
  const double shifted =
      static_cast<double>(base.count()) * (0.8 + 0.4 * std::clamp(jitter, 0.0, 1.0));
  return std::min(longest, std::chrono::milliseconds(std::llround(shifted)));
}

std::chrono::milliseconds default_silence_limit(BrokerType broker) {
  return broker == BrokerType::Ibkr ? std::chrono::milliseconds(35000)
                                    : std::chrono::milliseconds(90000);
}

// One connection: its state as the worker folds it, and its running stream.
struct LiveSession::Link {
  AppState state;
  std::shared_ptr<BrokerHandle> handle;
  std::unique_ptr<BrokerStreamer> streamer;
  std::optional<StreamStart> stream;

  explicit Link(BrokerSession session)
      : state(std::move(session.state)),
        handle(std::move(session.handle)),
        streamer(std::move(session.streamer)) {}
};

LiveSession::LiveSession(LiveOptions options) : options_(std::move(options)) {
  if (!options_.jitter) options_.jitter = random_jitter;
}

LiveSession::~LiveSession() { stop(); }

Result<void> LiveSession::start() {
  if (worker_.joinable() || updates_) return Error::config("the live session was already started");
  auto session = options_.connect();
  if (!session) return std::move(session).error();
  auto link = std::make_unique<Link>(std::move(*session));
  {
    std::lock_guard lock(mu_);
    // Remembered as the account to hold: begin() compares each later connection with it and
    // switches back if the platform starts on another one.
    account_ = link->state.current_account_id();
  }
  // Begun here, so quotes subscribed right after start() go out once, not twice.
  std::string failure;
  std::optional<std::string> not_selected;  // the account is the connect's own: nothing to select
  if (!begin(*link, failure, not_selected)) {
    // No worker exists yet, so the half-open link has to be closed here.
    end(*link);
    return Error::websocket(failure);
  }
  auto [sender, receiver] = make_channel<LiveUpdate>();
  updates_.emplace(std::move(receiver));
  worker_ = std::thread([this, l = std::move(link), tx = std::move(sender)]() mutable {
    run(std::move(l), std::move(tx));
  });
  return {};
}

Receiver<LiveUpdate> LiveSession::take_updates() {
  if (!updates_) {
    // Already taken or never started: a channel that is disconnected from the start.
    auto [sender, receiver] = make_channel<LiveUpdate>();
    return std::move(receiver);
  }
  // The receiver is handed out once; later calls get the disconnected channel above.
  Receiver<LiveUpdate> out = std::move(*updates_);
  updates_.reset();
  return out;
}

AppState LiveSession::state() const {
  std::shared_ptr<const AppState> current;
  {
    std::lock_guard lock(mu_);
    // Only the pointer is copied under the lock. The snapshot is immutable, so the full copy for
    // the caller is made outside it and does not hold up the worker.
    current = published_;
  }
  return current ? *current : AppState{};
}

std::vector<PriceQuote> LiveSession::take_quotes() {
  std::unordered_map<std::string, PriceQuote> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the shared map in one step. The next price update then finds it empty and
    // sends a new QuotesPending.
    taken.swap(quotes_);
  }
  std::vector<PriceQuote> out;
  out.reserve(taken.size());
  for (auto& [symbol, quote] : taken) out.push_back(std::move(quote));
  // The hash map has no fixed order; sorting by symbol makes the result repeatable.
  std::sort(out.begin(), out.end(),
            [](const PriceQuote& a, const PriceQuote& b) { return a.symbol < b.symbol; });
  return out;
}

std::shared_ptr<BrokerHandle> LiveSession::handle() const {
  std::lock_guard lock(mu_);
  return handle_;
}

Result<void> LiveSession::subscribe_quotes(const std::vector<std::string>& symbols) {
  std::vector<std::string> all;
  {
    std::lock_guard lock(mu_);
    all = symbols_;
  }
  for (const auto& s : symbols) {
    if (std::find(all.begin(), all.end(), s) == all.end()) all.push_back(s);
  }
  {
    std::lock_guard lock(mu_);
    symbols_ = all;
  }
  auto current = handle();
  if (!current) return {};  // the reconnect subscribes them
  // The current connection gets just the symbols of this call; the merged list is kept for begin()
  // on later connections.
  return current->subscribe_quotes(symbols);
}

Result<void> LiveSession::switch_account(const std::string& account_id) {
  auto current = handle();
  if (!current) return Error::websocket("not connected; the account was not switched");
  if (auto switched = current->switch_account(account_id); !switched) return switched;
  // The platform took the request; the switch is done when its account list says so.
  const auto until = Clock::now() + options_.switch_confirm_wait;
  for (;;) {
    std::shared_ptr<const AppState> state;
    std::shared_ptr<BrokerHandle> now;
    {
      std::unique_lock lock(mu_);
      state = published_;
      now = handle_;
    }
    // The snapshot and handle were read under one lock. If the handle changed, the request went to
    // a connection that is gone, and a matching account in the new snapshot would prove nothing
    // about it.
    if (now != current || stopping()) {
      return Error::websocket(
          fmt::format("the connection was replaced while switching to account {}", account_id));
    }
    if (state && state->current_account_id() == account_id) break;
    if (Clock::now() >= until) {
      return Error::websocket(fmt::format(
          "the platform took the switch to account {} but its account list did not name it "
          "within {} s; no order goes out until an account is confirmed",
          account_id, seconds_text(options_.switch_confirm_wait)));
    }
    std::unique_lock lock(mu_);
    // publish() wakes this wait early; the time bound makes the loop look at the deadline and the
    // stop flag even when no event arrives.
    wake_.wait_for(lock, kCheckEvery);
  }
  // Only after the account list has named the account is the handle told so, and only then does
  // the choice become the one that reconnects restore.
  current->account_confirmed(account_id);
  std::lock_guard lock(mu_);
  account_ = account_id;
  return {};
}

void LiveSession::choose_account(const std::string& account_id) {
  // Nothing is sent to the platform: the choice takes effect when begin() runs on the next
  // connection.
  std::lock_guard lock(mu_);
  account_ = account_id;
}

void LiveSession::reconnect_now(std::string reason) {
  {
    // The reason is stored before the flag is raised, so the worker that sees the flag finds the
    // reason in place.
    std::lock_guard lock(mu_);
    restart_reason_ = std::move(reason);
  }
  restart_.store(true);
}

void LiveSession::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that a thread in wait_out() cannot test the flag, miss the
    // notification and then sleep its full time.
    stop_.store(true);
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LiveSession::publish(const AppState& state) {
  // The copy is made before the lock is taken, so readers wait only for a pointer move.
  auto copy = std::make_shared<const AppState>(state);
  {
    std::lock_guard lock(mu_);
    published_ = std::move(copy);
  }
  wake_.notify_all();
}

void LiveSession::wait_out(std::chrono::milliseconds wait) {
  // A supplied sleep replaces the wait altogether, so stop() can cut it short only if that
  // function allows it.
  if (options_.sleep) {
    options_.sleep(wait);
    return;
  }
  std::unique_lock lock(mu_);
  wake_.wait_for(lock, wait, [&] { return stopping(); });
}

void LiveSession::run(std::unique_ptr<Link> link, Sender<LiveUpdate> out) {
  auto up = ConnectionChange::Kind::Connected;
  bool begun = true;
  for (;;) {
    std::string failure;
    std::optional<std::string> not_selected;
    std::optional<std::string> lost;
    bool asked = false;
    // The first link was already begun by start(), so begun skips begin() exactly once; each later
    // link is begun here. A link whose stream fails to start takes the same path as one lost while
    // running.
    if (std::exchange(begun, false) || begin(*link, failure, not_selected)) {
      // Only now, so a consumer that reads the state on this change gets the new snapshot.
      out.send(ConnectionChange{up, {}, 0, {}, std::move(not_selected)});
      lost = pump(*link, out);
      asked = std::exchange(restarted_, false);
    } else {
      lost = std::move(failure);
    }
    // Moved out first, because the link is destroyed before this last state is published.
    AppState stale = std::move(link->state);
    end(*link);
    link.reset();
    // No reason means a requested stop: the loop ends without a Lost change.
    if (!lost) return;
    debug_line(fmt::format("[live] connection lost: {}", *lost));
    // What was shown stays readable, marked as no longer live.
    stale.connection_status = "Disconnected";
    publish(stale);
    {
      // Cleared before Lost is sent, so a consumer reacting to it no longer gets the dead handle
      // or quotes left over from that connection.
      std::lock_guard lock(mu_);
      handle_.reset();
      quotes_.clear();
    }
    out.send(ConnectionChange{ConnectionChange::Kind::Lost, *lost, 0, {}, std::nullopt});
    if (!options_.reconnect) return;
    link = reconnect(out, asked);
    if (!link) return;
    up = ConnectionChange::Kind::Restored;
  }
}

bool LiveSession::begin(Link& link, std::string& failure,
                        std::optional<std::string>& not_selected) {
  auto started = link.streamer->start();
  if (!started) {
    failure = started.error().message();
    return false;
  }
  link.stream.emplace(std::move(*started));
  std::vector<std::string> symbols;
  std::optional<std::string> account;
  {
    std::lock_guard lock(mu_);
    symbols = symbols_;
    account = account_;
  }
  // The connect selects the configured account; one switched to later is selected again.
  if (account && link.state.current_account_id() != account) {
    not_selected = select_again(link, *account);
    if (not_selected) {
      debug_line(fmt::format("[live] account {} not selected again: {}", *account, *not_selected));
    }
  }
  link.state.connection_status = "Connected";
  if (!symbols.empty()) {
    if (auto subscribed = link.handle->subscribe_quotes(symbols); !subscribed) {
      debug_line(
          fmt::format("[live] quotes not subscribed again: {}", subscribed.error().message()));
    }
  }
  // The snapshot goes out before the handle, so whoever obtains this handle can already read the
  // state of its connection.
  publish(link.state);
  std::lock_guard lock(mu_);
  handle_ = link.handle;
  return true;
}

std::optional<std::string> LiveSession::select_again(Link& link, const std::string& account) {
  if (auto switched = link.handle->switch_account(account); !switched) {
    return switched.error().message();
  }
  // Nobody reads this stream yet: its events go into the snapshot the consumer takes.
  const auto until = Clock::now() + options_.switch_confirm_wait;
  while (link.state.current_account_id() != account) {
    // Giving up does not fail the connection: the text goes back through not_selected and begin()
    // carries on with the account the platform has.
    if (stopping() || Clock::now() >= until) {
      return fmt::format("the platform's account list did not name account {} within {} s", account,
                         seconds_text(options_.switch_confirm_wait));
    }
    auto got = link.stream->events.recv_for(kCheckEvery);
    if (got.status == RecvStatus::Disconnected) return std::string("the stream ended");
    if (got.status == RecvStatus::Value && !std::holds_alternative<event::Tick>(*got.value)) {
      link.state.apply(std::move(*got.value));
    }
  }
  link.handle->account_confirmed(account);
  return std::nullopt;
}

std::optional<std::string> LiveSession::pump(Link& link, Sender<LiveUpdate>& out) {
  Receiver<BrokerEvent>& events = link.stream->events;
  auto heard = Clock::now();
  const auto fold = [&](BrokerEvent event) {
    if (std::holds_alternative<event::Tick>(event)) return;  // five quiet seconds, not data
    heard = Clock::now();
    if (auto* update = std::get_if<event::PriceUpdate>(&event)) {
      // Copied now, because the event is moved into the state on the next line and update would
      // then point at a moved-from value.
      const std::string symbol = update->quote.symbol;
      link.state.apply(std::move(event));
      auto it = link.state.quotes.find(symbol);
      if (it == link.state.quotes.end()) return;
      bool first = false;
      {
        std::lock_guard lock(mu_);
        // Only the change from empty to non-empty sends a notice. Later quotes overwrite the entry
        // for their symbol, so a slow consumer gets one notice and the latest values instead of a
        // growing queue.
        first = quotes_.empty();
        quotes_[symbol] = it->second;
      }
      if (first) out.send(QuotesPending{});
      return;
    }
    // Applied as a copy, since the same event is then moved on to the consumer.
    link.state.apply(event);
    out.send(std::move(event));
  };

  for (;;) {
    if (stopping()) return std::nullopt;
    // The exchange consumes the request, so one call causes one restart. restarted_ tells run()
    // that the loss was asked for, and the first reconnect attempt then skips its wait.
    if (restart_.exchange(false)) {
      restarted_ = true;
      std::lock_guard lock(mu_);
      return restart_reason_;
    }
    auto got = events.recv_for(kCheckEvery);
    if (got.status == RecvStatus::Disconnected) {
      if (stopping()) return std::nullopt;
      return std::string("the stream ended");
    }
    if (got.status == RecvStatus::Value) {
      fold(std::move(*got.value));
      for (int i = 0; i < kBatch; ++i) {
        auto more = events.try_recv();
        if (more.status != RecvStatus::Value) break;
        fold(std::move(*more.value));
      }
      publish(link.state);
    }
    // Checked after each receive, which blocks for at most kCheckEvery. Ticks do not renew heard,
    // so a connection that delivers nothing else still counts as silent.
    if (Clock::now() - heard >= options_.silence_limit) {
      return fmt::format("nothing received for {} s", seconds_text(options_.silence_limit));
    }
  }
}

void LiveSession::end(Link& link) {
  // The receiver goes first, so the stream threads see nobody listens and close their end
  // (DXtrade sends its close frame); then IBKR's client is disconnected and the thread joined.
  std::optional<std::thread> thread;
  // A link whose stream never started has no receiver or thread; only its handle is disconnected.
  if (link.stream) {
    { [[maybe_unused]] auto dropped = std::move(link.stream->events); }
    thread.emplace(std::move(link.stream->thread));
    link.stream.reset();
  }
  if (link.handle) link.handle->disconnect();
  if (thread && thread->joinable()) thread->join();
}

std::unique_ptr<LiveSession::Link> LiveSession::reconnect(Sender<LiveUpdate>& out,
                                                         bool at_once) {
  std::string last_failure;
  for (int attempt = 1;; ++attempt) {
    if (stopping()) return nullptr;
    // Only the first attempt after a requested restart goes out at once; if it fails, attempt 2
    // waits as usual.
    const auto wait =
        at_once && attempt == 1
            ? std::chrono::milliseconds(0)
            : backoff_wait(attempt, options_.backoff_first, options_.backoff_longest,
                           options_.jitter());
    out.send(ConnectionChange{ConnectionChange::Kind::Reconnecting, last_failure, attempt, wait,
                              std::nullopt});
    wait_out(wait);
    if (stopping()) return nullptr;
    // Tried without limit: a failure only feeds the next Reconnecting message, and the sole way
    // out without a link is a stop, tested before and after the wait.
    auto session = options_.connect();
    if (session) return std::make_unique<Link>(std::move(*session));
    last_failure = session.error().message();
    debug_line(fmt::format("[live] reconnect attempt {} failed: {}", attempt, last_failure));
  }
}

}  // namespace velk
