// A velk-sim process for end-to-end tests: spawned with its stdout and stderr in files under
// `dir`, ready once it has printed its base URL, stopped with SIGTERM when destroyed.
#pragma once

#include "support/files.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk::test {

class SimProcess {
 public:
  SimProcess(std::vector<std::string> args, const std::filesystem::path& dir) : dir_(dir) {
    args.insert(args.begin(), VELK_SIM_BIN);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "sim.out").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ / "sim.err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn(&pid_, VELK_SIM_BIN, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 100 && base_url_.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const std::string out = read_file(dir_ / "sim.out");
      if (out.find('\n') != std::string::npos) base_url_ = out.substr(0, out.find('\n'));
    }
  }
  ~SimProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Ends the simulator at once with `sig` (SIGKILL: no goodbye on its sockets) and reaps it.
  void kill(int sig = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Empty when the simulator did not come up within 5 s.
  const std::string& base_url() const { return base_url_; }
  std::string errors() const { return read_file(dir_ / "sim.err"); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  std::string base_url_;
};

}  // namespace velk::test
