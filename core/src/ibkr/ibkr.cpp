// connect: one TWS client per session. Reads the managed accounts, picks the account, checks
// the live-account guard before asking for anything account-specific, loads the snapshot into
// a fresh state and opens the two subscriptions the streamer will read.
#include "ibkr/session.hpp"
#include "ibkr/types.hpp"

#include <velk/debug.hpp>
#include <velk/ibkr.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <utility>

namespace velk::ibkr {

namespace {

// Used when the config names no gateway, by `check_gateway` and `connect` alike. It goes through
// `split_address` as a configured value does, so it has to keep the host:port form.
constexpr const char* kDefaultAddress = "127.0.0.1:4002";
constexpr std::int32_t kDefaultClientId = 2001;
// Client ids tried after the configured one while TWS answers that the id is in use.
constexpr int kClientIdTries = 8;
// The one connect error that moves on to another id; any other code ends the attempts at once.
constexpr int kClientIdInUse = 326;

struct HostPort {
  std::string host;
  int port = 0;
};

// "host:port", the host optionally in brackets ("[::1]:4002").
std::optional<HostPort> split_address(std::string_view address) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:4002"
  // splits into "[::1]" and "4002".
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  // Brackets come off only as a pair. "[]:4002" leaves an empty host, which the check below
  // refuses.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int port = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // `from_chars` stops at the first character it can't use, so `end` must reach the end of the
  // text: "4002x" is refused, as is an empty port. "70000" parses but fails the range check.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port <= 0 ||
      port > 65535 || host.empty()) {
    return std::nullopt;
  }
  return HostPort{std::string(host), port};
}

// Matches fragments of the client's error text, case included, so the hints depend on that
// wording. Text that matches nothing gets an empty hint and the message ends with the error
// itself. The views returned point at string literals and stay valid after the call.
std::string_view connection_hint(std::string_view error) {
  auto has = [&](std::string_view s) { return error.find(s) != std::string_view::npos; };
  if (has("fill whole buffer") || has("connection reset")) {
    return " \u2014 TWS/Gateway may have rejected the connection (duplicate client_id, or "
           "handshake failed). Check that TWS is running and API connections are enabled.";
  }
  if (has("Connection refused") || has("No connection")) {
    return " \u2014 is TWS/Gateway running and accepting API connections?";
  }
  return "";
}

}  // namespace

Result<BrokerSession> connect(const Config& config) {
  return connect(config, connect_options(config.broker));
}

// One configured bound serves the handshake, the requests and the snapshot reads; fields not set
// here keep their `ConnectOptions` defaults. The answer wait can only shrink: a bound of 2000 ms
// would cut a wait of 5000 ms to 2000 ms, while a bound of 30000 ms would leave it alone.
ConnectOptions connect_options(const BrokerConfig& broker) {
  ConnectOptions options;
  const std::chrono::milliseconds bound = broker_timeout(broker);
  options.handshake_timeout = bound;
  options.request_timeout = bound;
  options.snapshot_timeout = bound;
  // The bound also caps the wait for TWS's word on an order, so a short one keeps it short.
  options.answer_wait = std::min(options.answer_wait, bound);
  return options;
}

// Walks the first steps of `connect` and records how far they got: each flag is set only after its
// step succeeded, so `failure` belongs to the first step whose flag is still false. Unlike
// `connect`, it makes a single attempt and doesn't move to another client id.
GatewayCheck check_gateway(const Config& config, const ConnectOptions& options) {
  GatewayCheck check;
  check.address = config.broker.gateway_address.value_or(kDefaultAddress);
  check.client_id = config.broker.client_id.value_or(kDefaultClientId);
  const auto target = split_address(check.address);
  if (!target) {
    check.failure = "the address is not of the form host:port";
    return check;
  }
  check.address_valid = true;
  tws::ClientOptions client_options;
  client_options.handshake_timeout = options.handshake_timeout;
  client_options.request_timeout = options.request_timeout;
  tws::ConnectProgress progress;
  auto connected =
      tws::Client::connect(target->host, target->port, check.client_id, client_options, &progress);
  // Copied before the result is tested, so a failed connect still reports the stages it passed.
  check.accepted = progress.accepted;
  check.server_version = progress.server_version;
  if (!connected) {
    check.failure = connected.error().message;
    check.tws_error = connected.error().code;
    return check;
  }
  check.api_started = true;
  auto managed = (*connected)->managed_accounts();
  if (!managed) {
    check.failure = managed.error().message;
    return check;
  }
  check.accounts_read = true;
  check.managed_accounts = std::move(*managed);
  return check;
}

Result<BrokerSession> connect(const Config& config, const ConnectOptions& options) {
  const std::string address = config.broker.gateway_address.value_or(kDefaultAddress);
  std::int32_t client_id = config.broker.client_id.value_or(kDefaultClientId);

  // Captures by reference, so the message names the id tried last, not the configured one.
  auto fail_connect = [&](std::string_view why) {
    return Error::config(fmt::format("Failed to connect to TWS/Gateway at {} (client_id={}): {}{}",
                                     address, client_id, why, connection_hint(why)));
  };
  const auto target = split_address(address);
  if (!target) {
    debug::write_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));
    return fail_connect("the address is not of the form host:port");
  }
  tws::ClientOptions client_options;
  client_options.handshake_timeout = options.handshake_timeout;
  client_options.request_timeout = options.request_timeout;
  client_options.snapshot_timeout = options.snapshot_timeout;
  std::shared_ptr<tws::Client> client;
  // Ends only by the break or a return. The configured id counts as the first of the 8 attempts:
  // starting at 2001, the last one uses 2008, and its failure is returned even if that id is in
  // use too.
  for (int attempt = 1;; ++attempt) {
    debug::write_line(fmt::format("[ibkr] connecting to {} with client_id={}", address, client_id));
    auto connected = tws::Client::connect(target->host, target->port, client_id, client_options);
    if (connected) {
      client = std::move(*connected);
      break;
    }
    if (connected.error().code != kClientIdInUse || attempt == kClientIdTries) {
      return fail_connect(connected.error().message);
    }
    // Wraps like TWS's own int: never undefined.
    client_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(client_id) + 1U);
  }
  debug::write_line(
      fmt::format("[ibkr] connected successfully (server_version={})", client->server_version()));

  auto managed = client->managed_accounts();
  if (!managed) {
    return Error::config(
        fmt::format("Failed to get managed accounts: {}", managed.error().message));
  }
  // Has to precede `codes.front()`, which is undefined on an empty vector.
  if (managed->empty()) return Error::config("No managed accounts returned by TWS");
  const std::vector<std::string>& codes = *managed;
  // The first managed account stands unless the configured one is found. With accounts A and B and
  // C configured, `exact_account` makes this an error; otherwise the session runs on A, and the
  // live-account check below judges A.
  std::string chosen = codes.front();
  if (const auto& wanted = config.account.id) {
    if (std::find(codes.begin(), codes.end(), *wanted) != codes.end()) {
      chosen = *wanted;
    } else if (options.exact_account) {
      return Error::config(fmt::format("Account {} is not among the managed accounts ({})", *wanted,
                                       fmt::join(codes, ", ")));
    }
  }

  std::vector<Account> accounts;
  accounts.reserve(codes.size());
  for (const auto& code : codes) accounts.push_back(account_from_ibkr(code));
  AppState state;
  // Applied first because the live-account check reads `current_account` from this state.
  state.apply(event::Accounts{std::move(accounts), account_from_ibkr(chosen)});

  // Nothing account-specific is asked for before this check.
  if (!config.account.allow_live && state.current_account &&
      state.current_account->paper_money != true) {
    // Reached for any `paper_money` value other than true, not just an explicit false.
    return Error::live_account_guard(state.current_account->id, state.current_account->paper_money);
  }

  // A failed snapshot leaves its part of the state as it is and says so in `received`
  // (a part counts once its end marker arrived); the connect goes on. The account list is
  // the managed accounts, which answered or the connect has failed. A part the session does
  // not load stays false.
  SnapshotParts received;
  received.accounts = true;
  // The parts load one after another on the calling thread, and `snapshot_timeout` bounds each
  // wait for a row rather than the whole part.
  if (options.load.positions) {
    if (auto positions = fetch_positions(*client, chosen); !positions) {
      debug::write_line(
          fmt::format("[ibkr] failed to fetch positions: {}", positions.error().message));
    } else {
      // Set for an empty list too, which tells "no positions" from "not read". No event is needed
      // then, as the fresh state has no positions to replace.
      received.positions = true;
      if (!positions->empty()) state.apply(event::Positions{chosen, std::move(*positions)});
    }
  }
  if (options.load.orders) {
    if (auto orders = fetch_open_orders(*client); !orders) {
      debug::write_line(
          fmt::format("[ibkr] failed to fetch open orders: {}", orders.error().message));
    } else {
      received.orders = true;
      if (!orders->empty()) state.apply(event::Orders{chosen, std::move(*orders)});
    }
  }
  if (options.load.metrics) {
    // Two levels: the outer result says whether the summary reached its end marker, the inner
    // optional whether it held a usable row. `received.metrics` follows the outer one only.
    if (auto metrics = fetch_account_summary(*client, chosen)) {
      received.metrics = true;
      if (*metrics) state.apply(event::AccountMetrics{**metrics, chosen});
    }
  }

  // Unlike a failed snapshot part, a subscription that can't be opened fails the whole connect,
  // since the streamer can't be built without both.
  auto order_updates = client->order_updates();
  if (!order_updates) {
    return Error::config(
        fmt::format("Failed to start order update stream: {}", order_updates.error().message));
  }
  auto pnl_updates = client->pnl(chosen, "");
  if (!pnl_updates) {
    return Error::config(
        fmt::format("Failed to start P&L stream: {}", pnl_updates.error().message));
  }

  // Shared by the handle, which sets it on disconnect, and the streamer's threads, which poll it
  // to know when to end.
  auto shutdown = std::make_shared<std::atomic<bool>>(false);
  // Takes over the client reference, so requests made directly on `client` must come before this
  // line.
  auto handle =
      std::make_shared<IbkrHandle>(shutdown, std::move(client), chosen, options.answer_wait);
  // Gets a copy of `handle`, since the session returned below needs it as well. No thread runs
  // until `start()`. With a tick of 1000 ms and 10 ticks per poll, positions would be read about
  // every 10 seconds, sooner after a fill; `quote_idle_pause` keeps its default.
  auto streamer = std::make_unique<IbkrStreamer>(
      std::move(*order_updates), std::move(*pnl_updates), handle, shutdown,
      StreamTimings{options.poll_tick, options.ticks_per_poll, options.order_idle_pause});
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer), received};
}

}  // namespace velk::ibkr
