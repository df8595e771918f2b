// `velk-sim tws`: runs the TWS simulator until SIGINT/SIGTERM. Prints the port it listens on
// as the first line of standard output so scripts can connect.
#include <velk/sim/entry.hpp>
#include <velk/sim/tws_sim.hpp>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace velk::sim {

// Returns 0 after a stop signal, 1 when the scenario cannot be loaded or the simulator cannot
// start, and 2 for bad usage. Options are collected into locals first and applied once the
// scenario file is loaded, so the command line wins wherever --scenario stands.
int tws_main(int argc, char** argv) {
  std::string scenario_path;
  std::string log_path;
  std::string fault;
  int port = 0;
  int server_version = 0;
  // Negative means "not given", since 0 is itself a valid rate.
  double ticks_per_second = -1;
  double drop_after = 0;
  double silent_after = 0;
  double refuse_for = 0;
  int fault_times = 0;
  const auto millis = [](double seconds) { return static_cast<int>(seconds * 1000.0); };
  for (int k = 1; k < argc; ++k) {
    std::string_view a = argv[k];
    // Consumes the next argument by advancing `k`, so the loop does not read a value as an option.
    // At the end of the list it yields an empty string, which atoi and atof turn into 0.
    auto value = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
    if (a == "--scenario") scenario_path = value();
    else if (a == "--port") port = std::atoi(value().c_str());
    else if (a == "--request-log") log_path = value();
    else if (a == "--server-version") server_version = std::atoi(value().c_str());
    else if (a == "--fault") fault = value();
    else if (a == "--drop-after") drop_after = std::atof(value().c_str());
    else if (a == "--silent-after") silent_after = std::atof(value().c_str());
    else if (a == "--refuse-for") refuse_for = std::atof(value().c_str());
    else if (a == "--fault-times") fault_times = std::atoi(value().c_str());
    else if (a == "--ticks-per-second") {
      const std::string text = value();
      char* end = nullptr;
      ticks_per_second = std::strtod(text.c_str(), &end);
      // Trailing text such as "50x" leaves `end` short of the terminator. The negated comparison
      // also rejects "nan", which compares false with everything, and "inf" fails the upper limit.
      if (text.empty() || *end != '\0' || !(ticks_per_second >= 0) || ticks_per_second > 1e6) {
        fmt::print(stderr, "velk-sim: --ticks-per-second needs a number from 0 to 1000000\n");
        return 2;
      }
    } else {
      fmt::print(stderr,
                 "usage: velk-sim tws [--scenario FILE] [--port N] [--request-log FILE] "
                 "[--server-version 176|177|178] [--fault KIND] [--ticks-per-second N]\n"
                 "       [--drop-after S | --silent-after S] [--refuse-for S] [--fault-times N]\n");
      return 2;
    }
  }
  TwsScenario scenario;
  std::string error;
  if (!scenario_path.empty()) {
    auto loaded = load_tws_scenario(scenario_path, error);
    if (!loaded) {
      fmt::print(stderr, "velk-sim: {}: {}\n", scenario_path, error);
      return 1;
    }
    scenario = std::move(*loaded);
  }
  if (server_version != 0) scenario.server_version = server_version;
  if (ticks_per_second >= 0) scenario.ticks_per_second = ticks_per_second;
  // From here on only positive values override, so zero, negative or unparsable input keeps what
  // the scenario says.
  if (drop_after > 0) scenario.drop_after_ms = millis(drop_after);
  if (silent_after > 0) scenario.silent_after_ms = millis(silent_after);
  if (refuse_for > 0) scenario.refuse_ms = millis(refuse_for);
  if (fault_times > 0) scenario.timed_fault_times = fault_times;
  if (!fault.empty()) {
    auto f = parse_tws_fault(fault);
    if (!f) {
      fmt::print(stderr, "velk-sim: unknown fault {}\n", fault);
      return 2;
    }
    // Replaces the kind alone; the row count that goes with a mid-snapshot disconnect still comes
    // from the scenario.
    scenario.fault = *f;
  }
  // Block the stop signals before any thread starts so only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the mask of the thread that creates them. A signal that arrives during
  // start-up stays pending and is picked up by sigwait below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  TwsSimulator sim(std::move(scenario), log_path);
  if (!sim.start(port, error)) {
    fmt::print(stderr, "velk-sim: {}\n", error);
    return 1;
  }
  // Asks the simulator for the port because --port 0, the default, lets the kernel choose one.
  fmt::print("velk-sim tws listening on 127.0.0.1:{}\n", sim.port());
  // Output to a pipe is buffered, and the process now blocks in sigwait; without the flush a
  // waiting script would not see the port.
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  sim.stop();
  return 0;
}

}  // namespace velk::sim
