#include "listen.hpp"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <signal.h>

namespace velk::cli {

namespace {

// How often the wait looks at the interrupt flag: a signal handler can only set a flag.
constexpr std::chrono::milliseconds kInterruptCheck{100};

std::atomic<bool> interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_interrupt(int) { interrupted.store(true); }

// Catches SIGINT for its lifetime and restores what was there before.
class CatchInterrupt {
 public:
  CatchInterrupt() {
    interrupted.store(false);
    // A shell starts background jobs with SIGINT ignored; they must stay deaf to it.
    if (::sigaction(SIGINT, nullptr, &previous_) != 0 || previous_.sa_handler == SIG_IGN) return;
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(SIGINT, &action, nullptr) == 0;
  }
  ~CatchInterrupt() {
    if (installed_) ::sigaction(SIGINT, &previous_, nullptr);
  }
  CatchInterrupt(const CatchInterrupt&) = delete;
  CatchInterrupt& operator=(const CatchInterrupt&) = delete;

 private:
  struct sigaction previous_ {};
  bool installed_ = false;
};

}  // namespace

ListenEnd listen(Receiver<BrokerEvent>& events, std::chrono::milliseconds duration,
                 const std::function<void(BrokerEvent&)>& on_event) {
  CatchInterrupt catching;
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    if (interrupted.load()) return ListenEnd::Interrupted;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return ListenEnd::Deadline;
    auto got = events.recv_until(std::min(deadline, now + kInterruptCheck));
    if (got.status == RecvStatus::Disconnected) return ListenEnd::StreamEnded;
    if (got.status == RecvStatus::Value) on_event(*got.value);
  }
}

}  // namespace velk::cli
