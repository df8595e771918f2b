// Watching a started broker stream for a while: the commands that print what arrives (quote,
// locate, the history probe) own the stream through StreamRun and read it through listen(),
// which ends at a deadline, on Ctrl-C or when the stream does.
#pragma once

#include "stream_run.hpp"

#include <velk/broker.hpp>

#include <chrono>
#include <functional>

namespace velk::cli {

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
