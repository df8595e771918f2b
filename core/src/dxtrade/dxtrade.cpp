// DXtrade connect: login, push channel and first snapshot, account switch (reopening the
// channel when the account had to change), live-account guard, the checks that the snapshot
// holds an account list and the switch took effect, then the session objects.
#include "dxtrade/session.hpp"

#include <velk/debug.hpp>
#include <velk/dxtrade.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace velk::dxtrade {

namespace {

Result<std::string> load_secret(const char* name) {
  auto entry = get_entry(name);
  if (!entry) {
    return Error::config(
        fmt::format("Failed to load {} from keyring: {}", name, entry.error().detail()));
  }
  auto secret = (*entry)->get_password();
  if (!secret) {
    // Without a Secret Service the cause alone leaves the user stuck: add how to get one.
    const auto fix = credential_store_fix(secret.error());
    return Error::config(fmt::format("Failed to load {} from keyring: {}{}{}", name,
                                     secret.error().detail(), fix ? ". To fix it, " : "",
                                     fix ? *fix : ""));
  }
  return std::move(*secret);
}

}  // namespace

DxTradeHandle::DxTradeHandle(std::string base_url, std::string csrf_token, std::string tracking_id,
                             std::unique_ptr<http::Client> agent, CookieJar jar,
                             std::optional<std::string> account_id)
    : base_url_(std::move(base_url)),
      csrf_token_(std::move(csrf_token)),
      tracking_id_(std::move(tracking_id)),
      agent_(std::move(agent)),
      jar_(std::move(jar)),
      account_id_(std::move(account_id)) {}

http::Headers DxTradeHandle::auth_headers() const {
  std::lock_guard lock(jar_mutex_);
  return auth::api_headers(base_url_, csrf_token_, tracking_id_, jar_.to_header_string());
}

std::optional<std::string> DxTradeHandle::account_id() const {
  std::lock_guard lock(account_mutex_);
  return account_id_;
}

Result<void> DxTradeHandle::switch_account(std::string_view account_id) {
  std::optional<std::string> before;
  {
    // From here until the platform's account list confirms the switch, no request may name
    // an account: neither the old one (it may be left already) nor the new one.
    std::lock_guard lock(account_mutex_);
    before = std::exchange(account_id_, std::nullopt);
    switching_to_ = std::string(account_id);
  }
  Result<void> switched;
  {
    // Held across the request so no other request sees the jar half way through a switch.
    std::lock_guard lock(jar_mutex_);
    switched = auth::switch_account(*agent_, base_url_, csrf_token_, account_id, jar_);
  }
  if (!switched) {
    // Refused: the platform stays where it was, and so do the requests.
    std::lock_guard lock(account_mutex_);
    if (switching_to_ == account_id) {
      account_id_ = std::move(before);
      switching_to_.reset();
    }
  }
  return switched;
}

void DxTradeHandle::account_confirmed(std::string_view account_id) {
  std::lock_guard lock(account_mutex_);
  if (switching_to_ != account_id) return;
  account_id_ = std::move(switching_to_);
  switching_to_.reset();
}

Result<void> DxTradeHandle::check_account(std::string_view account_id) const {
  const auto current = this->account_id();
  if (current && !account_id.empty() && *current == account_id) return {};
  return Error::config(fmt::format(
      "the request is for account {} but the session's account is "
      "{}; nothing was sent",
      account_id.empty() ? "(none)" : account_id, current.value_or("not confirmed yet")));
}

Result<http::Response> DxTradeHandle::send_checked(http::Method method, std::string url,
                                                   std::optional<std::string> body,
                                                   http::Headers headers,
                                                   http::Unanswered unanswered) const {
  auto answer =
      agent_->send({method, std::move(url), std::move(headers), std::move(body)}, unanswered);
  if (answer && answer->is_error_status()) return http::status_error(*answer);
  return answer;
}

DxTradeStreamer::DxTradeStreamer(std::unique_ptr<ws::Socket> socket,
                                 std::chrono::milliseconds read_timeout)
    : socket_(std::move(socket)), read_timeout_(read_timeout) {}

// An unstarted streamer just drops its connection, like the end of the process would.
DxTradeStreamer::~DxTradeStreamer() = default;

Result<StreamStart> DxTradeStreamer::start() {
  if (!socket_) return Error::websocket("the push channel was already started");
  socket_->set_read_timeout(read_timeout_);
  auto [sender, receiver] = make_channel<BrokerEvent>();
  std::thread thread(
      [socket = std::move(socket_), tx = std::move(sender), tick_every = read_timeout_]() mutable {
        try {
          ws::stream_loop(std::move(socket), std::move(tx), tick_every);
        } catch (...) {
          // Dropping the sender tells the consumer the stream is over.
        }
      });
  return StreamStart{std::move(receiver), std::move(thread)};
}

Result<BrokerSession> connect_with(const Config& config, const ConnectOptions& options) {
  // One trust store for the session: the requests and every push channel share it.
  auto tls = std::make_shared<TlsContext>();
  const auto bound = std::chrono::milliseconds(broker_timeout(config.broker));
  http::Options limits;
  limits.connect_timeout_ms = bound.count();
  limits.total_timeout_ms = 2 * bound.count();
  auto agent = std::make_unique<http::Client>(limits, tls);
  ws::Timings timings = options.timings;
  timings.open_timeout = bound;
  std::string base_url = config.broker.base_url;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();

  auto username = load_secret("username");
  if (!username) return std::move(username).error();
  auto password = load_secret("password");
  if (!password) return std::move(password).error();

  CookieJar jar;
  auto csrf = auth::login(*agent, base_url, *username, *password, jar);
  if (!csrf) return std::move(csrf).error();

  auto opened = ws::handshake(base_url, jar.to_header_string(), timings, options.trade, tls);
  if (!opened) return std::move(opened).error();

  // An account the login does not have is a mistake to name, not one to ask the platform for.
  if (const auto& wanted = config.account.id; wanted && opened->account_list_seen) {
    const auto& accounts = opened->state.accounts;
    if (std::none_of(accounts.begin(), accounts.end(),
                     [&](const Account& a) { return a.id == *wanted; })) {
      std::vector<std::string> ids;
      for (const Account& a : accounts) ids.push_back(a.id);
      return Error::config(fmt::format("Account {} is not among this login's accounts ({})",
                                       *wanted, fmt::join(ids, ", ")));
    }
  }
  std::optional<std::string> target = config.account.id;
  if (!target) target = opened->state.current_account_id();
  const auto current = opened->state.current_account_id();
  const bool reconnect = target && (!current || *current != *target);
  // An order session does not ask again for the account the platform already has.
  if (target && (reconnect || !options.trade)) {
    bool refused = false;
    auto switched = auth::switch_account(*agent, base_url, *csrf, *target, jar, &refused);
    // Asked again for the account it has, the platform's refusal changes nothing (the
    // account list below still has to name it); a change it refused is a failure.
    if (!switched && (reconnect || !refused)) return std::move(switched).error();
    if (!switched) {
      debug::write_line(fmt::format("[auth] switch to the current account {} refused: {}", *target,
                                    switched.error().detail()));
    }
    std::this_thread::sleep_for(options.switch_pause);
    if (reconnect) {
      opened->socket->close();
      auto reopened = ws::handshake(base_url, jar.to_header_string(), timings, options.trade, tls);
      if (!reopened) return std::move(reopened).error();
      opened = std::move(reopened);
    }
  }

  AppState& state = opened->state;
  if (!config.account.allow_live) {
    if (!state.current_account) return Error::live_account_guard("unknown", std::nullopt);
    if (state.current_account->paper_money != true) {
      return Error::live_account_guard(state.current_account->id,
                                       state.current_account->paper_money);
    }
  }
  // Without an account list the reports would show an empty session as if it were real.
  if (!opened->account_list_seen) {
    return Error::websocket(opened->closed_early
                                ? "Push channel closed before the account list arrived"
                                : "No account list arrived on the push channel");
  }
  // A refused switch leaves the platform on its old account. The handle must name the
  // account the guard checked, or orders would go to one it never saw.
  std::optional<std::string> account_id = state.current_account_id();
  if (target && account_id != target) {
    return Error::login_failed(fmt::format(
        "Account switch to {} did not take effect; the platform's current account is {}", *target,
        account_id.value_or("none")));
  }
  auto handle = std::make_shared<DxTradeHandle>(std::move(base_url), std::move(*csrf),
                                                std::move(opened->tracking_id), std::move(agent),
                                                std::move(jar), std::move(account_id));
  auto streamer = std::make_unique<DxTradeStreamer>(std::move(opened->socket),
                                                    options.timings.stream_read_timeout);
  // The parts of the window the state was built from: the reopened channel's, after a switch.
  return BrokerSession{std::move(state), std::move(handle), std::move(streamer), opened->received};
}

Result<BrokerSession> connect(const Config& config) { return connect_with(config, {}); }

Result<BrokerSession> connect_to_trade(const Config& config, const SnapshotParts& needs) {
  ConnectOptions options;
  options.trade = needs;
  return connect_with(config, options);
}

}  // namespace velk::dxtrade
