// Socket, handshake and routing. The reader thread is the only one that reads the socket and
// the only producer of subscription queues; writers share the socket under a mutex.
#include <velk/tws/client.hpp>

#include <velk/tws/wire.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::tws::detail {

using Clock = std::chrono::steady_clock;

namespace {

// Maps an errno to the message callers see. ECONNRESET and EPIPE both mean the peer has dropped
// the connection, so they share one wording; wait_ready searches for "connection reset" in that
// text, so the phrase must stay as it is.
Error io_error(int err, std::string_view during) {
  if (err == ECONNRESET || err == EPIPE) {
    return {fmt::format("connection reset by TWS {}", during)};
  }
  return {fmt::format("No connection to TWS: {} {}", std::strerror(err), during)};
}

// Keeps the TWS code beside the text, so a caller can branch on the number instead of parsing the
// message.
Error tws_error(const Notice& n) { return {fmt::format("TWS error {}: {}", n.code, n.text), n.code}; }

// Remaining time in the form poll wants. A negative timeout would make poll wait forever, so a
// passed deadline becomes 0, which checks once and returns. Fractions are cut off: 0.6 ms left
// also gives 0.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

}  // namespace

// Waiting subscribers of the snapshot requests that carry no request id. Each one skips the
// end markers of rounds requested before it joined, since TCP keeps rounds in order.
template <class T>
struct RoundSubscriber {
  std::shared_ptr<Queue<T>> queue;
  // Set at registration to the number of rounds still unanswered. While it is above 0, rows belong
  // to an earlier request and are withheld; each end marker lowers it by one, and from 0 on the
  // subscriber receives rows.
  int skip_ends = 0;
};

// The connection shared by a Client and its subscriptions. It owns the descriptor, the reader
// thread and the routing tables. The calls must come in the order handshake, start_reader,
// wait_ready; shutdown may follow at any stage, and the destructor runs it too.
class Core : public std::enable_shared_from_this<Core> {
 public:
  // Takes over an already connected descriptor; from here on only shutdown closes it.
  Core(int fd, std::int32_t client_id, ClientOptions options)
      : fd_(fd), client_id_(client_id), options_(options) {}
  ~Core() { shutdown(); }

  Result<void> handshake();
  // The thread captures a plain pointer. An owning one would keep the core alive for as long as
  // the thread sits in recv, and the last release could then happen on the reader itself, which
  // cannot join itself.
  void start_reader() { reader_ = std::thread([this] { read_loop(); }); }
  Result<void> wait_ready();
  void shutdown();

  // Writes one request; see send_ordered.
  Result<void> send(const std::string& payload) {
    // With no bookkeeping to do, the callback just agrees to the write.
    return send_ordered(payload, [] { return true; });
  }

  // Runs `before` under mu_ and then, unless it says no, writes `payload`, both under the
  // write lock: what `before` records stays in wire order with the request, while the reader
  // thread, which needs mu_, keeps routing replies during a write that waits for room. The
  // wait is bounded by request_timeout; a request that could not be written whole leaves the
  // stream unusable, so a failed write closes the connection.
  template <class Before>
  Result<void> send_ordered(const std::string& payload, Before before) {
    std::lock_guard lock(write_mu_);
    {
      std::lock_guard routes(mu_);
      // close_all sets closed_ under the same mutex. So whatever `before` registers is either in
      // the tables when close_all finishes them, or is never registered because this check returns
      // first.
      if (closed_.load()) return Error{"No connection to TWS"};
      // A refusal counts as success: nothing is written and the caller sees no error. The cancel
      // of positions uses this when other subscribers remain.
      if (!before()) return {};
    }
    Result<void> written = write_all(frame(payload));
    if (!written) {
      // The inner scope has released mu_ by now. close_all locks it again, and a std::mutex held
      // by the same thread would deadlock.
      close_all(written.error());
      ::shutdown(fd_, SHUT_RDWR);  // the reader sees the end and leaves
    }
    return written;
  }

  std::int32_t new_req_id() { return next_req_id_.fetch_add(1); }

  // --- registration (all under mu_) --------------------------------------------------------
  template <class Fn>
  auto locked(Fn fn) {
    // The callback must not call send, send_ordered or locked: all of them take mu_, which is not
    // recursive.
    std::lock_guard lock(mu_);
    return fn();
  }

  using Route =
      std::variant<std::shared_ptr<Queue<AccountSummaryItem>>, std::shared_ptr<Queue<Pnl>>,
                   std::shared_ptr<Queue<Incoming>>, std::shared_ptr<Queue<MarketDataItem>>>;

  // Guards the routing tables, round counters, account list and startup and close state declared
  // below, down to close_reason_. The reader takes it for each message, so holders should be
  // brief.
  std::mutex mu_;
  // One entry per running request. The queue type held in the variant also decides which replies
  // are accepted, since dispatch drops a message whose id leads to a different kind of queue. A
  // missing entry means the request is over and needs no cancel.
  std::map<std::int32_t, Route> by_req_;
  std::vector<RoundSubscriber<PositionItem>> position_subs_;
  int position_rounds_ = 0;  // REQ_POSITIONS sent whose end marker has not arrived
  std::vector<RoundSubscriber<OrderUpdate>> open_order_subs_;
  // Requests for all open orders whose end marker is still due. With 1 outstanding, a new
  // subscriber starts with skip_ends 1 and the count becomes 2.
  int open_order_rounds_ = 0;
  // Long-lived streams that see order messages of every id, executions, commission reports, and
  // the notices that no numbered request claimed.
  std::vector<std::shared_ptr<Queue<OrderUpdate>>> update_subs_;
  // Streams of one order's answers (a placement or a cancel), by order id.
  std::multimap<std::int32_t, std::shared_ptr<Queue<OrderUpdate>>> order_subs_;
  std::optional<std::vector<std::string>> accounts_;
  // Raised with each account list received. managed_accounts compares it with an earlier reading,
  // because a repeated list may have the same contents and could not be told apart otherwise.
  std::uint64_t accounts_generation_ = 0;
  bool have_next_id_ = false;
  std::optional<Notice> startup_error_;  // e.g. 326 before the API was ready
  // Written once, by the first close_all; meaningful only when closed_ is true.
  Error close_reason_;
  // Signals a change of have_next_id_, accounts_generation_ or closed_. Waiters hold mu_ and
  // recheck their own condition, since one variable serves them all.
  std::condition_variable state_cv_;

  int fd_;
  std::int32_t client_id_;
  ClientOptions options_;
  // Filled in by handshake before the reader thread exists and not changed afterwards, which is
  // why it and connection_time_ are read without a lock.
  int server_version_ = 0;
  std::string connection_time_;
  // Changes only under mu_, and only from false to true. It is atomic so that is_connected can
  // read it without the lock.
  std::atomic<bool> closed_{false};
  std::atomic<std::int32_t> next_order_id_{0};
  // Request ids start high so TWS's error ids for requests and for orders never collide.
  std::atomic<std::int32_t> next_req_id_{1 << 30};

 private:
  void read_loop();
  void dispatch(Incoming&& msg);
  void dispatch_notice(const Notice& n);
  void close_all(Error reason);
  Result<void> write_all(const std::string& bytes);

  // Lock order: write_mu_ before mu_; nothing that holds mu_ writes.
  std::mutex write_mu_;
  std::thread reader_;
  std::once_flag shutdown_once_;
};

// Runs on the connecting thread before the reader starts, so it may read the socket directly. It
// offers the version range, waits for the server's choice, then sends START_API. The replies to
// START_API are left to read_loop.
Result<void> Core::handshake() {
  auto deadline = Clock::now() + options_.handshake_timeout;
  std::string hello = encode_handshake(kMinServerVersion, kMaxServerVersion);
  // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it the process would get
  // SIGPIPE, which kills it by default.
  if (::send(fd_, hello.data(), hello.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(hello.size())) {
    return io_error(errno, "during the handshake");
  }
  // Separate from the reader in read_loop, so bytes still buffered here when the function returns
  // would be lost. That is why leftovers after the reply are refused below.
  FrameReader reader;
  char buf[4096];
  for (;;) {
    // Tried before each read, because the reply may arrive in several pieces. On the first pass
    // the reader is empty and control falls through to poll.
    if (auto payload = reader.next()) {
      auto h = decode_server_hello(*payload);
      if (!h) return Error{"TWS sent an unreadable handshake reply"};
      // The range was offered, but the reply is checked as well: the encoders and decoders cover
      // only 176..178, so a reply of 179 ends the attempt here.
      if (h->server_version < kMinServerVersion || h->server_version > kMaxServerVersion) {
        return Error{fmt::format("TWS server version {} is outside the supported range {}..{}",
                                 h->server_version, kMinServerVersion, kMaxServerVersion)};
      }
      server_version_ = h->server_version;
      connection_time_ = h->connection_time;
      break;
    }
    if (reader.corrupt()) return Error{"TWS sent a corrupt handshake reply"};
    pollfd p{fd_, POLLIN, 0};
    // The time left shrinks with each pass, so a peer that trickles bytes cannot stretch the wait
    // beyond one handshake_timeout.
    int ready = ::poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      return Error{fmt::format("TWS did not answer the handshake within {} ms",
                               options_.handshake_timeout.count())};
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) {
      return Error{"failed to fill whole buffer: TWS closed the connection during the handshake"};
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno, "during the handshake");
    }
    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Anything TWS sent after its reply (it should wait for START_API) is left for the reader.
  if (reader.buffered() > 0) return Error{"TWS sent data before the API was started"};
  std::string start = frame(encode_start_api(client_id_));
  if (::send(fd_, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
    return io_error(errno, "while starting the API");
  }
  return {};
}

// Blocks until the reader has seen the first valid order id, the connection closes or time runs
// out. The reader must already be running, since nothing else sets these conditions.
Result<void> Core::wait_ready() {
  auto deadline = Clock::now() + options_.handshake_timeout;
  std::unique_lock lock(mu_);
  bool ok = state_cv_.wait_until(lock, deadline, [&] { return have_next_id_ || closed_.load(); });
  // Checked before the failure cases: if the id arrived and the connection then closed, the start
  // still counts as successful and the next send reports the closure.
  if (have_next_id_) return {};
  // TWS may explain a refusal in a notice before it closes. With notice 326 stored, the returned
  // error carries that text and code 326 instead of a bare "closed the connection".
  std::string why = startup_error_ ? fmt::format(" (TWS error {}: {})", startup_error_->code,
                                                 startup_error_->text)
                                   : "";
  const int code = startup_error_ ? startup_error_->code : 0;
  if (!ok) {
    return Error{fmt::format("TWS did not start the API within {} ms{}",
                             options_.handshake_timeout.count(), why),
                 code};
  }
  // close_reason_ can be read here because wait_until returns with mu_ held and closed_ is set,
  // both done together by close_all.
  if (close_reason_.message.find("connection reset") != std::string::npos) {
    return Error{"connection reset by TWS before the API was ready" + why, code};
  }
  return Error{
      "failed to fill whole buffer: TWS closed the connection before the API was ready" + why,
      code};
}

// The order matters. Shutting the socket down wakes the reader from its blocking recv, joining it
// ends dispatching, and close_all then finishes whatever streams are left. The descriptor is
// closed last. call_once makes the explicit call and the one from the destructor harmless
// together.
void Core::shutdown() {
  std::call_once(shutdown_once_, [this] {
    ::shutdown(fd_, SHUT_RDWR);
    // The reader holds no owning reference to the core and calls no code of its users, so
    // this never runs on it: the reader can always be joined.
    assert(!reader_.joinable() || reader_.get_id() != std::this_thread::get_id());
    // Not joinable when the handshake failed, because start_reader was never called.
    if (reader_.joinable()) reader_.join();
    // Has no effect if the reader or a failed write already closed the core; their more exact
    // reason is kept.
    close_all(Error{"No connection to TWS: the client was closed"});
    // A sender past its closed_ check must not write into a descriptor number the process
    // has since reused; closing under the write lock orders the two.
    std::lock_guard lock(write_mu_);
    // Closing with input unread makes the kernel reset the connection, and TWS may then
    // lose requests it has not read yet (the last cancels); read that input away first.
    char sink[4096];
    // MSG_DONTWAIT stops the loop as soon as the kernel buffer is empty, so a silent peer cannot
    // hold up the shutdown.
    while (::recv(fd_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd_);
  });
}

// Sends without blocking and waits in poll instead, so that the whole request, not each piece of
// it, is bounded by request_timeout.
Result<void> Core::write_all(const std::string& bytes) {
  // Called with write_mu_ held, so fd_ is still open.
  const auto deadline = Clock::now() + options_.request_timeout;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      // The kernel may take only part of the bytes. If it accepts 60 of 100, the next pass sends
      // the remaining 40 from offset 60.
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // These two codes mean that the send buffer is full, the one condition worth waiting for. Any
    // other error is final.
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_error(errno, "while sending");
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, ms_left(deadline));
    if (ready < 0 && errno != EINTR) return io_error(errno, "while sending");
    // TWS has stopped reading for the whole allowance. Part of the frame may be out already, so
    // the caller must close the connection rather than send another request after it.
    if (ready == 0) {
      return Error{fmt::format("No connection to TWS: TWS did not take a request within {} ms",
                               options_.request_timeout.count())};
    }
  }
  return {};
}

// Body of the reader thread. It turns bytes into frames, frames into records, and hands each
// record to dispatch. However the loop ends, close_all runs, so no subscriber is left waiting on a
// dead connection.
void Core::read_loop() {
  FrameReader reader;
  std::string buf(64 * 1024, '\0');
  Error reason;
  for (;;) {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n == 0) {
      reason = Error{"No connection to TWS: TWS closed the connection"};
      break;
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = io_error(errno, "while reading");
      break;
    }
    reader.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // One recv can hold many frames or just a part of one. All whole frames are handled before the
    // next blocking read; a partial one stays in the FrameReader.
    while (auto payload = reader.next()) {
      DecodeResult d = decode_incoming(*payload, server_version_);
      if (d.message) dispatch(std::move(*d.message));
      // An undecodable message is skipped: the frame boundary keeps the stream aligned.
    }
    // Checked after the inner loop, so whole frames ahead of the bad length are still delivered.
    // Once a length is wrong, the next frame cannot be located, and the connection has to end.
    if (reader.corrupt()) {
      reason = Error{"No connection to TWS: corrupt message length"};
      break;
    }
  }
  close_all(std::move(reason));
}

void Core::close_all(Error reason) {
  std::lock_guard lock(mu_);
  // The first caller wins and later reasons are dropped. After a failed write, for instance, the
  // reader also sees the socket end, but streams keep the write error.
  if (closed_.exchange(true)) return;
  close_reason_ = reason;
  for (auto& [id, route] : by_req_) std::visit([&](auto& q) { q->finish(reason); }, route);
  for (auto& s : position_subs_) s.queue->finish(reason);
  for (auto& s : open_order_subs_) s.queue->finish(reason);
  for (auto& q : update_subs_) q->finish(reason);
  for (auto& [id, q] : order_subs_) q->finish(reason);
  // Empty tables also tell the cancel callbacks that nothing is live: their erase finds no entry,
  // so they send no cancel.
  by_req_.clear();
  position_subs_.clear();
  open_order_subs_.clear();
  update_subs_.clear();
  order_subs_.clear();
  state_cv_.notify_all();
}

// Looks for the owner of a notice in two steps: first a numbered request, then the streams of an
// order with that id. Request ids start at 1073741824 (1 << 30), far above usual order ids, so one
// number can serve for both lookups.
void Core::dispatch_notice(const Notice& n) {
  // Called with mu_ held.
  if (auto it = by_req_.find(n.id); it != by_req_.end()) {
    if (is_informational(n.code)) {
      // Only market data streams pass informational notices on, such as the one about delayed
      // data. For other requests the notice is dropped and the request goes on.
      if (auto* q = std::get_if<std::shared_ptr<Queue<MarketDataItem>>>(&it->second)) {
        (*q)->push(MarketDataItem{n});
      }
      return;
    }
    std::visit([&](auto& q) { q->finish(tws_error(n)); }, it->second);
    // Removing the entry marks the request as over, so dropping its subscription later sends no
    // cancel for something TWS has already refused.
    by_req_.erase(it);
    return;
  }
  // Remembered only until the first order id arrives, for wait_ready to quote. Informational
  // notices are left out, or a farm status message could be given as the cause of a failed start.
  if (n.id == -1 && !have_next_id_ && !is_informational(n.code)) startup_error_ = n;
  auto range = order_subs_.equal_range(n.id);
  // An order id can have several streams, such as a placement and a cancel. A warning reaches them
  // all and leaves them open; an error finishes and removes them all. erase returns the next
  // iterator, so the loop advances by hand only when it keeps an entry.
  for (auto it = range.first; it != range.second;) {
    if (is_informational(n.code)) {
      it->second->push(n);
      ++it;
    } else {
      it->second->finish(tws_error(n));
      it = order_subs_.erase(it);
    }
  }
  for (auto& q : update_subs_) q->push(n);
}

// Routes one record while holding mu_ throughout, so tables and counters cannot change midway.
// Replies whose request has gone find no entry and are dropped. Record types without a branch,
// such as Unhandled and CurrentTime, have no effect.
void Core::dispatch(Incoming&& msg) {
  std::lock_guard lock(mu_);
  std::visit(
      [&](auto&& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, NextValidId>) {
          // Never move backwards: ids already handed out stay used.
          std::int32_t cur = next_order_id_.load();
          // Raises the counter only. With 60 as the next id, a message saying 57 changes nothing,
          // while 75 sets it to 75. A failed exchange reloads cur, so an id taken by next_order_id
          // at the same moment is respected.
          while (m.order_id > cur && !next_order_id_.compare_exchange_weak(cur, m.order_id)) {
          }
          have_next_id_ = true;
          state_cv_.notify_all();
        } else if constexpr (std::is_same_v<M, ManagedAccounts>) {
          accounts_ = m.accounts;
          ++accounts_generation_;
          state_cv_.notify_all();
        } else if constexpr (std::is_same_v<M, Notice>) {
          dispatch_notice(m);
        } else if constexpr (std::is_same_v<M, AccountSummaryRow> ||
                             std::is_same_v<M, AccountSummaryEnd>) {
          if (auto it = by_req_.find(m.req_id); it != by_req_.end()) {
            // The end marker is pushed as an item too and leaves the route in place, so the
            // summary stream continues after its first full set.
            if (auto* q = std::get_if<std::shared_ptr<Queue<AccountSummaryItem>>>(&it->second)) {
              (*q)->push(AccountSummaryItem{m});
            }
          }
        } else if constexpr (std::is_same_v<M, Pnl>) {
          if (auto it = by_req_.find(m.req_id); it != by_req_.end()) {
            if (auto* q = std::get_if<std::shared_ptr<Queue<Pnl>>>(&it->second)) (*q)->push(m);
          }
        } else if constexpr (std::is_same_v<M, SymbolSamples> || std::is_same_v<M, ContractData> ||
                             std::is_same_v<M, ContractDataEnd>) {
          if (auto it = by_req_.find(m.req_id); it != by_req_.end()) {
            if (auto* q = std::get_if<std::shared_ptr<Queue<Incoming>>>(&it->second)) {
              (*q)->push(Incoming{m});
            }
          }
        } else if constexpr (std::is_same_v<M, TickPrice> || std::is_same_v<M, TickSize> ||
                             std::is_same_v<M, TickString> || std::is_same_v<M, TickReqParams> ||
                             std::is_same_v<M, MarketDataType>) {
          if (auto it = by_req_.find(m.req_id); it != by_req_.end()) {
            if (auto* q = std::get_if<std::shared_ptr<Queue<MarketDataItem>>>(&it->second)) {
              (*q)->push(MarketDataItem{m});
            }
          }
        } else if constexpr (std::is_same_v<M, PositionRow>) {
          for (auto& s : position_subs_) {
            // Subscribers that are past their own end marker still match here, so they also
            // receive the rows of rounds requested later by others.
            if (s.skip_ends == 0) s.queue->push(PositionItem{m});
          }
        } else if constexpr (std::is_same_v<M, PositionEnd>) {
          // Say A has asked and B joins before the answer: B starts with skip_ends 1. The first
          // end goes to A and lowers B to 0; the second goes to both. Neither is removed, because
          // positions keep streaming after the snapshot.
          if (position_rounds_ > 0) --position_rounds_;
          for (auto& s : position_subs_) {
            if (s.skip_ends > 0) {
              --s.skip_ends;
            } else {
              s.queue->push(PositionItem{m});
            }
          }
        } else if constexpr (std::is_same_v<M, OrderStatus> || std::is_same_v<M, OpenOrder>) {
          // An order record goes to up to three groups: snapshots of open orders, general update
          // streams and the streams of that order id. A live change that arrives during a snapshot
          // therefore appears in the snapshot as well.
          for (auto& s : open_order_subs_) {
            if (s.skip_ends == 0) s.queue->push(OrderUpdate{m});
          }
          for (auto& q : update_subs_) q->push(OrderUpdate{m});
          auto range = order_subs_.equal_range(m.order_id);
          for (auto it = range.first; it != range.second; ++it) it->second->push(OrderUpdate{m});
        } else if constexpr (std::is_same_v<M, OpenOrderEnd>) {
          if (open_order_rounds_ > 0) --open_order_rounds_;
          for (auto it = open_order_subs_.begin(); it != open_order_subs_.end();) {
            if (it->skip_ends > 0) {
              --it->skip_ends;
              ++it;
            } else {
              // finish without a reason is the normal end. Unlike positions, this request is a
              // single snapshot, so its stream ends and leaves the list here.
              it->queue->finish();
              it = open_order_subs_.erase(it);
            }
          }
        } else if constexpr (std::is_same_v<M, Execution> ||
                             std::is_same_v<M, CommissionReport>) {
          // A commission report names an execution but no order, so it cannot be matched to an
          // order stream. Executions take the same path; a caller who needs fills has to use
          // order_updates.
          for (auto& q : update_subs_) q->push(OrderUpdate{m});
        }
      },
      std::move(msg));
}

}  // namespace velk::tws::detail

namespace velk::tws {

using detail::Clock;
using detail::Core;
using detail::Queue;

namespace {

// Tries the resolved addresses in turn and returns the first connected descriptor, which the
// caller then owns. Connecting in non-blocking mode is what allows a timeout, as a blocking
// connect would wait as long as the kernel likes.
Result<int> open_socket(std::string_view host, int port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A string_view need not end in NUL, which getaddrinfo requires, hence the copy.
  std::string h(host);
  std::string p = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found); rc != 0) {
    return Error{fmt::format("cannot resolve {}: {}", h, ::gai_strerror(rc))};
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  // Reported only if the loop records no error of its own.
  int last_err = ECONNREFUSED;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                      ai->ai_protocol);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      rc = ::poll(&pf, 1, static_cast<int>(timeout.count()));
      // A timeout ends the whole call, whereas a refused address only moves on to the next one.
      if (rc == 0) {
        ::close(fd);
        return Error{fmt::format("connect to {}:{} timed out", h, port)};
      }
      // Writability shows only that the connect attempt is finished. Its result is in SO_ERROR,
      // where 0 means connected; another value is copied to errno so that both kinds of failure
      // share the path below.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) {
        errno = soerr;
        rc = -1;
      } else {
        rc = 0;
      }
    }
    // Back to blocking mode, since read_loop relies on recv waiting for data. write_all asks for
    // non-blocking behaviour per call with MSG_DONTWAIT instead.
    if (rc == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      int one = 1;  // requests are small and latency-bound
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Saved before close, which may overwrite errno.
    last_err = errno;
    ::close(fd);
  }
  return Error{fmt::format("connect to {}:{} failed: {}", h, port, std::strerror(last_err))};
}

template <class T>
Subscription<T> make_sub(std::shared_ptr<Queue<T>> q, std::function<void()> on_cancel) {
  return Subscription<T>(std::move(q), std::move(on_cancel));
}

}  // namespace

Client::Client(std::shared_ptr<Core> core) : core_(std::move(core)) {}

Client::~Client() {
  // Closes at once rather than waiting for the last reference: a cancel callback running on
  // another thread may be holding the core for a moment. Open subscriptions are finished by this
  // call.
  if (core_) core_->shutdown();
}

// Connects in stages and records each in `progress`, so after a failure the caller can tell an
// unreachable host (accepted is false) from a peer that accepted but failed the handshake
// (accepted, but no server version).
Result<std::shared_ptr<Client>> Client::connect(std::string_view host, int port,
                                                std::int32_t client_id, ClientOptions options,
                                                ConnectProgress* progress) {
  ConnectProgress ignored;
  if (progress == nullptr) progress = &ignored;
  *progress = {};
  auto fd = open_socket(host, port, options.handshake_timeout);
  if (!fd) return fd.error();
  progress->accepted = true;
  auto core = std::make_shared<Core>(*fd, client_id, options);
  if (auto r = core->handshake(); !r) {
    core->shutdown();
    return r.error();
  }
  progress->server_version = core->server_version_;
  // Started only after the handshake, so two threads never read the socket at once, and before
  // wait_ready, which depends on it.
  core->start_reader();
  if (auto r = core->wait_ready(); !r) {
    core->shutdown();
    return r.error();
  }
  return std::shared_ptr<Client>(new Client(std::move(core)));
}

int Client::server_version() const { return core_->server_version_; }
std::string Client::connection_time() const { return core_->connection_time_; }
std::int32_t Client::client_id() const { return core_->client_id_; }
const ClientOptions& Client::options() const { return core_->options_; }
bool Client::is_connected() const { return !core_->closed_.load(); }

Result<std::vector<std::string>> Client::managed_accounts() {
  // Always asks, so the answer reflects TWS now rather than the list sent at connect.
  std::uint64_t seen = core_->locked([&] { return core_->accounts_generation_; });
  if (auto r = core_->send(encode_req_managed_accounts()); !r) return r.error();
  std::unique_lock lock(core_->mu_);
  bool ok = core_->state_cv_.wait_for(lock, core_->options_.request_timeout, [&] {
    return core_->accounts_generation_ != seen || core_->closed_.load();
  });
  // The list sent at connect may cross our request; any list newer than the call will do.
  if (core_->accounts_generation_ != seen && core_->accounts_) return *core_->accounts_;
  if (!ok) {
    return Error{fmt::format("TWS did not send the managed accounts within {} ms",
                             core_->options_.request_timeout.count())};
  }
  return core_->close_reason_;
}

Result<Subscription<AccountSummaryItem>> Client::account_summary(std::string_view group,
                                                                 std::string_view tags) {
  auto q = std::make_shared<Queue<AccountSummaryItem>>();
  std::int32_t id = core_->new_req_id();
  // Registered before the request goes out, because the reader could otherwise receive the first
  // reply while no route exists and drop it.
  core_->locked([&] { core_->by_req_[id] = q; });
  if (auto r = core_->send(encode_req_account_summary(id, group, tags)); !r) {
    core_->locked([&] { core_->by_req_.erase(id); });
    return r.error();
  }
  // A weak reference, so a subscription that outlives its Client neither keeps the connection
  // alive nor touches a destroyed core.
  std::weak_ptr<Core> weak = core_;
  return make_sub<AccountSummaryItem>(q, [weak, id] {
    if (auto c = weak.lock()) {
      bool live = c->locked([&] { return c->by_req_.erase(id) > 0; });
      // Sent after locked has returned, since send takes mu_ itself. The result is ignored: if the
      // write fails the connection is closed, and the request ends with it.
      if (live) (void)c->send(encode_cancel_account_summary(id));
    }
  });
}

Result<Subscription<PositionItem>> Client::positions() {
  auto q = std::make_shared<Queue<PositionItem>>();
  // Registered with the request under the write lock, so the round count matches the wire.
  if (auto r = core_->send_ordered(encode_req_positions(),
                                   [&] {
                                     // Takes the count before raising it: the first subscriber
                                     // gets 0, and one that joins while that round is unanswered
                                     // gets 1.
                                     core_->position_subs_.push_back({q, core_->position_rounds_});
                                     ++core_->position_rounds_;
                                     return true;
                                   });
      !r) {
    return r.error();
  }
  std::weak_ptr<Core> weak = core_;
  // Position requests have no id, so one cancel stops the feed for everybody. It goes out only
  // when the last subscriber leaves. Removal and cancel run under the write lock, so no new
  // request can slip in between and be cancelled by mistake.
  return make_sub<PositionItem>(q, [weak, q] {
    auto c = weak.lock();
    if (!c) return;
    (void)c->send_ordered(encode_cancel_positions(), [&] {
      auto& subs = c->position_subs_;
      std::erase_if(subs, [&](const auto& s) { return s.queue == q; });
      if (!subs.empty()) return false;
      // No round is waited for after the cancel. Left at 1, the count would make the next
      // subscriber skip an end marker and the rows before it.
      c->position_rounds_ = 0;
      return true;
    });
  });
}

Result<Subscription<OrderUpdate>> Client::all_open_orders() {
  auto q = std::make_shared<Queue<OrderUpdate>>();
  if (auto r =
          core_->send_ordered(encode_req_all_open_orders(),
                              [&] {
                                core_->open_order_subs_.push_back({q, core_->open_order_rounds_});
                                ++core_->open_order_rounds_;
                                return true;
                              });
      !r) {
    return r.error();
  }
  std::weak_ptr<Core> weak = core_;
  return make_sub<OrderUpdate>(q, [weak, q] {
    if (auto c = weak.lock()) {
      // No cancel is sent and open_order_rounds_ stays as it is: the end marker of this request is
      // still due, and subscribers who joined later count on skipping it.
      c->locked([&] {
        std::erase_if(c->open_order_subs_, [&](const auto& s) { return s.queue == q; });
      });
    }
  });
}

Result<Subscription<OrderUpdate>> Client::order_updates() {
  auto q = std::make_shared<Queue<OrderUpdate>>();
  bool closed = core_->locked([&] {
    // Other streams learn of a closed connection from their send. Nothing is sent here, so without
    // this check a queue added after close_all would never be finished.
    if (core_->closed_.load()) return true;
    core_->update_subs_.push_back(q);
    return false;
  });
  if (closed) return Error{"No connection to TWS"};
  std::weak_ptr<Core> weak = core_;
  return make_sub<OrderUpdate>(q, [weak, q] {
    if (auto c = weak.lock()) {
      c->locked([&] { std::erase(c->update_subs_, q); });
    }
  });
}

Result<Subscription<Pnl>> Client::pnl(std::string_view account, std::string_view model_code) {
  auto q = std::make_shared<Queue<Pnl>>();
  std::int32_t id = core_->new_req_id();
  core_->locked([&] { core_->by_req_[id] = q; });
  if (auto r = core_->send(encode_req_pnl(id, account, model_code)); !r) {
    core_->locked([&] { core_->by_req_.erase(id); });
    return r.error();
  }
  std::weak_ptr<Core> weak = core_;
  return make_sub<Pnl>(q, [weak, id] {
    if (auto c = weak.lock()) {
      // False if TWS refused the request or the connection closed, as both remove the entry first.
      bool live = c->locked([&] { return c->by_req_.erase(id) > 0; });
      if (live) (void)c->send(encode_cancel_pnl(id));
    }
  });
}

// Besides ticks, this stream carries the informational notices for its request id; an error notice
// finishes it.
Result<Subscription<MarketDataItem>> Client::market_data(const Contract& contract,
                                                         std::string_view generic_ticks) {
  auto q = std::make_shared<Queue<MarketDataItem>>(kMarketDataBacklog);
  std::int32_t id = core_->new_req_id();
  core_->locked([&] { core_->by_req_[id] = q; });
  if (auto r = core_->send(encode_req_mkt_data(id, contract, generic_ticks)); !r) {
    core_->locked([&] { core_->by_req_.erase(id); });
    return r.error();
  }
  std::weak_ptr<Core> weak = core_;
  return make_sub<MarketDataItem>(q, [weak, id] {
    if (auto c = weak.lock()) {
      // A request TWS refused is over already; only a live one gets a cancel.
      bool live = c->locked([&] { return c->by_req_.erase(id) > 0; });
      if (live) (void)c->send(encode_cancel_mkt_data(id));
    }
  });
}

// Carries no request id, so no reply is awaited: success means only that the request was written.
Result<void> Client::request_market_data_type(int type) {
  return core_->send(encode_req_market_data_type(type));
}

// Each call hands out a different id, from any thread. connect returns only after TWS has named
// the first valid one, so after a start value of 57 the calls give 57, 58 and so on.
std::int32_t Client::next_order_id() { return core_->next_order_id_.fetch_add(1); }

namespace {

// Registers a stream for `order_id`'s answers, then sends `payload`. Dropping the stream only
// stops the routing; it never touches the order.
Result<Subscription<OrderUpdate>> order_request(const std::shared_ptr<Core>& core,
                                                std::int32_t order_id, const std::string& payload) {
  auto q = std::make_shared<Queue<OrderUpdate>>();
  // A multimap entry, so a cancel can be followed beside the stream of the original placement;
  // both then receive every status of the order.
  core->locked([&] { core->order_subs_.emplace(order_id, q); });
  // Searches by queue, not by order id, because the id may have other streams that must stay. If
  // an error notice or a close has removed the entry already, the loop finds nothing.
  auto drop = [q](Core& c) {
    std::lock_guard lock(c.mu_);
    for (auto it = c.order_subs_.begin(); it != c.order_subs_.end(); ++it) {
      if (it->second == q) {
        c.order_subs_.erase(it);
        break;
      }
    }
  };
  if (auto r = core->send(payload); !r) {
    drop(*core);
    return r.error();
  }
  std::weak_ptr<Core> weak = core;
  return make_sub<OrderUpdate>(q, [weak, drop] {
    if (auto c = weak.lock()) drop(*c);
  });
}

}  // namespace

Result<Subscription<OrderUpdate>> Client::place_order(std::int32_t order_id,
                                                      const Contract& contract,
                                                      const Order& order) {
  return order_request(core_, order_id,
                       encode_place_order(order_id, contract, order, core_->server_version_));
}

Result<Subscription<OrderUpdate>> Client::cancel_order(std::int32_t order_id) {
  return order_request(core_, order_id, encode_cancel_order(order_id));
}

namespace {

// Registers a one-shot request queue, sends, and hands each reply to `take` until it says
// done or the request fails or times out.
template <class Take>
Result<void> one_shot(Core& core, std::int32_t id, const std::string& payload,
                      std::string_view what, Take take) {
  auto q = std::make_shared<Queue<Incoming>>();
  core.locked([&] { core.by_req_[id] = q; });
  auto unregister = [&] { core.locked([&] { core.by_req_.erase(id); }); };
  if (auto r = core.send(payload); !r) {
    unregister();
    return r.error();
  }
  // One deadline for the whole exchange. Contract details arriving in many messages share a single
  // request_timeout rather than getting a new one with each reply.
  auto deadline = Clock::now() + core.options_.request_timeout;
  for (;;) {
    Read<Incoming> r = q->pop(deadline, true);
    if (r.status == ReadStatus::kItem) {
      // `take` runs on the calling thread with no lock held, so it can fill the caller's variables
      // directly.
      if (take(*r.item)) break;
      continue;
    }
    // After an error notice the route is gone already and this erase does nothing. After a timeout
    // it matters: late replies then find no route and are dropped.
    unregister();
    if (r.status == ReadStatus::kTimeout) {
      return Error{fmt::format("TWS did not answer the {} request within {} ms", what,
                               core.options_.request_timeout.count())};
    }
    return r.error;
  }
  unregister();
  return {};
}

}  // namespace

Result<std::vector<ContractDescription>> Client::matching_symbols(std::string_view pattern) {
  std::int32_t id = core_->new_req_id();
  std::vector<ContractDescription> out;
  auto r = one_shot(*core_, id, encode_req_matching_symbols(id, pattern), "matching symbols",
                    [&](Incoming& m) {
                      if (auto* s = std::get_if<SymbolSamples>(&m)) {
                        // The whole answer comes in one message, so the first SymbolSamples ends
                        // the wait.
                        out = std::move(s->descriptions);
                        return true;
                      }
                      return false;
                    });
  if (!r) return r.error();
  return out;
}

Result<std::vector<ContractDetails>> Client::contract_details(const Contract& contract) {
  std::int32_t id = core_->new_req_id();
  std::vector<ContractDetails> out;
  auto r = one_shot(*core_, id, encode_req_contract_data(id, contract), "contract details",
                    [&](Incoming& m) {
                      if (auto* d = std::get_if<ContractData>(&m)) {
                        out.push_back(std::move(d->details));
                        // One contract description can match several contracts, each sent as its
                        // own message, so collecting goes on until the end marker. If that marker
                        // comes first, the result is an empty list, not an error.
                        return false;
                      }
                      return std::holds_alternative<ContractDataEnd>(m);
                    });
  if (!r) return r.error();
  return out;
}

}  // namespace velk::tws
