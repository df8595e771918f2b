// A real terminal for the screen's end-to-end tests: a private tmux server (its own socket,
// no user configuration) with one pane running a plain shell, driven with send-keys and
// read with capture-pane.
#pragma once

#include "support/files.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

namespace velk::test {

// Single quotes for the shell that runs the tmux commands.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

class TmuxPane {
 public:
  // A cols x rows window with `sh` in it, HOME and the given variables set.
  TmuxPane(const std::filesystem::path& dir, int cols, int rows,
           const std::vector<std::pair<std::string, std::string>>& env = {})
      : socket_(dir / ("tmux-" + std::to_string(next_id()) + ".sock")) {
    std::string command = "env";
    for (const auto& [name, value] : env) command += " " + shell_quote(name + "=" + value);
    command += " PS1='$ ' sh";
    ok_ = tmux({"-f", "/dev/null", "new-session", "-d", "-s", "velk", "-x", std::to_string(cols),
                "-y", std::to_string(rows), command}) == 0;
  }
  ~TmuxPane() { tmux({"kill-server"}); }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return ok_; }

  // Types `text` and Enter at the shell.
  void run(const std::string& text) {
    tmux({"send-keys", "-t", "velk", "-l", text});
    tmux({"send-keys", "-t", "velk", "Enter"});
  }
  // Keys by tmux's names ("Tab", "Escape", "M-1", "DC") or as characters.
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "velk"};
    args.insert(args.end(), names.begin(), names.end());
    tmux(args);
  }
  void literal(const std::string& text) { tmux({"send-keys", "-t", "velk", "-l", text}); }
  void resize(int cols, int rows) {
    tmux({"resize-window", "-t", "velk", "-x", std::to_string(cols), "-y",
          std::to_string(rows)});
  }

  // What the pane shows, one line per row.
  std::string screen() const {
    std::string out;
    tmux({"capture-pane", "-p", "-t", "velk"}, &out);
    return out;
  }
  // With the attributes as escape sequences (to see that something is dim or reversed).
  std::string screen_with_attributes() const {
    std::string out;
    tmux({"capture-pane", "-p", "-e", "-t", "velk"}, &out);
    return out;
  }

  // Polls the pane until `done` holds for its text; false after `limit`.
  bool wait_for(const std::function<bool(const std::string&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (done(screen())) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  bool wait_for(const std::string& text,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; },
                    limit);
  }

 private:
  // A server per pane: one being killed may still hold its socket while the next starts.
  static int next_id() {
    static int id = 0;
    return ++id;
  }

  int tmux(const std::vector<std::string>& args, std::string* out = nullptr) const {
    std::string command = "tmux -S " + shell_quote(socket_.string());
    for (const auto& a : args) command += " " + shell_quote(a);
    command += " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      if (out != nullptr) out->append(buffer, n);
    }
    const int status = ::pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path socket_;
  bool ok_ = false;
};

}  // namespace velk::test
