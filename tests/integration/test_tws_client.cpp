// The TWS client against the simulator over real loopback TCP: every operation the connector
// uses, handshake failures and their error texts, and routing under concurrent requests.
#include <velk/sim/tws_sim.hpp>
#include <velk/tws/client.hpp>
#include <velk/tws/wire.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velk::tws {
namespace {

using namespace std::chrono_literals;
using sim::TwsFault;
using sim::TwsSimulator;

// Loads the default TWS scenario, whose rows and prices the tests below count on. A function that
// returns a value cannot use ASSERT, so a load failure is recorded and an empty scenario is
// returned.
sim::TwsScenario scenario() {
  std::string error;
  auto s = sim::load_tws_scenario(VELK_SOURCE_DIR "/sim/scenarios/tws_default.toml", error);
  EXPECT_TRUE(s) << error;
  return s.value_or(sim::TwsScenario{});
}

// Short bounds keep the failure tests quick: a peer that never answers the handshake costs half a
// second.
ClientOptions quick() {
  ClientOptions o;
  o.handshake_timeout = 500ms;
  o.request_timeout = 500ms;
  return o;
}

// Collects items until `is_end` accepts one, and leaves that marker out of the result. A stream
// that finishes with kEnd is accepted too; any other status fails the test but still returns the
// rows read so far. The cap of 1000 items stops a stream that never ends from hanging the test.
template <class T>
std::vector<T> read_until_end(Subscription<T>& sub, bool (*is_end)(const T&)) {
  std::vector<T> out;
  for (int k = 0; k < 1000; ++k) {
    auto r = sub.next_for(5s);
    if (r.status != ReadStatus::kItem) {
      EXPECT_EQ(r.status, ReadStatus::kEnd) << r.error.message;
      break;
    }
    if (is_end(*r.item)) break;
    out.push_back(*r.item);
  }
  return out;
}

bool position_end(const PositionItem& i) { return std::holds_alternative<PositionEnd>(i); }
bool summary_end(const AccountSummaryItem& i) { return std::holds_alternative<AccountSummaryEnd>(i); }
// For streams that finish with kEnd and carry no end marker.
bool never(const OrderUpdate&) { return false; }

// `start` must run before `connect`, which takes its port from the running simulator. The
// simulator is a fixture member, so it outlives the clients that the tests hold as locals.
class TwsClientTest : public testing::Test {
 protected:
  void start(sim::TwsScenario s) {
    sim_ = std::make_unique<TwsSimulator>(std::move(s));
    std::string error;
    // Port 0 lets the system pick a free one, so runs side by side do not collide. A failure here
    // returns from `start` alone; the test body goes on.
    ASSERT_TRUE(sim_->start(0, error)) << error;
  }
  Result<std::shared_ptr<Client>> connect(std::int32_t id = 2001) {
    return Client::connect("127.0.0.1", sim_->port(), id, quick());
  }
  std::unique_ptr<TwsSimulator> sim_;
};

// The steps share one connection and their order matters: order ids are handed out in sequence, so
// the placements below get 1001, 1002 and 1003.
TEST_F(TwsClientTest, EveryOperationAgainstTheSimulator) {
  start(scenario());
  auto c = connect();
  ASSERT_TRUE(c) << c.error().message;
  Client& client = **c;
  EXPECT_EQ(client.server_version(), 178);
  auto accounts = client.managed_accounts();
  ASSERT_TRUE(accounts);
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "DU7654321"}));

  auto pos = client.positions();
  ASSERT_TRUE(pos);
  auto rows = read_until_end<PositionItem>(*pos, position_end);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(std::get<PositionRow>(rows[1]).position, -20);

  auto summary = client.account_summary("All", "NetLiquidation,$LEDGER:ALL");
  ASSERT_TRUE(summary);
  auto srows = read_until_end<AccountSummaryItem>(*summary, summary_end);
  EXPECT_EQ(srows.size(), 4u);  // two NetLiquidation rows, two ledger rows

  auto open = client.all_open_orders();
  ASSERT_TRUE(open);
  auto orders = read_until_end<OrderUpdate>(*open, never);  // ends by itself
  ASSERT_EQ(orders.size(), 4u);
  EXPECT_EQ(std::get<OpenOrder>(orders[0]).order.lmt_price, 140.0);

  auto pnl = client.pnl("DU1234567");
  ASSERT_TRUE(pnl);
  auto p = pnl->next_for(5s);
  ASSERT_EQ(p.status, ReadStatus::kItem);
  EXPECT_EQ(p.item->unrealized_pnl, 1250.0);

  // Subscribed before the order is placed, so that none of its updates can be missed.
  auto updates = client.order_updates();
  ASSERT_TRUE(updates);
  Order o;
  o.action = "BUY";
  o.total_quantity = 10;
  o.order_type = "MKT";
  o.tif = "DAY";
  o.account = "DU1234567";
  std::int32_t id = client.next_order_id();
  EXPECT_EQ(id, 1001);
  ASSERT_TRUE(client.place_order(id, stock_contract("AAPL"), o));
  bool filled = false, commission = false;
  // Reads up to 20 updates and stops at the first commission report. A "Filled" status therefore
  // has to come before that report for the check below to pass.
  for (int k = 0; k < 20 && !commission; ++k) {
    auto u = updates->next_for(5s);
    ASSERT_EQ(u.status, ReadStatus::kItem);
    if (auto* s = std::get_if<OrderStatus>(&*u.item)) filled |= s->status == "Filled";
    commission |= std::holds_alternative<CommissionReport>(*u.item);
  }
  EXPECT_TRUE(filled && commission);

  // A placement's own stream: TWS's first word about that order, or its refusal.
  auto placed = client.place_order(client.next_order_id(), stock_contract("AAPL"), o);
  ASSERT_TRUE(placed);
  auto word = placed->next_for(5s);
  ASSERT_EQ(word.status, ReadStatus::kItem);
  EXPECT_EQ(std::get<OpenOrder>(*word.item).order_id, 1002);
  auto unknown_symbol = client.place_order(client.next_order_id(), stock_contract("ZZZZ"), o);
  ASSERT_TRUE(unknown_symbol);
  // `place_order` itself succeeded, since the request was sent; the refusal arrives later, as an
  // error on this placement's own stream.
  auto rejected = unknown_symbol->next_for(5s);
  EXPECT_EQ(rejected.status, ReadStatus::kError);
  EXPECT_EQ(rejected.error.code, 200);

  auto cancel = client.cancel_order(7);
  ASSERT_TRUE(cancel);
  auto first = cancel->next_for(5s);
  ASSERT_EQ(first.status, ReadStatus::kItem);
  EXPECT_EQ(std::get<OrderStatus>(*first.item).status, "Cancelled");
  auto bad_cancel = client.cancel_order(4242);
  ASSERT_TRUE(bad_cancel);
  auto refused = bad_cancel->next_for(5s);
  EXPECT_EQ(refused.status, ReadStatus::kError);
  EXPECT_EQ(refused.error.code, 10147);

  auto symbols = client.matching_symbols("apple");
  ASSERT_TRUE(symbols);
  ASSERT_EQ(symbols->size(), 1u);
  EXPECT_EQ((*symbols)[0].description, "APPLE INC");
  auto details = client.contract_details(stock_contract("AAPL"));
  ASSERT_TRUE(details);
  ASSERT_EQ(details->size(), 1u);
  EXPECT_EQ((*details)[0].contract.con_id, 265598);
  // Unlike the streams above, this call waits for the whole answer, so the refusal comes back as
  // the call's own error.
  auto unknown = client.contract_details(stock_contract("NOPE"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 200);
}

// The market-data items up to and including the first price of `tick_type`.
std::vector<MarketDataItem> until_price(Subscription<MarketDataItem>& sub, int tick_type) {
  std::vector<MarketDataItem> out;
  for (int k = 0; k < 100; ++k) {
    auto r = sub.next_for(5s);
    if (r.status != ReadStatus::kItem) {
      ADD_FAILURE() << "stream ended: " << r.error.message;
      break;
    }
    out.push_back(*r.item);
    // The pointer refers to an element of `out` and is used before the next `push_back`, which
    // could move the elements.
    const auto* p = std::get_if<TickPrice>(&out.back());
    if (p != nullptr && p->tick_type == tick_type) break;
  }
  return out;
}

TEST_F(TwsClientTest, MarketDataStreamsRefusesLiveWithoutSubscriptionAndCancels) {
  auto s = scenario();
  // Live requests are refused in this run while delayed ones are served, so one connection shows
  // both paths.
  s.no_live_market_data = true;
  start(s);
  auto c = connect();
  ASSERT_TRUE(c) << c.error().message;
  Contract aapl = stock_contract("AAPL");

  // Live data refused: the stream ends with TWS's code, and no cancel is sent for it.
  auto live = (*c)->market_data(aapl);
  ASSERT_TRUE(live);
  auto refused = live->next_for(5s);
  ASSERT_EQ(refused.status, ReadStatus::kError);
  EXPECT_EQ(refused.error.code, 354);
  // The stream has already ended with an error, so this must send nothing. The request log at the
  // end of the test proves it.
  live->cancel();

  ASSERT_TRUE((*c)->request_market_data_type(kMarketDataDelayed));
  auto delayed = (*c)->market_data(aapl);
  ASSERT_TRUE(delayed);
  const auto items = until_price(*delayed, tick::kDelayedBid);
  ASSERT_GE(items.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<TickReqParams>(items[0]));
  // The data type notice must carry the same request id as the parameters before it, and the
  // delayed type that was asked for.
  EXPECT_EQ(std::get<MarketDataType>(items[1]),
            (MarketDataType{std::get<TickReqParams>(items[0]).req_id, 3}));
  EXPECT_EQ(std::get<TickPrice>(items.back()).price, 190.24);
  delayed->cancel();
  // What was queued drains, then the stream ends.
  auto after = delayed->next_for(1s);
  for (int k = 0; k < 100 && after.status == ReadStatus::kItem; ++k) after = delayed->next_for(1s);
  EXPECT_EQ(after.status, ReadStatus::kEnd);

  // The refused request gets no cancel; the delayed one is cancelled, last.
  std::vector<std::string> ids;
  // Rebuilds the list from the whole log on each try and stops once the last message is the
  // cancel, id 2. With 500 tries 10 ms apart it gives up after about five seconds.
  for (int k = 0; k < 500 && (ids.empty() || ids.back() != "2"); ++k) {
    if (k > 0) std::this_thread::sleep_for(10ms);  // the simulator logs as it reads
    ids.clear();
    for (const auto& line : sim_->request_log()) {
      const auto at = line.find("\"msg_id\":");
      // The key with its quotes and colon is 9 characters long, so the value starts at `at + 9`
      // and runs to the next comma. For `"msg_id":59,` the comma is at `at + 11`, which gives a
      // length of 2.
      if (at != std::string::npos) ids.push_back(line.substr(at + 9, line.find(',', at) - at - 9));
    }
  }
  ASSERT_GE(ids.size(), 4u);
  // In order: the refused live request, the switch of data type, the delayed request and its
  // cancel. A cancel sent for the refused request would put a "2" between the first "1" and the
  // "59".
  EXPECT_EQ((std::vector<std::string>(ids.end() - 4, ids.end())),
            (std::vector<std::string>{"1", "59", "1", "2"}));
}

// With room for three, pushing 1 to 5 drops 1 and 2 from the front. Items still queued when
// `finish` is called can be read before the end is reported.
TEST(TwsQueue, ABoundedQueueKeepsTheNewestItems) {
  detail::Queue<int> q(3);
  for (int k = 1; k <= 5; ++k) q.push(k);
  q.finish();
  std::vector<int> got;
  for (auto r = q.pop(std::nullopt, false); r.status == ReadStatus::kItem;
       r = q.pop(std::nullopt, false)) {
    got.push_back(*r.item);
  }
  EXPECT_EQ(got, (std::vector<int>{3, 4, 5}));
  // Unbounded by default.
  detail::Queue<int> all;
  for (int k = 0; k < 10000; ++k) all.push(k);
  // This queue is never finished, so the loop relies on `pop` with false returning something other
  // than an item once the queue is empty.
  int n = 0;
  while (all.pop(std::nullopt, false).status == ReadStatus::kItem) ++n;
  EXPECT_EQ(n, 10000);
}

TEST_F(TwsClientTest, ConnectFailuresCarryTheTextsCallersTestFor) {
  struct Case {
    const char* name;
    TwsFault fault;
    const char* substring;
  };
  // A duplicate client id gives the same text as a plain close during the handshake, so callers
  // cannot tell the two apart by this message.
  const Case cases[] = {
      {"refused", TwsFault::kRefuse, "Connection refused"},
      {"reset in handshake", TwsFault::kResetHandshake, "connection reset"},
      {"closed in handshake", TwsFault::kCloseHandshake, "fill whole buffer"},
      {"duplicate client id", TwsFault::kDuplicateClientId, "fill whole buffer"},
      {"silent", TwsFault::kSilent, "did not answer the handshake"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scenario();
    // The fault is set before `start`, which moves the scenario into the simulator.
    s.fault = c.fault;
    start(std::move(s));
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.substring), std::string::npos) << r.error().message;
    // Stops this case's simulator before the next case starts its own.
    sim_.reset();
  }
}

// A peer that answers the handshake with a fixed server version, then waits.
TEST(TwsHandshake, ServerVersionOutsideTheRangeIsRefused) {
  // 179 is one above the version 178 that the other tests connect with; 170 lies below the range.
  for (const char* version : {"170", "179"}) {
    SCOPED_TRACE(version);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The port in `addr` was left zero, so bind chose one. It is read back into `addr` for the
    // connect below.
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::listen(lfd, 1);
    // The peer needs its own thread because `Client::connect` blocks until the handshake is
    // answered.
    std::thread peer([&] {
      int fd = ::accept(lfd, nullptr, nullptr);
      char buf[64];
      (void)::recv(fd, buf, sizeof buf, 0);
      std::string reply = frame(FieldWriter().str(version).str("20250210 14:03:07 EST").take());
      (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      (void)::recv(fd, buf, sizeof buf, 0);  // until the client hangs up
      ::close(fd);
    });
    auto r = Client::connect("127.0.0.1", ntohs(addr.sin_port), 1, quick());
    // The peer sits in its last `recv` until the client closes, so this join also shows that a
    // refused connect does not leave its socket open. It comes before the fatal check, since
    // returning with a joinable thread would end the process.
    peer.join();
    ::close(lfd);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("outside the supported range"), std::string::npos);
  }
}

TEST_F(TwsClientTest, SecondClientWithSameIdIsRejectedAndLostConnectionEndsStreams) {
  auto s = scenario();
  s.fault = TwsFault::kDisconnectMidSnapshot;
  // The snapshot has three position rows, so a break after two falls in the middle of it.
  s.fault_after_rows = 2;
  start(std::move(s));
  auto a = connect(5);
  ASSERT_TRUE(a);
  // `a` is still connected, so id 5 is taken.
  auto b = connect(5);
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().message.find("326"), std::string::npos);

  auto pos = (*a)->positions();
  ASSERT_TRUE(pos);
  int rows = 0;
  ReadStatus last = ReadStatus::kItem;
  for (int k = 0; k < 10 && last == ReadStatus::kItem; ++k) {
    auto r = pos->next_for(5s);
    last = r.status;
    // Adds one for an item and nothing for the status that ends the loop.
    rows += last == ReadStatus::kItem;
  }
  EXPECT_EQ(rows, 2);
  // A lost connection must show as an error; kEnd would pass the two rows off as a complete
  // snapshot.
  EXPECT_EQ(last, ReadStatus::kError);
  EXPECT_FALSE((*a)->is_connected());
  auto after = (*a)->managed_accounts();
  ASSERT_FALSE(after);
  EXPECT_NE(after.error().message.find("No connection"), std::string::npos);
}

TEST_F(TwsClientTest, ConcurrentRequestsEachGetTheirOwnReplies) {
  start(scenario());
  auto c = connect();
  ASSERT_TRUE(c);
  std::shared_ptr<Client> client = *c;
  constexpr int kThreads = 4;
  // Threads share these vectors without a lock because each writes its own elements: thread `t`
  // has slot `t` in the counters and 50 places in `ids`, so thread 2 fills 100 to 149.
  std::vector<int> positions(kThreads), orders(kThreads), summaries(kThreads), ids(kThreads * 50);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) ids[t * 50 + k] = client->next_order_id();
      for (int round = 0; round < 5; ++round) {
        auto pos = client->positions();
        // A request that fails to open adds nothing, and the totals checked after the join then
        // come out short.
        if (pos) positions[t] += static_cast<int>(read_until_end<PositionItem>(*pos, position_end).size());
        auto open = client->all_open_orders();
        if (open) orders[t] += static_cast<int>(read_until_end<OrderUpdate>(*open, never).size());
        if (t >= 2) continue;  // TWS allows two summaries at a time
        auto sum = client->account_summary("All", "NetLiquidation");
        if (sum) summaries[t] += static_cast<int>(read_until_end<AccountSummaryItem>(*sum, summary_end).size());
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    // Five rounds of three positions make 15, of four orders 20, and of two summary rows 10. A
    // reply routed to the wrong thread would change a total.
    EXPECT_EQ(positions[t], 5 * 3);  // every snapshot whole, none doubled
    EXPECT_EQ(orders[t], 5 * 4);
    EXPECT_EQ(summaries[t], t < 2 ? 5 * 2 : 0);
  }
  std::sort(ids.begin(), ids.end());
  // Sorting puts equal ids side by side, so finding no equal neighbours means that all 200 are
  // distinct.
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

// A TWS stand-in that answers the handshake and then reads only when told to, so the
// client's requests pile up in the socket buffers until writing blocks.
class StallingPeer {
 public:
  // The socket is already listening when the constructor returns, so a client can connect before
  // `accept` is called.
  StallingPeer() {
    lfd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;  // a small window, inherited by the accepted socket
    ::setsockopt(lfd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(lfd_, 1);
  }
  ~StallingPeer() {
    hang_up();
    ::close(lfd_);
  }
  int port() const { return port_; }

  // Connects `options`' client while this side answers the handshake.
  Result<std::shared_ptr<Client>> connect(ClientOptions options) {
    std::thread side([&] {
      fd_ = ::accept(lfd_, nullptr, nullptr);
      // These four bytes come ahead of the first frame and have no length prefix, so they are read
      // raw.
      char api[4];
      (void)read_exact(api, 4);
      (void)read_frame();  // version range
      send(FieldWriter().str("178").str("20250210 14:03:07 EST").take());
      (void)read_frame();  // START_API
      send(encode(NextValidId{1}));
    });
    auto client = Client::connect("127.0.0.1", port_, 1, options);
    // After the join the side thread no longer touches `fd_`, and the test's thread can use it
    // without a lock.
    side.join();
    return client;
  }
  // Reads a four-byte big-endian length and then that many bytes; header bytes 0, 0, 1, 4 mean a
  // payload of 260. Returns nothing if the connection ends or fails part way.
  std::optional<std::string> read_frame() {
    unsigned char h[4];
    if (!read_exact(reinterpret_cast<char*>(h), 4)) return std::nullopt;
    std::string payload((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) |
                            (std::size_t{h[2]} << 8) | std::size_t{h[3]},
                        '\0');
    if (!read_exact(payload.data(), payload.size())) return std::nullopt;
    return payload;
  }
  // True once the client has written something this side has not read.
  bool input_within(std::chrono::milliseconds limit) {
    // After `hang_up` the descriptor is -1, which poll ignores, so the call waits out the limit
    // and returns false.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  void send(const std::string& payload) {
    // MSG_NOSIGNAL below keeps a write to a closed connection from killing the test process with
    // SIGPIPE.
    std::string bytes = frame(payload);
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Closing with unread input resets the connection, which wakes a blocked writer.
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless: each `Background` hangs up, and so does the destructor.
    fd_ = -1;
  }

 private:
  bool read_exact(char* p, std::size_t n) {
    // `recv` may hand over fewer bytes than asked for, so it is repeated until all `n` have come.
    // Zero means that the other side closed.
    while (n > 0) {
      ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int lfd_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

// Opens P&L updates and returns them with the request id the peer read off the wire.
std::pair<Subscription<Pnl>, std::int32_t> open_pnl(Client& client, StallingPeer& peer) {
  auto pnl = client.pnl("DU1234567");
  EXPECT_TRUE(pnl);
  // Taking the request off the wire also leaves the peer's input empty, so the next input it sees
  // belongs to a later request.
  const std::string request = peer.read_frame().value_or("");
  FieldReader fields(request);
  // Skips the message id; the request id follows it.
  fields.skip(1);
  return {std::move(*pnl), static_cast<std::int32_t>(fields.i())};
}

// Runs one call on its own thread. Hangs the peer up before joining, which frees a writer
// stuck in a full socket.
class Background {
 public:
  // The thread may finish before the constructor does, so it must find the promise ready. That
  // holds because `thread_` is the last member declared and is therefore started last.
  Background(StallingPeer& peer, std::function<Result<void>()> call)
      : peer_(peer), thread_([this, call = std::move(call)] { done_.set_value(call()); }) {}
  ~Background() {
    peer_.hang_up();
    thread_.join();
  }
  std::future<Result<void>>& result() { return result_; }

 private:
  StallingPeer& peer_;
  std::promise<Result<void>> done_;
  // Declared after `done_`, because its initializer takes the future from that promise.
  std::future<Result<void>> result_ = done_.get_future();
  std::thread thread_;
};

// An order larger than the most the kernel buffers for one socket: while the peer reads
// nothing, writing it never ends.
Result<void> huge_order(Client& client) {
  // The fallback of 4 MiB stays in place if the file cannot be opened. Otherwise the third number
  // in it, the upper limit, replaces it.
  std::size_t most = 4 << 20;
  std::ifstream wmem("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t low = 0, initial = 0;
  wmem >> low >> initial >> most;
  Order o;
  o.action = "BUY";
  o.total_quantity = 1;
  o.order_type = "MKT";
  o.tif = "DAY";
  // The symbol alone is 1 MiB longer than the limit: with 4 MiB that makes 5242880 characters.
  auto sent = client.place_order(client.next_order_id(),
                                 stock_contract(std::string(most + (1 << 20), 'X')), o);
  if (!sent) return sent.error();
  return {};
}

// On leaving, `snapshot` is destroyed first and hangs the peer up, which also frees the writer in
// `order`. Both threads are joined before the client and the peer go away.
TEST(TwsBackPressure, RepliesKeepFlowingWhileARequestWaitsForRoom) {
  StallingPeer peer;
  auto c = peer.connect(ClientOptions{});  // a long send bound: the writers stay stuck
  ASSERT_TRUE(c) << c.error().message;
  Client& client = **c;
  auto [pnl, req_id] = open_pnl(client, peer);
  Background order(peer, [&] { return huge_order(client); });
  ASSERT_TRUE(peer.input_within(15s));  // the order is on its way and cannot finish
  // A snapshot request now waits behind the order; the reader must not wait with it.
  Background snapshot(peer, [&]() -> Result<void> {
    auto sub = client.positions();
    if (!sub) return sub.error();
    return {};
  });
  // Gives the snapshot thread time to get stuck behind the order. An update sent earlier could
  // arrive before anything was blocked and prove nothing.
  std::this_thread::sleep_for(300ms);
  // Carries the id read off the wire, so the client can match the update to the open P&L stream.
  peer.send(encode(Pnl{req_id, 1.5, std::nullopt, std::nullopt}));
  auto update = pnl.next_for(5s);
  EXPECT_EQ(update.status, ReadStatus::kItem) << "the reader is held up by a blocked writer";
}

TEST(TwsBackPressure, ARequestTheGatewayNeverTakesFailsWithinTheBoundAndClosesTheConnection) {
  StallingPeer peer;
  ClientOptions options;
  // Also bounds how long a write may wait for room, so the order fails without the peer hanging
  // up.
  options.request_timeout = 300ms;
  auto c = peer.connect(options);
  ASSERT_TRUE(c) << c.error().message;
  Client& client = **c;
  auto [pnl, req_id] = open_pnl(client, peer);
  Background order(peer, [&] { return huge_order(client); });
  // Checked before `get`, which would otherwise wait without limit if the write stayed stuck.
  ASSERT_EQ(order.result().wait_for(15s), std::future_status::ready);
  const auto sent = order.result().get();
  ASSERT_FALSE(sent);
  EXPECT_NE(sent.error().message.find("No connection"), std::string::npos);
  // Part of the request is on the wire: the connection is of no further use.
  EXPECT_FALSE(client.is_connected());
  // Streams that were already open must learn of the closed connection as well, through an error.
  EXPECT_EQ(pnl.next_for(5s).status, ReadStatus::kError);
}

}  // namespace
}  // namespace velk::tws
