// Watching a started broker stream for a while: the commands that print what arrives (quote,
// locate, the history probe) own the stream through StreamRun and read it through listen(),
// which ends at a deadline, on Ctrl-C or when the stream does.
#pragma once

#include <velk/broker.hpp>

#include <chrono>
#include <functional>

namespace velk::cli {

// Owns a started stream for a command's run: on every way out the receiver goes first, so
// the stream thread sees nobody listens, closes its socket and ends; then it is joined, so
// the socket never closes while the process tears down.
class StreamRun {
 public:
  explicit StreamRun(StreamStart started) : started_(std::move(started)) {}
  StreamRun(const StreamRun&) = delete;
  StreamRun& operator=(const StreamRun&) = delete;
  ~StreamRun() {
    { [[maybe_unused]] auto dropped = std::move(started_.events); }
    if (started_.thread.joinable()) started_.thread.join();
  }
  Receiver<BrokerEvent>& events() { return started_.events; }

 private:
  StreamStart started_;
};

enum class ListenEnd {
  Deadline,     // the time was up
  Interrupted,  // SIGINT (Ctrl-C)
  StreamEnded,  // every sender is gone: the broker's stream stopped
};

// Hands each event to `on_event` until `duration` has passed, SIGINT arrives or the stream
// ends. SIGINT is caught only during the call (the earlier disposition comes back after it),
// so Ctrl-C ends the listening instead of the process. Runs on the caller's thread.
ListenEnd listen(Receiver<BrokerEvent>& events, std::chrono::milliseconds duration,
                 const std::function<void(BrokerEvent&)>& on_event);

}  // namespace velk::cli
