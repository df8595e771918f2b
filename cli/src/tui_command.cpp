// tui: the account on a full screen that updates live, with hotkey trading. Everything is
// checked before anything connects (theme, hotkeys, the terminal, the debug log); then a
// live session feeds the screen until q or a signal, and the terminal is always given back.
#include "commands.hpp"
#include "driver.hpp"
#include "signals.hpp"
#include "trade.hpp"
#include "tui/app.hpp"
#include "tui/screen.hpp"

#include <velk/debug.hpp>
#include <velk/live_session.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

namespace velk::cli {

namespace {

using Clock = std::chrono::steady_clock;

// How long the loop sleeps at most: the session's changes and the worker's results are
// looked at this often when no key arrives.
constexpr int kTickMs = 50;

// While the screen is up nothing else may reach the terminal: standard error goes to the
// debug log, or nowhere, and comes back when this ends.
class StderrRedirect {
 public:
  explicit StderrRedirect(int target) {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    if (saved_ >= 0) ::dup2(target, STDERR_FILENO);
  }
  ~StderrRedirect() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrRedirect(const StderrRedirect&) = delete;
  StderrRedirect& operator=(const StderrRedirect&) = delete;

 private:
  int saved_ = -1;
};

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class TuiCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    return app.add_subcommand(
        "tui", "Full-screen live view of the account, with hotkey trading (? shows the keys)");
  }

  ConnectMode connect_mode() const override { return ConnectMode::None; }

  int run(RunContext& ctx) override {
    const std::string theme_name = ctx.config.theme.value_or("dark");
    const auto theme = tui::theme_named(theme_name);
    if (!theme) {
      return failure(ctx, "", Error::config(fmt::format("unknown theme \"{}\" (the themes are dark, "
                                                     "light and mono)",
                                                     theme_name)));
    }
    auto hotkeys = tui::check_hotkeys(ctx.config.hotkeys);
    if (!hotkeys) return failure(ctx, "", hotkeys.error());
    if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) {
      return refuse(ctx, "velk-cli tui needs a terminal on standard input and output");
    }
    const auto refresh = std::chrono::milliseconds(
        std::max<std::uint64_t>(ctx.config.tui.refresh_ms, 10));

    Fd log;
    if (ctx.config.tui.debug_log) {
      log.reset(::open(ctx.config.tui.debug_log->c_str(),
                       O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600));
      if (log.get() < 0) {
        return failure(ctx, "", Error::io(fmt::format("cannot open the debug log {}: {}",
                                                   *ctx.config.tui.debug_log,
                                                   std::strerror(errno))));
      }
    }
    Fd null_sink(log.get() >= 0 ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC));

    LiveOptions options;
    const Config config = ctx.config;
    std::shared_ptr<tui::AccountChoice> choice;
    if (config.broker.broker_type == BrokerType::Ibkr) {
      choice = std::make_shared<tui::AccountChoice>();
    }
    options.connect = [config, choice] {
      Config chosen = config;
      if (auto id = choice ? choice->get() : std::nullopt) chosen.account.id = *id;
      // The screen trades: it opens on the account configured or not at all.
      return connect_session(chosen, ConnectMode::Snapshot, {}, chosen.account.id.has_value());
    };
    options.silence_limit = default_silence_limit(config.broker.broker_type);
    ctx.err << fmt::format("Connecting to {}...", ctx.config.broker.base_url) << std::endl;

    // SIGHUP too: the terminal went away, and the session should end cleanly.
    CatchSignals catching{SIGINT, SIGTERM, SIGHUP};
    LiveSession live(std::move(options));
    if (auto started = live.start(); !started) return failure(ctx, "Connection failed", started.error());
    auto updates = live.take_updates();
    if (CatchSignals::caught()) return kExitOk;

    int status = kExitOk;
    std::optional<std::string> failure;
    {
      // Declared after the session: ends first, so no job outlives the session it uses.
      tui::Worker worker;
      tui::App app(live, worker, ctx.config, std::move(*hotkeys), choice);
      app.start();

      tui::g_log.store(ctx.config.tui.debug_log.has_value());
      StderrRedirect quiet(log.get() >= 0 ? log.get() : null_sink.get());
      auto screen = tui::Screen::open(*theme);
      if (!screen) {
        failure = screen.error().message();
      } else {
        try {
          loop(**screen, app, updates, worker, refresh);
        } catch (const std::exception& e) {
          failure = fmt::format("the screen stopped: {}", e.what());
        }
        (*screen)->restore();
      }
      tui::g_log.store(false);
    }
    live.stop();
    if (failure) {
      ctx.err << *failure << std::endl;
      status = kExitFailure;
    }
    return status;
  }

 private:
  static void loop(tui::Screen& screen, tui::App& app, Receiver<LiveUpdate>& updates,
                   tui::Worker& worker, std::chrono::milliseconds refresh) {
    bool dirty = true;
    bool now_please = true;  // a key or a resize: paint without waiting for the interval
    // The key the next paint shows, while key_waiting (not an optional: GCC 12 warns that
    // its value may be read uninitialised).
    bool key_waiting = false;
    Clock::time_point key_at{};
    std::uint64_t paints = 0;
    const auto began = Clock::now();
    auto next_paint = Clock::now();
    std::string clock = tui::wall_clock();
    while (!CatchSignals::caught() && !app.quit_requested()) {
      int timeout = kTickMs;
      if (dirty && !now_please) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next_paint -
                                                                                Clock::now());
        timeout = static_cast<int>(std::clamp<long long>(wait.count(), 0, kTickMs));
      }
      if (!now_please) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        (void)::poll(&in, 1, timeout);  // EINTR: a signal or a resize, looked at below
      }
      const auto arrived = Clock::now();
      const auto input = screen.read();
      for (const tui::Chord& chord : input.keys) {
        if (app.on_key(chord, arrived)) {
          now_please = true;
          if (!key_waiting) key_at = arrived;
          key_waiting = true;
        }
        if (app.quit_requested()) break;
        // A dialog opened: what was typed behind its key was typed before it was shown.
        if (app.take_input_flush()) {
          screen.discard_input();
          break;
        }
      }
      if (app.quit_requested()) break;
      if (input.resized) now_please = true;
      for (;;) {
        auto got = updates.try_recv();
        if (got.status != RecvStatus::Value) break;
        dirty = app.on_update(*got.value) || dirty;
      }
      for (;;) {
        auto got = worker.results().try_recv();
        if (got.status != RecvStatus::Value) break;
        if (app.on_result(*got.value)) now_please = true;
      }
      if (std::string now_clock = tui::wall_clock(); now_clock != clock) {
        clock = std::move(now_clock);
        dirty = true;
      }
      const auto now = Clock::now();
      if (now_please || (dirty && now >= next_paint)) {
        screen.paint(tui::layout(app.model(clock), screen.rows(), screen.cols()));
        app.painted();
        ++paints;
        if (key_waiting) {
          tui::log_line(fmt::format(
              "[tui] key on the screen {:.3f} ms after it arrived",
              std::chrono::duration<double, std::milli>(Clock::now() - key_at).count()));
          key_waiting = false;
        }
        dirty = false;
        now_please = false;
        next_paint = now + refresh;
      }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    tui::log_line(fmt::format("[tui] {} redraws in {:.1f} s", paints, seconds));
  }
};

}  // namespace

std::unique_ptr<Command> make_tui_command() { return std::make_unique<TuiCommand>(); }

}  // namespace velk::cli
