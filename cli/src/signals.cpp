/*
 * Turns chosen signals into one process-wide flag: the constructor clears it and installs the
 * handler, the handler sets it, caught() reads it, and the destructor puts the former actions
 * back.
 */
#include "signals.hpp"

#include <atomic>

namespace velk::cli {

namespace {

std::atomic<bool> g_caught{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

extern "C" void on_caught_signal(int) { g_caught.store(true); }

}  // namespace

CatchSignals::CatchSignals(std::initializer_list<int> signals) {
  g_caught.store(false);
  for (const int sig : signals) {
    struct sigaction previous {};
    if (::sigaction(sig, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_caught_signal;
    sigemptyset(&action.sa_mask);
    // Only signals whose handler went in are recorded, so the destructor leaves the others alone.
    if (::sigaction(sig, &action, nullptr) == 0) installed_.push_back({sig, previous});
  }
}

CatchSignals::~CatchSignals() {
  for (const Installed& i : installed_) ::sigaction(i.signal, &i.previous, nullptr);
}

bool CatchSignals::caught() { return g_caught.load(); }

}  // namespace velk::cli
