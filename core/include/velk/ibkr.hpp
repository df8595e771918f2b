// The IBKR connector's entry point: a session with TWS or IB Gateway over the TWS API.
#pragma once

#include <velk/broker.hpp>
#include <velk/config.hpp>
#include <velk/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace velk::ibkr {

// Timings of one session. The defaults are the product's; tests shorten the ones they are
// not about.
struct ConnectOptions {
  // Bound on TCP connect, handshake and the API start.
  std::chrono::milliseconds handshake_timeout{30000};
  // Bound on one-shot requests (managed accounts, symbol search, contract details) and on
  // writing any request to TWS.
  std::chrono::milliseconds request_timeout{30000};
  // How long an order or a cancel waits for TWS's first word about it; without one by then
  // its outcome is unknown.
  std::chrono::milliseconds answer_wait{5000};
  // Longest wait for the next row of a snapshot (positions, open orders, account summary).
  std::chrono::milliseconds snapshot_timeout{30000};
  // The position polling thread reads positions every `ticks_per_poll` ticks.
  std::chrono::milliseconds poll_tick{1000};
  int ticks_per_poll = 10;
  // How long the order stream sleeps when no update is queued.
  std::chrono::milliseconds order_idle_pause{100};
  // For a session that places orders: a configured account that TWS does not manage fails
  // the connect instead of falling back to the first managed account.
  bool exact_account = false;
  // The parts of the first snapshot to load (the account list always is). A part left out
  // is neither requested nor waited for, and stays empty in the state.
  SnapshotParts load{true, true, true, true};
};

// The product's options with the handshake, request and snapshot waits of `broker`'s bound
// (broker_timeout), and the answer wait at most that bound.
ConnectOptions connect_options(const BrokerConfig& broker);

// What TWS / IB Gateway tells a setup check (velk-cli doctor), step by step: the connection
// and API start of connect, then the managed accounts; nothing else is asked for and
// nothing is written. Each field is set only when the steps before it succeeded.
struct GatewayCheck {
  std::string address;         // gateway_address or the default
  std::int32_t client_id = 0;  // the id connect tries first
  bool address_valid = false;  // of the form host:port
  bool accepted = false;       // the port took a TCP connection
  int server_version = 0;      // the API handshake completed (0: it did not)
  bool api_started = false;    // TWS accepted the client id and started the API
  int tws_error = 0;           // TWS's error code when it refused to start (326: id in use)
  bool accounts_read = false;  // the managed-accounts request was answered
  std::vector<std::string> managed_accounts;
  std::string failure;  // the client's description of the step that failed
};

GatewayCheck check_gateway(const Config& config, const ConnectOptions& options = {});

// Connects to TWS / IB Gateway, chooses the account and loads the first snapshot. Writes
// "[ibkr] " progress lines to standard error. Fails with a ConfigError (connection, managed
// accounts, subscriptions) or LiveAccountGuard (a live account without allow_live). Every
// call, a reconnect included, asks for the configured client id first, since TWS lets only
// the client id that placed an order change or cancel it; only while TWS answers 326 (id in
// use, e.g. by a second session of this process) is the next id tried.
Result<BrokerSession> connect(const Config& config);
Result<BrokerSession> connect(const Config& config, const ConnectOptions& options);

}  // namespace velk::ibkr
