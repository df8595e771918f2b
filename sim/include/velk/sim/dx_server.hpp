// velk-sim's DXtrade platform: HTTP/1.1 (login page, login, account switch) and the
// /client/connector push channel on 127.0.0.1, plain or TLS, playing one scenario.
// Thread rule: everything runs on the thread that calls run(); stop() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <velk/result.hpp>
#include <velk/sim/dx_scenario.hpp>

namespace velk::sim {

struct DxServerOptions {
  DxScenario scenario;
  std::uint16_t port = 0;  // 0: a free port
  bool tls = false;
  std::string cert_file;  // with tls: PEM certificate chain; empty: generate one
  std::string key_file;   // with tls and cert_file: PEM private key
  std::string ca_out;     // with a generated certificate: write the CA PEM here
  std::string record_file;  // JSON lines of every request, upgrade and close
  int quotes_per_second = -1;  // >= 0 overrides the scenario's load rate
  bool handle_signals = false;  // SIGINT/SIGTERM stop run()
};

class DxServer {
 public:
  // Binds the listening socket and prepares TLS; fails with an IoError (port taken, bad
  // certificate files, record file not writable).
  static Result<std::unique_ptr<DxServer>> create(DxServerOptions options);
  ~DxServer();
  DxServer(const DxServer&) = delete;
  DxServer& operator=(const DxServer&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>".
  std::string base_url() const;
  // Serves until stop() (or a signal, with handle_signals).
  void run();
  void stop();

  struct Impl;

 private:
  explicit DxServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::sim
