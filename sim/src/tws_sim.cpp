// The TWS simulator: one thread accepts, one thread per connection runs the handshake and
// answers requests in order. Replies follow the sequences TWS uses (open order before status,
// status before the cancel notice, executions pushed with request id -1).
#include <velk/sim/tws_sim.hpp>

#include <velk/tws/wire.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::sim {
namespace {

using tws::FieldReader;
using tws::OutMsg;

std::string json_escape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Blocks until exactly `n` bytes have arrived. False means the peer closed, the read failed or
// stop() shut the socket down; the buffer may then be partly filled.
bool read_exact(int fd, char* p, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Reads a four-byte big-endian length and then that many bytes: 00 00 01 02 announces 258. After
// nullopt the position in the stream is unknown, so callers read no further frames.
std::optional<std::string> read_frame(int fd) {
  unsigned char h[4];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) |
                    (std::uint32_t{h[2]} << 8) | std::uint32_t{h[3]};
  // Checked before the allocation, so a garbage length cannot request gigabytes.
  if (n > tws::kMaxFrameLength) return std::nullopt;
  std::string payload(n, '\0');
  if (n > 0 && !read_exact(fd, payload.data(), n)) return std::nullopt;
  return payload;
}

// Compares without regard to case; an empty prefix matches. The casts matter because toupper is
// undefined for negative char values.
bool upper_prefix(std::string_view text, std::string_view prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (std::toupper(static_cast<unsigned char>(text[k])) !=
        std::toupper(static_cast<unsigned char>(prefix[k]))) {
      return false;
    }
  }
  return true;
}

// Matches only at the start of a word: "inc" is found in "Apple Inc", "nc" is not.
bool has_word_prefix(std::string_view text, std::string_view pattern) {
  for (std::size_t k = 0; k < text.size(); ++k) {
    if ((k == 0 || text[k - 1] == ' ') && upper_prefix(text.substr(k), pattern)) return true;
  }
  return false;
}

// One connection's market-data subscriptions and the thread that streams their ticks. Its
// mutex also orders every write to the socket after start-up, so ticks never split a reply.
struct FeedSub {
  std::int32_t req_id = 0;
  double price = 0;
  // Has to be above zero, since send_round divides by it; the subscription code replaces other
  // values.
  double min_tick = 0.01;
  bool delayed = false;
  // Number of rounds sent so far; it selects the next price and bid size.
  std::int64_t round = 0;
};

// Lives on the stack of serve(), which joins the ticker thread before returning, so the references
// held by that thread stay valid.
struct MarketFeed {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<FeedSub> subs;
  int data_type = tws::kMarketDataLive;  // as last chosen by REQ_MARKET_DATA_TYPE
  bool stop = false;
  bool broken = false;  // a write failed
};

}  // namespace

// State shared by the acceptor, the connection workers and the public methods. The scenario is set
// before the threads start and only read afterwards, so it is used without a lock.
struct TwsSimulator::Impl {
  TwsScenario scenario;
  std::string log_path;
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Released before writing to a socket, since a client that stops reading would otherwise block
  // the other connections. It is also not held together with a feed's mutex, which rules out a
  // deadlock between the two.
  mutable std::mutex mu;  // guards everything below
  // Whoever takes a thread out of the map, accept_loop or stop(), has to join it.
  std::map<int, std::thread> workers;  // by connection number
  std::vector<int> ended;              // connections whose worker has returned
  // Holds a descriptor for as long as its worker owns it, so stop() can wake a blocked read by
  // shutting the socket down.
  std::set<int> conn_fds;
  std::set<std::int32_t> client_ids;
  std::vector<std::string> log_lines;
  std::ofstream log_file;
  // The lowest id a new order may use; it moves past each accepted id.
  std::int32_t next_order_id = 1;
  std::int64_t next_perm_id = 900000001;
  int exec_seq = 0;
  std::map<std::int32_t, TwsWorkingOrder> working;  // open orders, placed or from the scenario
  std::map<std::int32_t, std::string> finished;     // filled or cancelled: id to final state
  std::vector<tws::PositionRow> positions;          // the scenario's, moved by fills
  int conn_seq = 0;
  int api_starts = 0;  // connections that started the API, for `timed_fault_times`
  // The default is the clock's epoch, already in the past, so connections are accepted until a
  // timed fault sets it.
  std::chrono::steady_clock::time_point refuse_until{};

  // One JSON line per received frame, stamped with the wall-clock time of its arrival so a
  // benchmark can measure how long a client took to get there.
  void log(int conn, const std::string& line_body) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::string line =
        fmt::format("{{\"conn\":{},\"time_ms\":{},{}}}", conn, now_ms, line_body);
    std::lock_guard lock(mu);
    log_lines.push_back(line);
    // Flushed per line so that another process following the file sees a request as soon as it is
    // logged.
    if (log_file.is_open()) log_file << line << '\n' << std::flush;
  }

  // The first field appears twice, unquoted as msg_id and quoted in the list: fields 61 and 1 give
  // "msg_id":61,"fields":["61","1"]. An empty payload has a msg_id of null.
  void log_frame(int conn, std::string_view payload) {
    std::string fields;
    for (auto f : tws::split_fields(payload)) {
      if (!fields.empty()) fields += ',';
      fields += '"' + json_escape(f) + '"';
    }
    auto all = tws::split_fields(payload);
    log(conn, fmt::format("\"msg_id\":{},\"fields\":[{}]", all.empty() ? "null" : std::string(all[0]),
                          fields));
  }

  void accept_loop();
  void serve(int fd, int conn);
  void handle(int fd, int conn, int sv, std::string_view payload, int& active_summaries,
              bool& alive, MarketFeed& feed);
  void run_ticker(int fd, MarketFeed& feed) const;
};

namespace {

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a write to a closed
// connection into a false return; the default SIGPIPE would end the process. Once the ticker runs,
// the caller must hold the feed's mutex.
bool send_payload(int fd, const std::string& payload) {
  std::string bytes = tws::frame(payload);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// The bid, ask and last of one round, each price with its size, then the last trade time.
// Prices step through ten ticks around the contract's price so consecutive rounds differ.
bool send_round(int fd, FeedSub& sub) {
  // Counted in whole ticks and divided once, so prices read back as the short decimals TWS
  // sends (190.29, not 190.29000000000002).
  const double per_unit = std::max(1.0, std::round(1.0 / sub.min_tick));
  // With a price of 190.25, a min_tick of 0.01 and round 3, per_unit is 100 and ticks is 19025 +
  // 3, so the last price is 190.28, the bid 190.27 and the ask 190.29.
  const auto ticks = static_cast<std::int64_t>(std::llround(sub.price * per_unit)) + sub.round % 10;
  const auto price_at = [&](std::int64_t t) { return static_cast<double>(t) / per_unit; };
  const double last = price_at(ticks);
  // Cycles through 100, 200, 300, 400 and 500.
  const double bid_size = static_cast<double>(100 * (1 + sub.round % 5));
  ++sub.round;
  namespace t = tws::tick;
  const bool d = sub.delayed;
  const std::int32_t id = sub.req_id;
  // The chain stops at the first failed write, so false tells the caller the connection is gone.
  return send_payload(fd, tws::encode(tws::TickPrice{id, d ? t::kDelayedBid : t::kBid,
                                                     price_at(ticks - 1), bid_size, 1})) &&
         send_payload(
             fd, tws::encode(tws::TickSize{id, d ? t::kDelayedBidSize : t::kBidSize, bid_size})) &&
         send_payload(fd, tws::encode(tws::TickPrice{id, d ? t::kDelayedAsk : t::kAsk,
                                                     price_at(ticks + 1), 200.0, 1})) &&
         send_payload(
             fd, tws::encode(tws::TickSize{id, d ? t::kDelayedAskSize : t::kAskSize, 200.0})) &&
         send_payload(
             fd, tws::encode(tws::TickPrice{id, d ? t::kDelayedLast : t::kLast, last, 100.0, 0})) &&
         send_payload(
             fd, tws::encode(tws::TickSize{id, d ? t::kDelayedLastSize : t::kLastSize, 100.0})) &&
         send_payload(fd, tws::encode(tws::TickString{
                              id, d ? t::kDelayedLastTimestamp : t::kLastTimestamp,
                              std::to_string(static_cast<std::int64_t>(std::time(nullptr)))}));
}

// True once `fd` has input (or is closed), false when `until` passes first.
bool wait_readable_until(int fd, std::chrono::steady_clock::time_point until) {
  // The remaining time is worked out afresh on each pass, so an interrupting signal does not
  // extend the deadline. Less than a millisecond left counts as expired.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

std::string connection_time() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S", &tm);
  return std::string(buf) + " UTC";
}

}  // namespace

// Runs on the acceptor thread until the listening socket is shut down. It also reaps finished
// workers, but only when another connection arrives; the rest are left to stop().
void TwsSimulator::Impl::accept_loop() {
  while (!stopping.load()) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;  // listening socket shut down
    }
    {
      std::lock_guard lock(mu);
      // The connection is accepted and closed at once, without a worker or a connection number.
      if (std::chrono::steady_clock::now() < refuse_until) {
        ::close(fd);  // the gateway is "restarting": the client sees the socket close
        continue;
      }
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Join the workers of closed connections so a long run keeps no dead threads around.
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      // A connection that arrives while stop() is under way is closed here and gets no worker.
      if (stopping.load()) {
        ::close(fd);
        return;
      }
      // Finished threads are moved out under the lock and joined after it is released. They have
      // already recorded their end, so the joins are short.
      for (int c : ended) {
        if (auto it = workers.find(c); it != workers.end()) {
          done.push_back(std::move(it->second));
          workers.erase(it);
        }
      }
      ended.clear();
      conn_fds.insert(fd);
      int conn = ++conn_seq;
      // Started while `mu` is held: even a worker that finishes immediately must wait for the lock
      // before adding itself to `ended`, by which time its map entry exists.
      workers.emplace(conn, std::thread([this, fd, conn] {
                        serve(fd, conn);
                        std::lock_guard l(mu);
                        // Removal and close happen under one lock. Otherwise stop() could shut
                        // down a descriptor number that had been closed and reused.
                        if (conn_fds.erase(fd) > 0) ::close(fd);
                        ended.push_back(conn);
                      }));
    }
    for (auto& t : done) t.join();
  }
}

// Takes a connection through its greeting, version choice, API start and request loop. Returning
// at any point ends the connection, because the worker lambda then closes the socket.
void TwsSimulator::Impl::serve(int fd, int conn) {
  char api[4];
  // The explicit length of 4 keeps the NUL byte in the comparison.
  if (!read_exact(fd, api, 4) || std::string_view(api, 4) != std::string_view("API\0", 4)) return;
  switch (scenario.fault) {
    case TwsFault::kResetHandshake: {
      linger lg{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      return;
    }
    case TwsFault::kCloseHandshake:
      (void)read_frame(fd);  // closing with unread input would send a reset instead
      return;
    case TwsFault::kSilent: {
      char sink[4096];
      // Reads and discards without answering, until the client closes or stop() shuts the socket
      // down.
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      return;
    }
    default: break;
  }
  auto version_text = read_frame(fd);
  if (!version_text) return;
  log(conn, fmt::format("\"handshake\":\"{}\"", json_escape(*version_text)));
  auto range = tws::parse_version_range(*version_text);
  if (!range) return;
  // Uses the highest version both sides support. A client offering 177 to 178 against a scenario
  // at 176 yields 176, which is below its minimum, so the connection ends.
  int sv = std::min(range->second, scenario.server_version);
  if (sv < range->first) return;  // nothing both sides speak
  if (!send_payload(fd, tws::encode_server_hello(sv, connection_time()))) return;

  auto start = read_frame(fd);
  if (!start) return;
  log_frame(conn, *start);
  FieldReader r(*start);
  if (r.i() != static_cast<int>(OutMsg::kStartApi)) return;
  r.skip(1);
  auto client_id = static_cast<std::int32_t>(r.i());
  bool duplicate = scenario.fault == TwsFault::kDuplicateClientId;
  {
    std::lock_guard lock(mu);
    // With the fault on, the short circuit leaves the id unregistered. A real duplicate returns
    // without erasing it, because the entry belongs to the other connection.
    duplicate = duplicate || !client_ids.insert(client_id).second;
  }
  if (duplicate) {
    send_payload(fd, tws::encode(tws::Notice{-1, 326,
                                             "Unable to connect as the client id is already in "
                                             "use. Retry with a unique client id.",
                                             ""}));
    return;
  }
  std::int32_t next_id = 0;
  {
    std::lock_guard lock(mu);
    next_id = next_order_id;
  }
  // Sent without the feed's mutex, as the ticker thread does not exist yet.
  bool ok = send_payload(fd, tws::encode(tws::ManagedAccounts{scenario.accounts})) &&
            send_payload(fd, tws::encode(tws::NextValidId{next_id})) &&
            send_payload(fd, tws::encode(tws::Notice{-1, 2104, "Market data farm connection is OK:usfarm", ""})) &&
            send_payload(fd, tws::encode(tws::Notice{-1, 2106, "HMDS data farm connection is OK:ushmds", ""})) &&
            send_payload(fd, tws::encode(tws::Notice{-1, 2158, "Sec-def data farm connection is OK:secdefnj", ""}));
  int active_summaries = 0;
  // A failed greeting does not return here: the ticker is still started and joined below, and the
  // path through the end releases the client id.
  bool alive = ok;
  MarketFeed feed;
  std::thread ticker([this, fd, &feed] { run_ticker(fd, feed); });
  // When both are set, the drop takes precedence over the silence.
  const int fault_ms =
      scenario.drop_after_ms > 0 ? scenario.drop_after_ms : scenario.silent_after_ms;
  bool timed = false;
  if (fault_ms > 0) {
    std::lock_guard lock(mu);
    ++api_starts;
    // A count of 0 applies the fault to each connection. With 2, the first two connections that
    // start the API are hit and the third runs normally.
    timed = scenario.timed_fault_times == 0 || api_starts <= scenario.timed_fault_times;
  }
  // Counted from the API start, not from the moment of connecting.
  const auto fault_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault_ms);
  while (alive && !stopping.load()) {
    if (timed && !wait_readable_until(fd, fault_at)) {
      {
        std::lock_guard lock(mu);
        // Set before the socket closes, so a client that reconnects immediately already meets the
        // refusal.
        refuse_until =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(scenario.refuse_ms);
      }
      if (scenario.drop_after_ms > 0) break;
      {  // a silent gateway sends no ticks either
        std::lock_guard lock(feed.mu);
        feed.subs.clear();
      }
      char sink[4096];
      // Input is still drained, so the client can keep writing, but it is neither logged nor
      // answered.
      while (!stopping.load() && ::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      break;
    }
    auto payload = read_frame(fd);
    if (!payload) break;
    log_frame(conn, *payload);
    handle(fd, conn, sv, *payload, active_summaries, alive, feed);
  }
  // A client that closed before its answers were written may have sent more (its last
  // cancels): record what it sent, unless a fault ended the connection on purpose.
  if (!alive && scenario.fault == TwsFault::kNone) {
    while (auto rest = read_frame(fd)) log_frame(conn, *rest);
  }
  {
    // Set under the mutex so the ticker cannot miss it between checking its condition and going to
    // sleep.
    std::lock_guard lock(feed.mu);
    feed.stop = true;
  }
  feed.cv.notify_all();
  // Must happen before `feed` goes out of scope and before the socket is closed.
  ticker.join();
  std::lock_guard lock(mu);
  // Released while the socket is still open, so a client that sees the close can reconnect with
  // the same id straight away.
  client_ids.erase(client_id);
}

// Holds the feed's mutex except while waiting, so a round of ticks and a reply cannot interleave
// on the socket.
void TwsSimulator::Impl::run_ticker(int fd, MarketFeed& feed) const {
  using Clock = std::chrono::steady_clock;
  const double rate = scenario.ticks_per_second;
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 1.0));
  std::unique_lock lock(feed.mu);
  auto next = Clock::now() + period;
  while (!feed.stop && !feed.broken) {
    if (rate <= 0 || feed.subs.empty()) {
      // Sleeps until there is something to stream. At rate 0 only `stop` ends the wait.
      feed.cv.wait(lock, [&] { return feed.stop || (rate > 0 && !feed.subs.empty()); });
      // Restarts the schedule, so time spent without subscriptions does not count as missed
      // rounds.
      next = Clock::now() + period;
      continue;
    }
    // True means `stop` was set; a timeout returns false and falls through to sending. A new
    // subscription does not cut the wait short.
    if (feed.cv.wait_until(lock, next, [&] { return feed.stop; })) break;
    // Every round that is due, so high rates are kept even when a wake-up comes late; after
    // a stall (a client that stopped reading) the rounds missed are not made up.
    const auto now = Clock::now();
    // At 1000 rounds a second, waking 3 ms late sends four rounds to catch up. After more than a
    // second of delay only one is sent and the schedule continues from now.
    if (now - next > std::chrono::seconds(1)) next = now;
    while (next <= now && !feed.broken) {
      for (auto& sub : feed.subs) {
        if (!send_round(fd, sub)) {
          // Ends the ticker alone; the worker notices the broken connection through its own reads
          // and writes.
          feed.broken = true;
          break;
        }
      }
      next += period;
    }
  }
}

// Answers one request before the next is read. It clears `alive` when a write fails or a fault
// drops the connection, which ends the loop in serve(). Requests that cannot be decoded get no
// answer.
void TwsSimulator::Impl::handle(int fd, int, int sv, std::string_view payload,
                                int& active_summaries, bool& alive, MarketFeed& feed) {
  FieldReader r(payload);
  auto id = static_cast<OutMsg>(r.i());
  // Once a write has failed, later calls do nothing. It locks the feed's mutex itself, so it must
  // not be called with that mutex held.
  auto send = [&](const std::string& p) {
    std::lock_guard lock(feed.mu);
    alive = alive && send_payload(fd, p);
  };
  switch (id) {
    case OutMsg::kReqMktData: {
      auto req = tws::decode_req_mkt_data(payload);
      if (!req) break;
      const TwsContract* contract = nullptr;
      for (const auto& c : scenario.contracts) {
        const auto& k = c.details.contract;
        // A non-zero contract id decides on its own; the symbol counts only without one. The
        // search does not stop at a hit, so the last match in the scenario is used.
        if ((req->contract.con_id != 0 && k.con_id == req->contract.con_id) ||
            (req->contract.con_id == 0 && k.symbol == req->contract.symbol)) {
          contract = &c;
        }
      }
      if (contract == nullptr) {
        send(tws::encode(tws::Notice{req->req_id, 200,
                                     "No security definition has been found for the request", ""}));
        break;
      }
      // Held to the end of the case, so the acknowledgement and first round reach the client
      // before the ticker sends anything for this subscription.
      std::lock_guard lock(feed.mu);
      const bool delayed = scenario.no_live_market_data;
      // Without live data, a client gets this error unless it has already switched to another data
      // type; the subscription is then not stored.
      if (delayed && feed.data_type == tws::kMarketDataLive) {
        alive = alive && send_payload(fd, tws::encode(tws::Notice{
                                              req->req_id, 354,
                                              "Requested market data is not subscribed.", ""}));
        break;
      }
      FeedSub sub{req->req_id, contract->price, contract->details.min_tick, delayed, 0};
      // Written as a negation so that NaN is replaced as well as zero and negative values.
      if (!(sub.min_tick > 0)) sub.min_tick = 0.01;
      // The first round goes out at once, so a client has a quote even when the tick rate is 0. It
      // advances `sub.round`, so the ticker carries on with the next price.
      alive = alive &&
              send_payload(
                  fd, tws::encode(tws::TickReqParams{req->req_id, sub.min_tick, "9c0001", 3})) &&
              (!delayed || send_payload(fd, tws::encode(tws::MarketDataType{
                                                req->req_id, tws::kMarketDataDelayed}))) &&
              send_round(fd, sub);
      // Reusing a request id replaces the earlier subscription; keeping both would send double
      // ticks under one id.
      std::erase_if(feed.subs, [&](const FeedSub& s) { return s.req_id == sub.req_id; });
      feed.subs.push_back(sub);
      feed.cv.notify_all();
      break;
    }
    case OutMsg::kCancelMktData: {
      r.skip(1);
      const auto req = static_cast<std::int32_t>(r.i());
      std::lock_guard lock(feed.mu);
      // Done under the feed's mutex, so no tick for this request follows once the cancel has been
      // handled.
      std::erase_if(feed.subs, [&](const FeedSub& s) { return s.req_id == req; });
      break;
    }
    case OutMsg::kReqMarketDataType: {
      r.skip(1);
      const auto type = static_cast<int>(r.i());
      std::lock_guard lock(feed.mu);
      // Affects later subscriptions only; existing ones keep the kind they started with.
      feed.data_type = type;
      break;
    }
    case OutMsg::kReqManagedAccts: send(tws::encode(tws::ManagedAccounts{scenario.accounts})); break;
    case OutMsg::kReqIds: {
      std::int32_t next = 0;
      {
        std::lock_guard lock(mu);
        next = next_order_id;
      }
      send(tws::encode(tws::NextValidId{next}));
      break;
    }
    case OutMsg::kReqCurrentTime:
      send(tws::FieldWriter().i(49).i(1).i(static_cast<std::int64_t>(std::time(nullptr))).take());
      break;
    case OutMsg::kReqPositions: {
      int sent = 0;
      std::vector<tws::PositionRow> rows;
      {
        std::lock_guard lock(mu);
        // Sends from a copy, so a fill on another connection cannot change the list halfway and
        // `mu` is free during the writes.
        rows = positions;
      }
      for (const auto& p : rows) {
        // With fault_after_rows at 1 and three positions, one row is sent and the connection then
        // closes.
        if (scenario.fault == TwsFault::kDisconnectMidSnapshot && sent >= scenario.fault_after_rows) {
          alive = false;
          return;
        }
        send(tws::encode(p));
        ++sent;
      }
      // Covers an account with no more rows than the limit: the connection still drops before the
      // end marker.
      if (scenario.fault == TwsFault::kDisconnectMidSnapshot) {
        alive = false;
        return;
      }
      if (!scenario.withholds("position_end")) send(tws::encode(tws::PositionEnd{}));
      break;
    }
    case OutMsg::kCancelPositions: break;
    case OutMsg::kReqAllOpenOrders:
    case OutMsg::kReqOpenOrders: {
      std::vector<TwsWorkingOrder> orders;
      {
        std::lock_guard lock(mu);
        // The map is sorted, so orders are listed by ascending id.
        for (auto& [oid, w] : working) orders.push_back(w);
      }
      for (const auto& w : orders) {
        send(tws::encode(w.open, sv));
        send(tws::encode(w.status));
      }
      if (!scenario.withholds("open_order_end")) send(tws::encode(tws::OpenOrderEnd{}));
      break;
    }
    case OutMsg::kReqAccountSummary: {
      r.skip(1);
      auto req = static_cast<std::int32_t>(r.i());
      std::string group(r.str());
      std::string tags(r.str());
      // At most two summaries may be active per connection. The count is not tied to request ids:
      // an accepted request adds one and a cancel takes one away.
      if (active_summaries >= 2) {
        send(tws::encode(tws::Notice{req, 322,
                                     "Error processing request.-'bW' : cause - Maximum number of "
                                     "account summary requests exceeded",
                                     ""}));
        break;
      }
      ++active_summaries;
      std::set<std::string> wanted;
      bool ledger = false;
      std::size_t start = 0;
      // Splits on commas: "NetLiquidation,$LEDGER:ALL" yields two tags, and the second, by its
      // prefix, switches the ledger rows on.
      while (start <= tags.size()) {
        std::size_t comma = tags.find(',', start);
        if (comma == std::string::npos) comma = tags.size();
        std::string tag = tags.substr(start, comma - start);
        if (tag.rfind("$LEDGER", 0) == 0) ledger = true;
        wanted.insert(tag);
        start = comma + 1;
      }
      for (const auto& row : scenario.summary) {
        // Ledger rows need a $LEDGER tag whatever their own name is; other rows need their exact
        // tag in the request.
        if (row.ledger ? !ledger : wanted.count(row.tag) == 0) continue;
        send(tws::encode(tws::AccountSummaryRow{req, row.account, row.tag, row.value, row.currency}));
      }
      if (!scenario.withholds("account_summary_end"))
        send(tws::encode(tws::AccountSummaryEnd{req}));
      break;
    }
    case OutMsg::kCancelAccountSummary:
      if (active_summaries > 0) --active_summaries;
      break;
    case OutMsg::kReqPnl: {
      auto req = static_cast<std::int32_t>(r.i());
      std::string account(r.str());
      for (const auto& p : scenario.pnl) {
        // Sent once per request with no later updates. An account without an entry in the scenario
        // gets no reply.
        if (p.account == account) send(tws::encode(tws::Pnl{req, p.daily, p.unrealized, p.realized}));
      }
      break;
    }
    case OutMsg::kCancelPnl: break;
    case OutMsg::kPlaceOrder: {
      // Leaves before anything is booked, so the order id stays unused and the order does not
      // appear among the open orders.
      if (scenario.withholds("order_answers")) break;
      auto req = tws::decode_place_order(payload, sv);
      if (!req) break;
      const TwsContract* contract = nullptr;
      for (const auto& c : scenario.contracts) {
        if (c.details.contract.symbol == req->contract.symbol) contract = &c;
      }
      std::int32_t oid = req->order_id;
      // A unique_lock, because the branches below release it at different points before sending
      // their answer.
      std::unique_lock lock(mu);
      // Ids must rise across all clients. If the next id is 10 and a client uses 15, it becomes 16
      // and a later 12 is a duplicate. The map lookups catch scenario orders numbered above the
      // next id.
      if (oid < next_order_id || working.count(oid) || finished.count(oid)) {
        lock.unlock();
        send(tws::encode(tws::Notice{oid, 103, fmt::format("Duplicate order id"), ""}));
        break;
      }
      // Moved on before the remaining checks, so an order rejected for its symbol or size still
      // uses up its id.
      next_order_id = oid + 1;
      if (contract == nullptr) {
        lock.unlock();
        send(tws::encode(tws::Notice{oid, 200, "No security definition has been found for the request", ""}));
        break;
      }
      if (req->order.total_quantity <= 0) {
        lock.unlock();
        send(tws::encode(tws::Notice{oid, 434, "The order size cannot be zero.", ""}));
        break;
      }
      TwsWorkingOrder w;
      w.open.order_id = oid;
      w.open.contract = contract->details.contract;
      w.open.contract.exchange = "SMART";
      w.open.order = req->order;
      w.open.order.client_id = 0;
      w.open.order.perm_id = next_perm_id++;
      w.open.state.status = "PreSubmitted";
      w.status = tws::OrderStatus{oid, "PreSubmitted", 0, req->order.total_quantity, 0,
                                  w.open.order.perm_id, 0, 0, 0, "", 0};
      bool fill = scenario.fill_market_orders && req->order.order_type == "MKT";
      // Taken for orders that do not fill as well, so execution numbers may have gaps.
      int exec_no = ++exec_seq;
      // The outcome is recorded before the first reply is written. A cancel from another
      // connection during the replies therefore finds the order either working or already
      // finished.
      if (!fill) working[oid] = w;
      else
        finished[oid] = "Filled";
      lock.unlock();
      send(tws::encode(w.open, sv));
      send(tws::encode(w.status));
      if (!fill) {
        w.status.status = w.open.state.status = "Submitted";
        {
          std::lock_guard l(mu);
          // Another connection may have cancelled the order while the replies were being written;
          // storing it unconditionally would bring it back to life.
          if (working.count(oid)) working[oid] = w;
        }
        send(tws::encode(w.status));
        break;
      }
      tws::Execution e;
      e.req_id = -1;
      e.order_id = oid;
      e.contract = w.open.contract;
      // The counter is printed as eight hex digits, so execution 26 gives 0000e0d5.0000001a.01.01.
      e.exec_id = fmt::format("0000e0d5.{:08x}.01.01", exec_no);
      e.time = "20250210 14:03:07 US/Eastern";
      e.account = req->order.account;
      e.exchange = "ISLAND";
      e.side = req->order.action == "BUY" ? "BOT" : "SLD";
      // A market order fills completely in a single execution at the contract's price.
      e.shares = e.cum_qty = req->order.total_quantity;
      e.price = e.avg_price = contract->price;
      e.perm_id = w.open.order.perm_id;
      send(tws::encode(e, sv));
      w.open.state.status = w.status.status = "Filled";
      w.status.filled = req->order.total_quantity;
      w.status.remaining = 0;
      w.status.avg_fill_price = w.status.last_fill_price = contract->price;
      {
        // As TWS does, the account's position moves by the fill (a closed one stays, at 0).
        std::lock_guard l(mu);
        // A sale counts as negative: selling 30 from a position of 100 leaves 70, and selling
        // without a position creates a negative one. An existing row keeps its average cost. This
        // precedes the "Filled" messages, so a client that reacts to them finds the position
        // already moved.
        const double moved = req->order.action == "BUY" ? e.shares : -e.shares;
        auto row = std::find_if(positions.begin(), positions.end(), [&](const tws::PositionRow& p) {
          return p.account == e.account && p.contract.con_id == e.contract.con_id;
        });
        if (row == positions.end()) {
          positions.push_back({e.account, e.contract, moved, e.price});
        } else {
          row->position += moved;
        }
      }
      send(tws::encode(w.open, sv));
      send(tws::encode(w.status));
      w.open.state.commission = 1.0;
      w.open.state.commission_currency = "USD";
      // The open order is repeated because only now does it carry the commission; the separate
      // report names the same execution id.
      send(tws::encode(w.open, sv));
      send(tws::encode(tws::CommissionReport{e.exec_id, 1.0, "USD", std::nullopt}));
      break;
    }
    case OutMsg::kCancelOrder: {
      if (scenario.withholds("cancel_answers")) break;
      r.skip(1);
      auto oid = static_cast<std::int32_t>(r.i());
      // The outcome is decided under the lock and copied out, so the replies are written without
      // it.
      std::optional<TwsWorkingOrder> w;
      std::optional<std::string> done;  // the final state of an order no longer working
      {
        std::lock_guard lock(mu);
        if (auto it = working.find(oid); it != working.end()) {
          w = it->second;
          working.erase(it);
          // Moves from one map to the other under a single lock. A second cancel of the same order
          // then finds "Cancelled" and gets notice 10148, while an id in neither map gets 10147.
          finished[oid] = "Cancelled";
        } else if (auto old = finished.find(oid); old != finished.end()) {
          done = old->second;
        }
      }
      if (w) {
        w->status.status = "Cancelled";
        send(tws::encode(w->status));
        send(tws::encode(tws::Notice{oid, 202, "Order Canceled - reason:", ""}));
      } else if (done) {
        send(tws::encode(tws::Notice{
            oid, 10148,
            fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.",
                        oid, *done),
            ""}));
      } else {
        send(tws::encode(tws::Notice{oid, 10147, fmt::format("OrderId {} that needs to be cancelled is not found.", oid), ""}));
      }
      break;
    }
    case OutMsg::kReqMatchingSymbols: {
      auto req = static_cast<std::int32_t>(r.i());
      std::string pattern(r.str());
      tws::SymbolSamples m{req, {}};
      for (const auto& c : scenario.contracts) {
        // A reply carries no more than 16 matches, taken in scenario order.
        if (m.descriptions.size() >= 16) break;
        const auto& d = c.details;
        // "app" finds a symbol starting with APP as well as a company name containing a word such
        // as "Apple".
        if (!upper_prefix(d.contract.symbol, pattern) && !has_word_prefix(d.long_name, pattern)) continue;
        tws::ContractDescription cd;
        cd.contract.con_id = d.contract.con_id;
        cd.contract.symbol = d.contract.symbol;
        cd.contract.sec_type = d.contract.sec_type;
        cd.contract.primary_exchange = d.contract.primary_exchange;
        cd.contract.currency = d.contract.currency;
        cd.derivative_sec_types = c.derivative_sec_types;
        cd.description = d.long_name;
        m.descriptions.push_back(std::move(cd));
      }
      send(tws::encode(m));
      break;
    }
    case OutMsg::kReqContractData: {
      r.skip(1);
      auto req = static_cast<std::int32_t>(r.i());
      // The reader only moves forward, so these skips have to follow the field order of the
      // request exactly. The contract id is passed over: lookup is by symbol alone.
      r.skip(1);  // conId
      std::string symbol(r.str());
      std::string sec_type(r.str());
      r.skip(5);
      std::string exchange(r.str());
      r.skip(1);
      std::string currency(r.str());
      int found = 0;
      for (const auto& c : scenario.contracts) {
        const auto& k = c.details.contract;
        // The symbol must match exactly, whereas an empty security type or currency accepts any
        // value.
        if (k.symbol != symbol || (!sec_type.empty() && k.sec_type != sec_type) ||
            (!currency.empty() && k.currency != currency)) {
          continue;
        }
        tws::ContractData m{req, c.details};
        // Echoes the exchange the client asked for, on a copy, so the scenario's contract keeps
        // its own.
        if (!exchange.empty()) m.details.contract.exchange = exchange;
        send(tws::encode(m));
        ++found;
      }
      // A lookup ends with either an error notice or an end marker, not both, so a client should
      // treat the notice as the end too.
      if (found == 0) {
        send(tws::encode(tws::Notice{req, 200, "No security definition has been found for the request", ""}));
      } else {
        send(tws::encode(tws::ContractDataEnd{req}));
      }
      break;
    }
    default: break;  // requests the simulator does not model are recorded and ignored
  }
}

// Copies the parts that change during a run out of the scenario, which itself stays as loaded. No
// socket or thread exists until start().
TwsSimulator::TwsSimulator(TwsScenario scenario, std::string request_log)
    : impl_(std::make_unique<Impl>()) {
  impl_->scenario = std::move(scenario);
  impl_->log_path = std::move(request_log);
  impl_->next_order_id = impl_->scenario.next_order_id;
  for (const auto& w : impl_->scenario.open_orders) impl_->working[w.open.order_id] = w;
  impl_->positions = impl_->scenario.positions;
}

// The threads use the Impl object, so they have to be joined before it is destroyed.
TwsSimulator::~TwsSimulator() { stop(); }

// Returns false with `error` set if the log, the bind or the listen fails. A socket opened before
// the failure stays in listen_fd until stop() closes it.
bool TwsSimulator::start(int port, std::string& error) {
  Impl& s = *impl_;
  if (!s.log_path.empty()) {
    // Truncates the log of an earlier run. Opened before the threads start, so they can use it
    // without further setup.
    s.log_file.open(s.log_path, std::ios::out | std::ios::trunc);
    if (!s.log_file) {
      error = "cannot open request log " + s.log_path;
      return false;
    }
  }
  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Lets a restarted simulator take the same port while old connections are still in TIME_WAIT.
  int one = 1;
  ::setsockopt(s.listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Bound to the loopback address, so other machines cannot connect.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = fmt::format("cannot bind 127.0.0.1:{}: {}", port, std::strerror(errno));
    return false;
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Read back from the socket because port 0 lets the kernel pick one.
  s.port = ntohs(addr.sin_port);
  // Refusing: the port is bound (so nobody else takes it) but never listens.
  if (s.scenario.fault == TwsFault::kRefuse) return true;
  if (::listen(s.listen_fd, 64) != 0) {
    error = fmt::format("cannot listen: {}", std::strerror(errno));
    return false;
  }
  // Last step, since the acceptor uses the listening socket and the log at once.
  s.acceptor = std::thread([&s] { s.accept_loop(); });
  return true;
}

int TwsSimulator::port() const { return impl_->port; }

// Stops in a fixed order: shutting the listening socket wakes accept4, and joining the acceptor
// guarantees no new workers; then the open connections are shut to wake blocked reads. The
// exchange makes a repeated call return at once, so the destructor can follow an explicit stop().
void TwsSimulator::stop() {
  Impl& s = *impl_;
  if (s.stopping.exchange(true)) return;
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.acceptor.joinable()) s.acceptor.join();
  std::map<int, std::thread> workers;
  {
    std::lock_guard lock(s.mu);
    for (int fd : s.conn_fds) ::shutdown(fd, SHUT_RDWR);
    // The threads are taken out of the map and joined without the lock, because a worker needs
    // `mu` to finish; joining under it would deadlock.
    workers.swap(s.workers);
  }
  for (auto& [conn, t] : workers) t.join();
  // Closed only after the threads are gone, so the number cannot be reused while the acceptor
  // might still be using it.
  if (s.listen_fd >= 0) ::close(s.listen_fd);
  s.listen_fd = -1;
}

// Returns a copy, so the caller can inspect it while connections keep logging.
std::vector<std::string> TwsSimulator::request_log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log_lines;
}

// Polls every 2 ms until no connection is open or `bound` has passed. A descriptor leaves the set
// only after its worker has logged its last frame, so after true the log is complete for the
// connections accepted so far. It checks at least once, even with a bound of 0, and is also true
// before the first client connects.
bool TwsSimulator::wait_idle(std::chrono::milliseconds bound) const {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (true) {
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->conn_fds.empty()) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace velk::sim
