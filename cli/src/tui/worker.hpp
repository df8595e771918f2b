// One background thread for the broker calls the screen makes (orders, cancels, searches,
// account switches), so the screen never waits on the network. Jobs run one at a time in
// the order posted, each exactly once; their results come back over a channel the thread
// owns the sending end of.
#pragma once

#include <velk/channel.hpp>
#include <velk/types.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velk::cli::tui {

struct JobResult {
  std::string message;
  bool error = false;
  // A search's answers, for the list to pick from.
  std::optional<std::vector<SymbolSuggest>> suggestions;
  // An instrument looked up for its increments.
  std::optional<Instrument> instrument;
  std::string symbol;
  // An account switch's result: the account it asked for (`error` says whether it failed).
  std::optional<std::string> switched_to;
  // A close's result: which one (see App::Closing).
  std::optional<std::uint64_t> close_ref;

  static JobResult said(std::string message, bool error = false) {
    JobResult r;
    r.message = std::move(message);
    r.error = error;
    return r;
  }
};

class Worker {
 public:
  using Job = std::function<JobResult()>;

  Worker() {
    auto [jobs_in, jobs_out] = make_channel<Job>();
    auto [results_in, results_out] = make_channel<JobResult>();
    jobs_ = std::move(jobs_in);
    results_.emplace(std::move(results_out));
    thread_ = std::thread([jobs = std::move(jobs_out), out = std::move(results_in)]() mutable {
      for (;;) {
        auto got = jobs.recv();
        if (got.status != RecvStatus::Value) return;
        out.send((*got.value)());
      }
    });
  }
  // Runs what was posted already (a key pressed for an order is an order asked for), then
  // ends the thread.
  ~Worker() {
    jobs_.reset();
    if (thread_.joinable()) thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  void post(Job job) {
    if (jobs_) jobs_->send(std::move(job));
  }
  Receiver<JobResult>& results() { return *results_; }

 private:
  std::optional<Sender<Job>> jobs_;
  std::optional<Receiver<JobResult>> results_;
  std::thread thread_;
};

}  // namespace velk::cli::tui
