// The DXtrade push channel: a WebSocket client (plain or TLS) whose reads time out without
// losing data, the channel opening with its first-snapshot collection, and the stream
// loop of the streamer thread. Beast stays inside ws.cpp.
#pragma once

#include "dxtrade/tls.hpp"
#include "dxtrade/types.hpp"

#include <velk/broker.hpp>
#include <velk/result.hpp>
#include <velk/state.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velk::dxtrade::ws {

enum class ReadStatus {
  Text,     // one whole text message in `text`
  Timeout,  // nothing complete yet; the next read continues the same message
  Closed,   // the platform sent a close frame (ours was sent in reply)
  Error,    // any other failure; the socket is unusable
  Other,    // a binary message
};

struct ReadResult {
  ReadStatus status;
  std::string text;
};

// One open client WebSocket. Used by one thread at a time.
class Socket {
 public:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Blocks up to the read timeout (15 s until changed). Pings are answered while reading.
  ReadResult read();
  // As read(), but gives up at `limit` if that comes before the read timeout.
  ReadResult read_until(std::chrono::steady_clock::time_point limit);
  void set_read_timeout(std::chrono::milliseconds timeout);
  // Sends a close frame without status code and shuts the connection; errors are ignored.
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

inline void set_read_timeout(Socket& socket, std::chrono::milliseconds timeout) {
  socket.set_read_timeout(timeout);
}

struct OpenOptions {
  // Bounds name resolution, connection, TLS and upgrade together.
  std::chrono::milliseconds open_timeout{30'000};
  int max_redirects = 3;
  // The session's TLS settings and trust store; none: a context of this socket's own.
  std::shared_ptr<TlsContext> tls;
};

// Opens `url` (ws:// or wss://) with the upgrade headers Host, Cookie, Origin, Connection,
// Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key, in that order and nothing else.
// Follows 3xx answers, never from wss down to ws; the cookie goes only to the origin of
// `url`. Fails with WebSocketError "Failed to build WS request: {}".
Result<std::unique_ptr<Socket>> open(std::string_view url, std::string_view cookie,
                                     std::string_view origin, const OpenOptions& options = {});

// "ws(s)://{host}/client/connector?..." for a base URL "http(s)://{host}".
std::string push_url(std::string_view base_url);

// The text after the first "://" up to the next "/" (the whole text without "://").
std::string_view authority(std::string_view url);

// Timing of the opening; tests shorten them.
struct Timings {
  std::chrono::milliseconds open_timeout{30'000};  // OpenOptions::open_timeout
  std::chrono::milliseconds open_read_timeout{15'000};
  std::chrono::milliseconds window{12'000};
  std::chrono::milliseconds after_accounts{3'000};
  std::chrono::milliseconds stream_read_timeout{5'000};
};

struct Opened {
  AppState state;
  std::unique_ptr<Socket> socket;
  std::string tracking_id;         // empty if the platform sent none
  bool account_list_seen = false;  // an account list came, an empty one included
  bool closed_early = false;       // the platform closed, or a read failed, before the window ended
  SnapshotParts received{};        // which kinds of snapshot message came, of any account
};

// Opens the push channel with `cookie` and collects the first snapshot: up to `window`,
// cut to `after_accounts` once the first account list arrives. With `enough`, collecting
// also ends as soon as the account list and every part `enough` names have come (what an
// order needs; the rest stays unread on the socket). A read error or close during
// collection ends it early and is not a failure here; the flags say what came. A wss
// channel uses `tls` (the session's context) when given.
Result<Opened> handshake(std::string_view base_url, std::string_view cookie,
                         const Timings& timings = {},
                         const std::optional<SnapshotParts>& enough = std::nullopt,
                         std::shared_ptr<TlsContext> tls = nullptr);

// Applies every event of one decoded message to `state`, in order.
void apply_message(AppState& state, DxTradeMessage message);

// The stream thread's body: reads until the socket fails or closes or the receiver is gone,
// sending decoded events and a Tick after each `tick_every` without a message; then closes
// the socket.
void stream_loop(std::unique_ptr<Socket> socket, Sender<BrokerEvent> sender,
                 std::chrono::milliseconds tick_every);

}  // namespace velk::dxtrade::ws
