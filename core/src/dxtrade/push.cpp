// Push-channel glue above the transport: the opening with its first-snapshot collection
// and the stream thread's loop. Frames go to the decoder; nothing here reads a JSON body.
#include "dxtrade/ws.hpp"

#include <algorithm>
#include <variant>

namespace velk::dxtrade::ws {

namespace {
using Clock = std::chrono::steady_clock;
// How soon the stream thread notices that nobody listens any more.
constexpr std::chrono::milliseconds kReceiverCheck{200};

// Notes which kinds of snapshot message `message` is.
void note_part(SnapshotParts& received, const DxTradeMessage& message) {
  if (std::holds_alternative<msg::Accounts>(message)) received.accounts = true;
  if (std::holds_alternative<msg::Metrics>(message)) received.metrics = true;
  if (std::holds_alternative<msg::Positions>(message)) received.positions = true;
  if (std::holds_alternative<msg::Orders>(message)) received.orders = true;
}

bool covers(const SnapshotParts& received, const SnapshotParts& wanted) {
  return received.accounts && (received.metrics || !wanted.metrics) &&
         (received.positions || !wanted.positions) && (received.orders || !wanted.orders);
}

}  // namespace

void apply_message(AppState& state, DxTradeMessage message) {
  for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<Opened> handshake(std::string_view base_url, std::string_view cookie, const Timings& timings,
                         const std::optional<SnapshotParts>& enough,
                         std::shared_ptr<TlsContext> tls) {
  OpenOptions options;
  options.open_timeout = timings.open_timeout;
  options.tls = std::move(tls);
  auto socket = open(push_url(base_url), cookie, base_url, options);
  if (!socket) return std::move(socket).error();

  Opened opened;
  opened.socket = std::move(*socket);
  opened.socket->set_read_timeout(timings.open_read_timeout);
  auto deadline = Clock::now() + timings.window;

  while (Clock::now() < deadline) {
    // Bounded by the window too, so a quiet platform does not hold connect a read longer.
    ReadResult got = opened.socket->read_until(deadline);
    if (got.status == ReadStatus::Timeout || got.status == ReadStatus::Other) continue;
    if (got.status != ReadStatus::Text) {  // closed or failed: keep what we have
      opened.closed_early = true;
      break;
    }

    ParsedFrame frame = parse_atmosphere_frame(got.text);
    // Phase two (after the first account list) only fills an empty tracking id.
    if (frame.tracking_id && (!opened.account_list_seen || opened.tracking_id.empty())) {
      opened.tracking_id = std::move(*frame.tracking_id);
    }
    bool had_accounts = false;
    for (auto& message : frame.messages) {
      had_accounts = had_accounts || std::holds_alternative<msg::Accounts>(message);
      note_part(opened.received, message);
      apply_message(opened.state, std::move(message));
    }
    if (had_accounts && !opened.account_list_seen) {
      opened.account_list_seen = true;
      deadline = Clock::now() + timings.after_accounts;
    }
    if (enough && covers(opened.received, *enough)) break;
  }
  opened.state.connection_status = "Connected";
  return opened;
}

void stream_loop(std::unique_ptr<Socket> socket, Sender<BrokerEvent> sender,
                 std::chrono::milliseconds tick_every) {
  // Reads in short slices so that a dropped receiver ends the thread within one slice
  // instead of one whole read timeout; a Tick still marks each full timeout without data.
  auto tick_at = Clock::now() + tick_every;
  for (;;) {
    const auto slice_end = std::min(tick_at, Clock::now() + kReceiverCheck);
    ReadResult got = socket->read_until(slice_end);
    if (got.status == ReadStatus::Timeout) {
      if (Clock::now() < tick_at) {
        if (sender.receiver_gone()) break;
        continue;
      }
      tick_at = Clock::now() + tick_every;
      if (!sender.send(event::Tick{})) break;
      continue;
    }
    tick_at = Clock::now() + tick_every;
    if (got.status == ReadStatus::Other) continue;
    if (got.status != ReadStatus::Text) break;
    bool receiver_gone = false;
    for (auto& message : parse_atmosphere_frame(got.text).messages) {
      for (auto& event : into_broker_events(std::move(message))) {
        if (!sender.send(std::move(event))) {
          receiver_gone = true;
          break;
        }
      }
      if (receiver_gone) break;
    }
    if (receiver_gone) break;
  }
  socket->close();
}

}  // namespace velk::dxtrade::ws
