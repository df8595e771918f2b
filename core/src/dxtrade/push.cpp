// Push-channel glue above the transport: the opening with its first-snapshot collection
// and the stream thread's loop. Frames go to the decoder; nothing here reads a JSON body.
#include "dxtrade/ws.hpp"

#include <variant>

namespace velk::dxtrade::ws {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

void apply_message(AppState& state, DxTradeMessage message) {
  for (auto& event : into_broker_events(std::move(message))) state.apply(std::move(event));
}

Result<Opened> handshake(std::string_view base_url, std::string_view cookie,
                         const Timings& timings) {
  auto socket = open(push_url(base_url), cookie, base_url);
  if (!socket) return std::move(socket).error();

  Opened opened{AppState(), std::move(*socket), {}};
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
      apply_message(opened.state, std::move(message));
    }
    if (had_accounts && !opened.account_list_seen) {
      opened.account_list_seen = true;
      deadline = Clock::now() + timings.after_accounts;
    }
  }
  opened.state.connection_status = "Connected";
  return opened;
}

void stream_loop(std::unique_ptr<Socket> socket, Sender<BrokerEvent> sender) {
  for (;;) {
    ReadResult got = socket->read();
    if (got.status == ReadStatus::Timeout) {
      if (!sender.send(event::Tick{})) break;
      continue;
    }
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
