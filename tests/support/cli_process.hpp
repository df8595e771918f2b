// Runs the built velk-cli binary as a child process: arguments, environment changes and
// standard input given, standard output and error captured separately, a deadline after
// which it is killed (and the test fails). Shared by the end-to-end tests.
#pragma once

#include "support/canary.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velk::test {

struct CliOutcome {
  int status = -1;  // the exit status; -1 when killed by a signal
  std::string out;
  std::string err;
};

struct CliOptions {
  // Environment changes: a value sets the variable, nullopt removes it. VELK_DEBUG is
  // removed unless named here.
  std::map<std::string, std::optional<std::string>> env;
  std::string stdin_text;  // fed to standard input, which is then closed
  // Standard input is a pseudo-terminal instead of a pipe (a prompt's answer is typed there:
  // stdin_text goes to its master side, which stays open until the child has ended).
  bool stdin_terminal = false;
  // With a terminal: stdin_text is typed only once standard error shows this text (a
  // prompt), as a user answers what they see; a prompt discards what was typed before it.
  std::string type_after_err;
  // A command and its arguments that run the binary, such as scripts/with-keyring.sh; the
  // binary's path and arguments follow it.
  std::vector<std::string> wrapper;
  std::chrono::seconds deadline{60};
  // Sends `signal` to the child once its standard output contains `signal_on_output`
  // (0: never), as a user pressing Ctrl-C after seeing that text would.
  int signal = 0;
  std::string signal_on_output;
};

// Leaves one run's output for the canary scan.
inline void keep_for_canary(const std::vector<std::string>& args, const std::string& output) {
  std::string text = "$ velk-cli";
  for (const auto& a : args) text += " " + a;
  canary_keep(text + "\n" + output + "\n");
}

inline CliOutcome run_cli(const std::vector<std::string>& args, const CliOptions& options = {}) {
  std::map<std::string, std::optional<std::string>> changes = options.env;
  if (!changes.count("VELK_DEBUG")) changes["VELK_DEBUG"] = std::nullopt;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }

  std::vector<std::string> argv_store = options.wrapper;
  argv_store.push_back(VELK_CLI_BIN);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  int err_pipe[2];
  int pty_master = -1;
  if (options.stdin_terminal) {
    int slave = -1;
    if (::openpty(&pty_master, &slave, nullptr, nullptr, nullptr) != 0) return {};
    ::fcntl(pty_master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    in_pipe[0] = slave;
    in_pipe[1] = -1;
  } else if (::pipe2(in_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // Small inputs fit the pipe (or terminal) buffer, so this never blocks on the child.
  const int input = pty_master >= 0 ? pty_master : in_pipe[1];
  const bool type_later = pty_master >= 0 && !options.type_after_err.empty();
  bool typed = false;
  const auto type = [&] {
    typed = true;
    if (options.stdin_text.empty()) return;
    [[maybe_unused]] const auto n =
        ::write(input, options.stdin_text.data(), options.stdin_text.size());
  };
  if (!type_later) type();
  if (pty_master < 0) ::close(in_pipe[1]);

  CliOutcome outcome;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open_fds = 2;
  bool signalled = false;
  while (open_fds > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 200) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
        if (!typed && outcome.err.find(options.type_after_err) != std::string::npos) type();
        if (options.signal != 0 && !signalled &&
            outcome.out.find(options.signal_on_output) != std::string::npos) {
          signalled = true;
          ::kill(pid, options.signal);
        }
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  if (open_fds > 0) {
    ADD_FAILURE() << "velk-cli did not finish within the deadline";
    ::kill(pid, SIGKILL);
    for (auto& f : fds) {
      if (f.fd >= 0) ::close(f.fd);
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (pty_master >= 0) ::close(pty_master);
  outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  keep_for_canary(args, outcome.out + outcome.err);
  return outcome;
}

}  // namespace velk::test
