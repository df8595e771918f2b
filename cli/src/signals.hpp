// Signals that end a command through its own loop rather than the process: the handler only
// sets a flag, which the loop reads with caught() (a signal also cuts a poll() or sleep short,
// as no handler here asks for restarts).
#pragma once

#include <initializer_list>
#include <signal.h>
#include <vector>

namespace velk::cli {

// Catches `signals` for its lifetime and puts back what was there before. A signal a shell
// had set to be ignored (background jobs) stays ignored. One at a time in the process.
class CatchSignals {
 public:
  explicit CatchSignals(std::initializer_list<int> signals);
  ~CatchSignals();
  CatchSignals(const CatchSignals&) = delete;
  CatchSignals& operator=(const CatchSignals&) = delete;

  // True once one of them arrived.
  static bool caught();

 private:
  struct Installed {
    int signal;
    struct sigaction previous;
  };
  std::vector<Installed> installed_;
};

}  // namespace velk::cli
