// The push channel against a raw loopback peer: the exact upgrade request, redirects and
// the cookie, reads that time out without losing bytes, pings, close, bad frames, the
// snapshot collection windows and the stream thread.
#include "dxtrade/session.hpp"
#include "dxtrade/ws.hpp"
#include "unit/dxtrade_loopback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velk::dxtrade {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
using testing::RawRequest;
using testing::read_client_frame;
using testing::write_all;
using testing::ws_accept_answer;
using testing::ws_frame;
using Clock = std::chrono::steady_clock;

// Runs the push channel against local servers that write raw HTTP and WebSocket bytes, so the
// tests see exactly what the client sends and decide when each byte arrives. The first tests call
// ws::open and read the socket directly, the handshake tests let ws::handshake collect scripted
// frames into a state, and the stream tests give an open socket to DxTradeStreamer and watch its
// events. Time is part of the input: script delays and the asserted limits are chosen against
// fast_timings. Handlers run beside the test body and often capture its locals by reference, so
// those locals must outlive the server.
constexpr unsigned char kText = 0x1, kBinary = 0x2, kCont = 0x0, kClose = 0x8, kPing = 0x9,
                        kPong = 0xA;

const std::string kTrackingId = "0123abcd-0000-4000-8000-00000000beef";

// Puts the tracking id in front of the JSON, so one frame delivers both an id and an account list.
// The current account is also the sole available one. The leading 120 is fixed text and is not
// computed from the arguments.
std::string accounts_frame(std::string_view current, bool paper = true) {
  return "120|" + kTrackingId + R"(|{"type":"ACCOUNTS","body":{"currentAccount":{"id":")" +
         std::string(current) + R"(","paperMoney":)" + (paper ? "true" : "false") +
         R"(},"availableAccounts":[{"id":")" + std::string(current) + R"("}]}})";
}

TEST(DxTradePushUrl, RewritesTheSchemeAndKeepsHostAndPort) {
  EXPECT_EQ(ws::push_url("http://trade.example:8080"),
            "ws://trade.example:8080/client/connector?X-Atmosphere-tracking-id=0"
            "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
            "&X-Atmosphere-TrackMessageSize=true"
            "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
            "&sessionState=dx-new&guest-mode=false");
  // Twenty-six characters reach just past the question mark, enough to show that https becomes wss
  // and that no port is added.
  EXPECT_EQ(ws::push_url("https://h").substr(0, 26), "wss://h/client/connector?X");
  // Drops the scheme and the path but keeps the port; text without a scheme passes through
  // unchanged.
  EXPECT_EQ(ws::authority("http://trade.example:8080/x/y"), "trade.example:8080");
  EXPECT_EQ(ws::authority("trade.example"), "trade.example");
}

TEST(DxTradeWs, UpgradeSendsExactlyTheChannelHeaders) {
  LoopbackServer server([](const RawRequest& req, int fd) {
    // The upgrade answer and the first frame go out in one write, so the client may receive them
    // together and must keep the bytes that follow the headers.
    write_all(fd, ws_accept_answer(req) + ws_frame(kText, "hello"));
    // Holds the connection until the client sends a frame or two seconds pass, so the server does
    // not hang up while the test is reading.
    read_client_frame(fd, 2000);
  });
  const std::string base = server.base_url();
  auto socket = ws::open(ws::push_url(base), "A=1; B=2", base);
  ASSERT_TRUE(socket) << socket.error().message();
  auto got = (*socket)->read();
  EXPECT_EQ(got.status, ws::ReadStatus::Text);
  EXPECT_EQ(got.text, "hello");

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  const std::string url = ws::push_url(base);
  EXPECT_EQ(reqs[0].target, url.substr(url.find("/client/connector?")));
  // Compares names and order, so an extra, missing or moved header fails the test.
  EXPECT_EQ(reqs[0].header_names(),
            (std::vector<std::string>{"Host", "Cookie", "Origin", "Connection", "Upgrade",
                                      "Sec-WebSocket-Version", "Sec-WebSocket-Key"}));
  EXPECT_EQ(reqs[0].header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  EXPECT_EQ(reqs[0].header("Cookie"), "A=1; B=2");
  EXPECT_EQ(reqs[0].header("Origin"), base);
  EXPECT_EQ(reqs[0].header("Connection"), "Upgrade");
  // The key is 16 random bytes in base64, which takes 24 characters with padding.
  EXPECT_EQ(reqs[0].header("Sec-WebSocket-Key")->size(), 24u);
}

// Follows a chain of two redirects: first to a relative path on the same server, where the cookie
// must go along, then to a server that differs only in its port, which is another origin and must
// not get it.
TEST(DxTradeWs, RedirectsCarryTheCookieOnlyWithinTheOrigin) {
  // Declared before the redirecting server, whose handler reads this one's port and so needs it
  // alive.
  LoopbackServer other([](const RawRequest& req, int fd) {
    write_all(fd, ws_accept_answer(req) + ws_frame(kText, "other"));
  });
  LoopbackServer origin([&](const RawRequest& req, int fd) {
    if (req.target.starts_with("/client/")) {
      write_all(fd, testing::http_answer(302, "", {"Location: /moved"}));
    } else if (req.target == "/moved") {
      write_all(fd,
                testing::http_answer(
                    307, "",
                    {"Location: ws://127.0.0.1:" + std::to_string(other.port()) + "/elsewhere"}));
    }
  });
  auto socket = ws::open(ws::push_url(origin.base_url()), "SESSION=secret", origin.base_url());
  ASSERT_TRUE(socket) << socket.error().message();
  EXPECT_EQ((*socket)->read().text, "other");
  const auto first = origin.requests();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].header("Cookie"), "SESSION=secret");
  const auto moved = other.requests();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].target, "/elsewhere");
  // The Host header must be rebuilt for the new target, not carried over from the first request.
  EXPECT_EQ(moved[0].header("Host"), "127.0.0.1:" + std::to_string(other.port()));
  EXPECT_FALSE(moved[0].header("Cookie"));
}

TEST(DxTradeWs, ARedirectNeverLeavesTls) {
  LoopbackServer plain([](const RawRequest& req, int fd) {
    write_all(fd, ws_accept_answer(req) + ws_frame(kText, "in the clear"));
  });
  const std::string plain_authority = "127.0.0.1:" + std::to_string(plain.port());
  // Covers both spellings of an unencrypted target, since a Location may use the WebSocket or the
  // HTTP scheme.
  for (const std::string& location :
       {"ws://" + plain_authority + "/client/connector", "http://" + plain_authority + "/x"}) {
    SCOPED_TRACE(location);
    testing::TlsLoopbackServer secure([&](SSL* ssl, int) {
      if (testing::read_request(ssl)) {
        testing::write_records(ssl, {testing::http_answer(302, "", {"Location: " + location})});
      }
    });
    ASSERT_TRUE(secure.ready());
    ::setenv("SSL_CERT_FILE", secure.ca_file().c_str(), 1);
    ws::OpenOptions options;
    // The context has to load its trust store while SSL_CERT_FILE still names this server's CA
    // file. Otherwise the connection would fail on the certificate and never reach the redirect.
    // The variable is cleared straight afterwards so that later tests do not inherit it.
    options.tls = std::make_shared<TlsContext>();
    options.tls->native();  // reads the trust store now
    ::unsetenv("SSL_CERT_FILE");
    options.open_timeout = 2s;
    const std::string base = secure.base_url();
    auto socket = ws::open(ws::push_url(base), "SESSION=secret", base, options);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind(), ErrorKind::WebSocketError);
    // The text names the scheme that was refused, cut from the location up to its colon: "ws" for
    // the first case, "http" for the second.
    EXPECT_EQ(socket.error().detail(),
              "Failed to build WS request: refused a redirect from wss to " +
                  location.substr(0, location.find(':')));
    EXPECT_EQ(secure.connections(), 1);
  }
  // Checked after both cases: the refusal must come before any request reaches the plain server.
  EXPECT_TRUE(plain.requests().empty());
}

// "::1%1" resolves and connects, but OpenSSL cannot take it as the address to verify: the
// channel must not go on without a check of the peer's name.
TEST(DxTradeWs, AHostTheTlsLayerCannotCheckIsNeverContacted) {
  // A bare listening socket is enough here, because the test only asks whether a connection
  // arrived and never answers one. The port stays zero in the address, so the system picks a free
  // one.
  const int listener = ::socket(AF_INET6, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(listener);
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  // Once listening, the system completes connections without an accept call, so even a client that
  // only connected would make the socket readable in the last check.
  ASSERT_EQ(::listen(listener, 4), 0);
  // Reads back the port the system chose, which the URL needs.
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = fmt::format("wss://[::1%1]:{}/client/connector", ntohs(addr.sin6_port));
  ws::OpenOptions options;
  options.open_timeout = 500ms;
  auto socket = ws::open(url, "SESSION=secret", "https://[::1]", options);
  ASSERT_FALSE(socket);
  EXPECT_EQ(socket.error().detail(), "Failed to build WS request: TLS set-up for ::1%1 failed");
  // No connection waits to be accepted: nothing reached the peer.
  EXPECT_FALSE(testing::wait_readable(listener, 0));
  ::close(listener);
}

TEST(DxTradeWs, OpeningFailuresAreWebSocketErrors) {
  // Gets a port with nothing behind it by starting a server, noting its port and letting it go out
  // of scope.
  int closed_port = 0;
  {
    LoopbackServer gone([](const RawRequest&, int) {});
    closed_port = gone.port();
  }
  LoopbackServer plain_page(
      [](const RawRequest&, int fd) { write_all(fd, testing::http_answer(200, "<html>")); });
  LoopbackServer loop([](const RawRequest&, int fd) {
    write_all(fd, testing::http_answer(302, "", {"Location: /again"}));
  });
  // Sleeps longer than the 300 ms open timeout below, so the client has to give up first.
  LoopbackServer silent([](const RawRequest&, int) { std::this_thread::sleep_for(700ms); });
  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"refused", "ws://127.0.0.1:" + std::to_string(closed_port) + "/"},
      {"not an upgrade", plain_page.base_url()},
      {"redirect loop", loop.base_url()},
      {"no answer", silent.base_url()},
  };
  ws::OpenOptions options;
  options.open_timeout = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto socket = ws::open(c.url, "", "http://x", options);
    ASSERT_FALSE(socket);
    EXPECT_EQ(socket.error().kind(), ErrorKind::WebSocketError);
    // Every cause shares this prefix and error kind; only the rest of the text differs.
    EXPECT_TRUE(socket.error().detail().starts_with("Failed to build WS request: "))
        << socket.error().detail();
  }
  EXPECT_EQ(loop.requests().size(), 4u);  // the first request and three redirects
}

TEST(DxTradeWs, TimedOutReadsLoseNoBytes) {
  // Above 65535 bytes a frame needs the 64-bit length field, so this payload covers the longest
  // header form and a message that takes many reads.
  const std::string big(70'000, 'x');
  LoopbackServer server([&](const RawRequest& req, int fd) {
    write_all(fd, ws_accept_answer(req));
    // A message whose header and payload straddle read timeouts.
    const std::string frame = ws_frame(kText, "split-message");
    // The first write is half of the two-byte header. The second holds the length byte and
    // "split", and the third the remaining "-message". Each pause outlasts the client's 100 ms
    // timeout, so a reader that dropped partial data on a timeout would lose its place.
    write_all(fd, frame.substr(0, 1));
    std::this_thread::sleep_for(250ms);
    write_all(fd, frame.substr(1, 6));
    std::this_thread::sleep_for(250ms);
    write_all(fd, frame.substr(7));
    // A fragmented message with a ping between its fragments.
    write_all(fd, ws_frame(kText, "part1-", false) + ws_frame(kPing, "p!"));
    std::this_thread::sleep_for(250ms);
    // Finishes the fragmented message and sends two more in one burst, so the client must keep
    // what it read beyond the current message.
    write_all(fd, ws_frame(kCont, "part2") + ws_frame(kBinary, "bin") + ws_frame(kText, big));
    // The client answers the ping while it reads, echoing the payload. Only a matching pong
    // triggers the next text, which makes the reply visible in the client's own list.
    auto pong = read_client_frame(fd);
    if (pong && pong->opcode == kPong && pong->payload == "p!") {
      write_all(fd, ws_frame(kText, "pong seen"));
    }
    write_all(fd, ws_frame(kClose, ""));
    auto reply = read_client_frame(fd);
    if (reply && reply->opcode == kClose) write_all(fd, ws_frame(kText, "unreachable"));
  });
  auto socket = ws::open(server.base_url(), "", server.base_url());
  ASSERT_TRUE(socket) << socket.error().message();
  (*socket)->set_read_timeout(100ms);

  std::vector<std::string> seen;
  int timeouts = 0;
  // Bounds the loop, so a client that never sees the close fails the comparison instead of hanging
  // the test.
  const auto give_up = Clock::now() + 10s;
  while (Clock::now() < give_up) {
    auto got = (*socket)->read();
    if (got.status == ws::ReadStatus::Timeout) {
      ++timeouts;
    } else if (got.status == ws::ReadStatus::Text) {
      // Long texts are noted by their size to keep a failure message readable.
      seen.push_back(got.text.size() > 100 ? "big:" + std::to_string(got.text.size()) : got.text);
    } else if (got.status == ws::ReadStatus::Other) {
      seen.push_back("other");
    } else {
      seen.push_back(got.status == ws::ReadStatus::Closed ? "closed" : "error");
      break;
    }
  }
  // Three pauses of 250 ms against a 100 ms timeout allow about two timeouts each; asking for
  // three leaves room for slow machines.
  EXPECT_GE(timeouts, 3);
  // The ping does not appear and does not split the message around it; the binary frame shows up
  // as "other".
  EXPECT_EQ(seen, (std::vector<std::string>{"split-message", "part1-part2", "other", "big:70000",
                                            "pong seen", "closed"}));
}

TEST(DxTradeWs, GarbageFramesFailTheRead) {
  // The cases break the protocol in different ways: an opcode with no meaning, a mask bit that
  // servers must not set, a length near the 64-bit limit that must be refused without waiting for
  // the data, and plain HTTP text where a frame should start.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"reserved opcode", std::string("\x83\x01x", 3)},
      {"masked server frame", std::string("\x81\x81\x01\x02\x03\x04x", 7)},
      {"absurd length", std::string("\x81\x7f\x7f\xff\xff\xff\xff\xff\xff\xff", 10)},
      {"not websocket at all", "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const auto& [name, garbage] : cases) {
    SCOPED_TRACE(name);
    const std::string& bytes = garbage;  // a lambda may not capture a structured binding
    LoopbackServer server([&](const RawRequest& req, int fd) {
      // The bad bytes directly follow a valid upgrade answer, so opening succeeds and the error
      // belongs to the first read.
      write_all(fd, ws_accept_answer(req) + bytes);
      read_client_frame(fd, 1000);
    });
    auto socket = ws::open(server.base_url(), "", server.base_url());
    ASSERT_TRUE(socket) << socket.error().message();
    (*socket)->set_read_timeout(2s);
    // Expects Error and not Timeout: the client must reject the bytes at once instead of waiting
    // for more.
    EXPECT_EQ((*socket)->read().status, ws::ReadStatus::Error);
  }
}

// A platform pushing scripted frames on the channel after the upgrade.
struct Script {
  std::vector<std::pair<std::chrono::milliseconds, std::string>> frames;  // delay, text
  bool close_after = false;
  // Keeps the handler busy after its last write, so that the client meets silence and not an ended
  // connection.
  std::chrono::milliseconds linger{0};
};

// The returned handler owns a copy of the script, so callers can pass a temporary, and each
// connection replays it from the start.
LoopbackServer::Handler pusher(Script script) {
  return [script](const RawRequest& req, int fd) {
    write_all(fd, ws_accept_answer(req));
    // Delays add up: each counts from the previous frame, so two of 100 ms put the second frame at
    // 200 ms.
    for (const auto& [delay, text] : script.frames) {
      std::this_thread::sleep_for(delay);
      write_all(fd, ws_frame(kText, text));
    }
    if (script.close_after) write_all(fd, ws_frame(kClose, ""));
    std::this_thread::sleep_for(script.linger);
  };
}

// Shortens the waits to fractions of a second. The 1200 ms window limits a collection without an
// account list, and after_accounts cuts it to 300 ms once a list has come; the limits asserted in
// the handshake tests follow from these two.
ws::Timings fast_timings() {
  ws::Timings t;
  t.open_read_timeout = 100ms;
  t.window = 1200ms;
  t.after_accounts = 300ms;
  t.stream_read_timeout = 100ms;
  return t;
}

TEST(DxTradeHandshake, AccountListShortensTheWindow) {
  // Sent twice: before the account list, where the id in the next frame replaces it, and again
  // about 200 ms later, when an id is already held and this one must be ignored.
  const std::string later_id = "ffffffff-0000-4000-8000-000000000000";
  LoopbackServer server(
      pusher({.frames = {{0ms, "5|" + later_id + "|"},
                         {0ms, R"(|{"type":"ORDERS","body":[]}|)" + accounts_frame("ACC-1")},
                         {100ms, accounts_frame("ACC-2")},
                         {100ms, "36|" + later_id}},
              .linger = 1500ms}));
  const auto start = Clock::now();
  auto opened = ws::handshake(server.base_url(), "C=1", fast_timings());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->state.connection_status, "Connected");
  // The later account list is applied but does not extend the window.
  ASSERT_TRUE(opened->state.current_account);
  EXPECT_EQ(opened->state.current_account->id, "ACC-2");
  EXPECT_TRUE(opened->account_list_seen);
  EXPECT_FALSE(opened->closed_early);
  // Phase one takes each id; phase two only fills an empty one.
  EXPECT_EQ(opened->tracking_id, kTrackingId);
  // The lower limit is the 300 ms still granted after the first account list. The upper one lies
  // under the 1200 ms window, so running the whole window would fail.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 1000ms);
}

// What `received` says: a kind of snapshot message decoded within the window, an empty list
// included; an undecodable body or a message after the window does not count.
TEST(DxTradeHandshake, ReceivedNamesTheSnapshotPartsThatCameInTheWindow) {
  const std::string metrics = R"(|{"type":"ACCOUNT_METRICS","accountId":"ACC-1",)"
                              R"("body":{"allMetrics":{"equity":1}}}|)";
  struct Case {
    const char* name;
    Script script;
    // Positional values in the order accounts, metrics, positions, orders.
    SnapshotParts expected;
  };
  // In the second case the list arrives at once, so collection ends after about 300 ms and metrics
  // sent at 700 ms come too late; its positions body is an object where a list is needed. In the
  // third the platform closes after the metrics, and the handshake still succeeds with what it
  // has.
  const Case cases[] = {
      {"everything in the window",
       {.frames = {{0ms, R"(|{"type":"ORDERS","body":[]}|{"type":"POSITIONS","body":[]}|)" +
                             metrics + accounts_frame("ACC-1")}},
        .linger = 900ms},
       {true, true, true, true}},
      {"bad positions body, metrics too late",
       {.frames = {{0ms, R"(|{"type":"ORDERS","body":[]}|{"type":"POSITIONS","body":{}}|)" +
                             accounts_frame("ACC-1")},
                   {700ms, metrics}},
        .linger = 900ms},
       {true, false, false, true}},
      {"no account list",
       {.frames = {{0ms, metrics}}, .close_after = true},
       {false, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(pusher(c.script));
    auto opened = ws::handshake(server.base_url(), "", fast_timings());
    ASSERT_TRUE(opened) << opened.error().message();
    // Spells the flags out as text, so a failure names the part that differs.
    const auto text = [](const SnapshotParts& p) {
      return fmt::format("accounts={} metrics={} positions={} orders={}", p.accounts, p.metrics,
                         p.positions, p.orders);
    };
    EXPECT_EQ(text(opened->received), text(c.expected));
  }
}

TEST(DxTradeHandshake, SilentOrClosingPlatformEndsCollection) {
  {
    // The server stays 1800 ms, past the 1200 ms window, so the time limit ends the collection and
    // closed_early must remain false.
    LoopbackServer silent(pusher({.frames = {}, .close_after = false, .linger = 1800ms}));
    const auto start = Clock::now();
    auto opened = ws::handshake(silent.base_url(), "", fast_timings());
    const auto took = Clock::now() - start;
    ASSERT_TRUE(opened);
    EXPECT_FALSE(opened->state.current_account);
    EXPECT_FALSE(opened->account_list_seen);
    EXPECT_FALSE(opened->closed_early);
    EXPECT_GE(took, 1200ms);  // the whole window, plus at most one read timeout
    EXPECT_LT(took, 1500ms);
  }
  {
    // A close during collection is not an error: the handshake returns what it gathered and
    // reports the early end through closed_early.
    LoopbackServer closing(
        pusher({.frames = {{0ms, "|{\"type\":\"ORDERS\",\"body\":[]}"}}, .close_after = true}));
    const auto start = Clock::now();
    auto opened = ws::handshake(closing.base_url(), "", fast_timings());
    ASSERT_TRUE(opened) << opened.error().message();
    // Half the window: a handshake that ignored the close and waited on would exceed it.
    EXPECT_LT(Clock::now() - start, 600ms);
    EXPECT_EQ(opened->state.connection_status, "Connected");
    // The only frame carries no id, so the field stays empty.
    EXPECT_TRUE(opened->tracking_id.empty());
    EXPECT_FALSE(opened->account_list_seen);
    EXPECT_TRUE(opened->closed_early);
  }
}

// An order session stops collecting as soon as the parts it reads have come; whatever the
// platform sends next stays unread on the socket, for the stream.
TEST(DxTradeHandshake, OrderSessionStopsOnceItsPartsHaveCome) {
  const std::string positions = R"(|{"type":"POSITIONS","body":[{"symbol":"AAPL","quantity":5}]}|)";
  const std::string orders = R"(|{"type":"ORDERS","body":[{"orderId":"1","instrument":"AAPL"}]}|)";
  const struct Case {
    const char* name;
    // The parts wanted in addition to the account list; an empty value means the list alone ends
    // the collection.
    SnapshotParts enough;
    bool positions_read;
  } cases[] = {{"the account list alone", {}, false},
               {"the positions too", {.positions = true}, true}};
  // Both limits are raised to 5 s, far beyond the script, so only the arrival of the wanted parts
  // can end the collection early.
  ws::Timings long_window = fast_timings();
  long_window.window = 5s;
  long_window.after_accounts = 5s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Accounts come at once, positions after 300 ms and orders after 600 ms. The first case
    // therefore stops before the positions, the second between positions and orders.
    LoopbackServer server(
        pusher({.frames = {{0ms, accounts_frame("ACC-1")}, {300ms, positions}, {300ms, orders}},
                .linger = 200ms}));
    auto opened = ws::handshake(server.base_url(), "", long_window, c.enough);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_TRUE(opened->account_list_seen);
    EXPECT_EQ(opened->received.positions, c.positions_read);
    EXPECT_EQ(opened->state.positions.size(), c.positions_read ? 1u : 0u);
    EXPECT_TRUE(opened->state.orders.empty());
    // The next frame may still be 300 ms away, longer than the 100 ms read timeouts used in the
    // handshake, so the read needs more patience.
    opened->socket->set_read_timeout(2s);
    const auto next = opened->socket->read();
    ASSERT_EQ(next.status, ws::ReadStatus::Text);
    // The exact text shows that the handshake neither consumed nor cut the frame it left behind.
    EXPECT_EQ(next.text, c.positions_read ? orders : positions);
  }
}

// Drains the stream's channel for up to `limit`, returning the event ordinals.
std::vector<std::size_t> drain(Receiver<BrokerEvent>& events, std::chrono::milliseconds limit,
                               bool* disconnected) {
  // The flag is written only on a disconnect, so the caller must set it to false first. A receive
  // that times out adds nothing to the list.
  std::vector<std::size_t> seen;
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    // Waits until the same fixed end time on every pass, so many events cannot stretch the total
    // beyond the limit.
    auto got = events.recv_until(until);
    if (got.status == RecvStatus::Disconnected) {
      *disconnected = true;
      break;
    }
    if (got.status == RecvStatus::Value) seen.push_back(event_ordinal(*got.value));
  }
  return seen;
}

TEST(DxTradeStream, TicksWhileSilentAndEndsWhenThePlatformCloses) {
  LoopbackServer server(
      pusher({.frames = {{0ms, accounts_frame("A")}, {450ms, R"(|{"type":"ORDERS","body":[]}|)"}},
              .close_after = true,
              .linger = 300ms}));
  auto socket = ws::open(server.base_url(), "", server.base_url());
  ASSERT_TRUE(socket);
  DxTradeStreamer streamer(std::move(*socket), 100ms);
  auto started = streamer.start();
  ASSERT_TRUE(started);
  // A streamer can be started once; the second call must fail without disturbing the running
  // thread.
  EXPECT_FALSE(streamer.start());
  bool disconnected = false;
  auto seen = drain(started->events, 3s, &disconnected);
  // Joining is expected to be quick here, because the platform's close ends both the event channel
  // and the thread.
  started->thread.join();
  EXPECT_TRUE(disconnected);
  // Five is the account event, three ticks and the order event.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), 0u);  // Accounts
  const auto orders = std::find(seen.begin(), seen.end(), 3u);
  // Must hold before the count below, which uses this position as the end of its range.
  ASSERT_NE(orders, seen.end());
  // The 450 ms of silence at a 100 ms interval gives about four ticks; three are required, to
  // allow for scheduling delays.
  EXPECT_GE(std::count(seen.begin(), orders, 9u), 3);  // Ticks while silent
}

TEST(DxTradeStream, EndsWithACloseFrameAfterTheConsumerLeaves) {
  // Written by the server's handler, so it lives outside the block and is read only after the
  // server is gone.
  std::optional<testing::ClientFrame> last;
  {
    LoopbackServer server([&](const RawRequest& req, int fd) {
      write_all(fd, ws_accept_answer(req));
      last = read_client_frame(fd, 3000);
    });
    auto socket = ws::open(server.base_url(), "", server.base_url());
    ASSERT_TRUE(socket);
    DxTradeStreamer streamer(std::move(*socket), 100ms);
    // The consumer leaves when the receiver is moved into a scope that ends at once; the thread
    // handle stays behind in `started` for the join.
    auto started = streamer.start();
    ASSERT_TRUE(started);
    { Receiver<BrokerEvent> gone = std::move(started->events); }
    started->thread.join();  // bounded: the next timed-out read notices
  }                          // the server has finished reading
  ASSERT_TRUE(last);
  EXPECT_EQ(last->opcode, kClose);
  // The close frame carries no status code or reason.
  EXPECT_EQ(last->payload, "");
}

TEST(DxTradeStream, AQuietChannelStillEndsSoonAfterTheConsumerLeaves) {
  // Ticks only every 30 s: the thread must not wait for the next one to notice.
  std::optional<testing::ClientFrame> last;
  LoopbackServer server([&](const RawRequest& req, int fd) {
    write_all(fd, ws_accept_answer(req));
    // Waits up to 10 s, longer than the 5 s allowed for the join, so the thread cannot pass merely
    // because the peer hung up.
    last = read_client_frame(fd, 10000);
  });
  auto socket = ws::open(server.base_url(), "", server.base_url());
  ASSERT_TRUE(socket);
  DxTradeStreamer streamer(std::move(*socket), 30s);
  auto started = streamer.start();
  ASSERT_TRUE(started);
  // Gives the thread time to settle into its quiet wait before the receiver goes away.
  std::this_thread::sleep_for(300ms);
  { Receiver<BrokerEvent> gone = std::move(started->events); }
  // A plain join has no time limit, so it runs in a task whose future can be waited on for 5 s.
  // That future's destructor waits for the join, so the captured `started` stays valid for as long
  // as the task uses it.
  auto joined = std::async(std::launch::async, [&] { started->thread.join(); });
  ASSERT_EQ(joined.wait_for(5s), std::future_status::ready) << "the stream thread did not end";
}

}  // namespace
}  // namespace velk::dxtrade
