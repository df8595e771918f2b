// A started broker stream owned for one command's run (the history probe, --wait): on every
// way out the receiver goes first, so the stream threads see nobody listens and end; then
// the thread is joined, so no socket closes while the process tears down.
#pragma once

#include <velk/broker.hpp>

#include <utility>

namespace velk::cli {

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

}  // namespace velk::cli
