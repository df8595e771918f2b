#include "listen.hpp"

#include "signals.hpp"

#include <algorithm>

namespace velk::cli {

namespace {

// How often the wait looks at the interrupt flag: a signal handler can only set a flag.
constexpr std::chrono::milliseconds kInterruptCheck{100};

}  // namespace

ListenEnd listen(Receiver<BrokerEvent>& events, std::chrono::milliseconds duration,
                 const std::function<void(BrokerEvent&)>& on_event) {
  CatchSignals catching{SIGINT};
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (CatchSignals::caught()) return ListenEnd::Interrupted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ListenEnd::Deadline;
    auto got = events.recv_until(std::min(deadline, now + kInterruptCheck));
    if (got.status == RecvStatus::Disconnected) return ListenEnd::StreamEnded;
    if (got.status == RecvStatus::Value) on_event(*got.value);
  }
}

}  // namespace velk::cli
