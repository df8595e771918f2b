// `doctor`: checks a setup one step at a time, in the order a connect takes them, and says
// for each step whether it works and, when not, why and what to do. A step that needs an
// earlier one which failed is listed as skipped. It sends no order, switches no account and
// prints no secret (not even the user name).
#include "commands.hpp"
#include "json_output.hpp"

#include <velk/config.hpp>
#include <velk/dxtrade.hpp>
#include <velk/ibkr.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace velk::cli {

namespace {

// One line of the result. Only Checks::fail sets `fix`; ok and skip leave it empty, and both
// output formats use that to decide whether there is advice to show.
struct Check {
  enum class State { Ok, Fail, Skipped };
  std::string name;
  State state = State::Ok;
  std::string message;
  std::optional<std::string> fix;
};

// The results of the run, in the order the steps add them. Every step writes to the same object
// and entries are not changed or removed afterwards, so this order is also the order printed.
class Checks {
 public:
  void ok(std::string name, std::string message) {
    list_.push_back({std::move(name), Check::State::Ok, std::move(message), std::nullopt});
  }
  // Always returns false, so a step can end with `return checks.fail(...)`.
  bool fail(std::string name, std::string message, std::string fix) {
    list_.push_back({std::move(name), Check::State::Fail, std::move(message), std::move(fix)});
    return false;
  }
  // The checks that cannot run because `needed` failed.
  void skip(std::initializer_list<std::string_view> names, const std::string& needed) {
    for (std::string_view name : names) {
      list_.push_back({std::string(name), Check::State::Skipped,
                       fmt::format("not checked: it needs \"{}\"", needed), std::nullopt});
    }
  }
  // What the checks still to come wait for: the last one that failed.
  std::string last_failed() const {
    // Walks backwards and passes over skipped entries. When the host fails, the list ends with
    // host (Fail), TLS (Skipped), and the answer is "host", the real cause, not "TLS".
    for (auto it = list_.rbegin(); it != list_.rend(); ++it) {
      if (it->state == Check::State::Fail) return it->name;
    }
    // Reached only when nothing failed. The callers ask right after a step that reported failure,
    // and each such step has added a failed check by then.
    return {};
  }
  // A skipped check counts against the result just as a failed one does. An empty list would pass,
  // but check_config adds an entry on each of its paths before this is asked.
  bool all_ok() const {
    for (const Check& c : list_) {
      if (c.state != Check::State::Ok) return false;
    }
    return true;
  }
  const std::vector<Check>& list() const { return list_; }

 private:
  std::vector<Check> list_;
};

// One line, short enough to read: an HTTP error may carry a whole HTML page.
std::string one_line(std::string_view text, std::size_t limit = 200) {
  // The limit is tested before a character is added, so a text of exactly 200 characters stays
  // whole, while one of 201 becomes its first 200 followed by "...", 203 in all.
  std::string out;
  for (char c : text) {
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    out.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  }
  return out;
}

std::string authority_of(std::string_view url) {
  const auto sep = url.find("://");
  const std::string_view rest = sep == std::string_view::npos ? url : url.substr(sep + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// --- the configuration --------------------------------------------------------------------

std::optional<Config> check_config(const RunContext& ctx, Checks& checks,
                                   std::filesystem::path& path) {
  // `path` is an output as well: it is set before the file is loaded, because the later steps name
  // this file in their advice. It stays untouched only when no default path can be worked out.
  constexpr const char* kName = "config file";
  if (ctx.config_path) {
    path = *ctx.config_path;
  } else {
    auto found = default_config_path();
    if (!found) {
      checks.fail(kName,
                  "HOME is not set, so the default file $HOME/.config/velk/config.toml cannot "
                  "be found",
                  "set HOME, or name the file with -c CONFIG");
      return std::nullopt;
    }
    path = *found;
  }
  auto config = Config::load(path);
  if (!config) {
    // Loading has already failed here; the existence test only chooses between the advice to
    // create a file and the advice to correct one. The error_code overload reports trouble through
    // `ec` instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      checks.fail(kName, fmt::format("there is no config file at {}", path.string()),
                  fmt::format("copy config.example.toml to {} and set [broker] in it, or name "
                              "another file with -c CONFIG",
                              path.string()));
    } else {
      checks.fail(kName, one_line(config.error().detail(), 400),
                  "correct the file: config.example.toml shows every key and its form");
    }
    return std::nullopt;
  }
  // The driver returns early for a command that loads its own configuration, before it applies -a.
  // The override has to be repeated here, or the account checks would judge the id in the file
  // instead of the one asked for.
  if (ctx.global.account) config->account.id = *ctx.global.account;
  const BrokerConfig& broker = config->broker;
  if (broker.broker_type == BrokerType::Ibkr) {
    checks.ok(kName, fmt::format("{} read: broker ibkr", path.string()));
  } else {
    checks.ok(kName, fmt::format("{} read: broker dxtrade at {}", path.string(), broker.base_url));
  }
  return std::move(*config);
}

// --- the account, both brokers --------------------------------------------------------------

struct AccountChoice {
  // An account and what is known of its kind. An empty `paper` means not known yet, and
  // check_account_type treats that as live, so the broker's step has to fill it in first.
  std::string id;
  std::optional<bool> paper;
};

// The configured account among `ids`, or the broker's own choice when none is configured.
std::optional<AccountChoice> check_account(const Config& config, const std::string& file,
                                           const std::vector<std::string>& ids,
                                           const std::optional<AccountChoice>& fallback,
                                           const char* fallback_words, Checks& checks) {
  constexpr const char* kName = "account";
  // A configured id must match one of the login's accounts exactly. When it does not, the check
  // fails rather than moving on to the fallback, so a mistyped id is not quietly replaced by
  // another account.
  if (const auto& wanted = config.account.id) {
    for (const auto& id : ids) {
      if (id == *wanted) {
        checks.ok(kName, fmt::format("account {} is one of this login's accounts", *wanted));
        // Only ids are compared here, so the kind of account is left open. Each caller sets
        // `paper` afterwards from what its own broker says.
        return AccountChoice{*wanted, std::nullopt};
      }
    }
    checks.fail(
        kName,
        fmt::format("account {} ([account] id or -a) is not one of this login's "
                    "accounts ({})",
                    *wanted, join(ids)),
        fmt::format("set [account] id in {} (or -a) to one of them, or leave it out", file));
    return std::nullopt;
  }
  // Only DXtrade can get here without a fallback, when the platform names no current account. IBKR
  // passes its first managed account each time.
  if (!fallback) {
    checks.fail(kName, "no [account] id is set and the broker names no current account",
                fmt::format("set [account] id in {} to one of: {}", file, join(ids)));
    return std::nullopt;
  }
  checks.ok(kName,
            fmt::format("no [account] id is set: {} {} is used", fallback_words, fallback->id));
  return fallback;
}

// Expects `account.paper` to be settled. A paper account passes whatever allow_live says; any
// other passes only with allow_live = true.
void check_account_type(const Config& config, const std::string& file, const AccountChoice& account,
                        Checks& checks) {
  constexpr const char* kName = "account type";
  // Comparing the optional with true makes both false and "not known" fall through to the live
  // branches, so an account without a paper mark needs allow_live as well.
  if (account.paper == true) {
    checks.ok(kName, fmt::format("{} is a paper account", account.id));
  } else if (config.account.allow_live) {
    checks.ok(kName, fmt::format("{} is a live account, and allow_live = true lets commands use "
                                 "it: orders reach real money",
                                 account.id));
  } else {
    checks.fail(kName,
                fmt::format("{} is a live account (not marked as paper) and allow_live is "
                            "false, so every command refuses it",
                            account.id),
                fmt::format("choose a paper account with [account] id or -a, or set allow_live = "
                            "true under [account] in {} to trade it with real money",
                            file));
  }
}

// --- DXtrade --------------------------------------------------------------------------------

struct Credentials {
  std::string username;
  std::string password;
};

// Reads both secrets and returns them together, or adds one failed check and returns nothing. A
// single "credentials" entry stands for the pair in the output.
std::optional<Credentials> check_credentials(const std::string& file, Checks& checks) {
  constexpr const char* kName = "credentials";
  Credentials found;
  // `account` is the key in the Secret Service, `words` the form used in messages, and `value` the
  // field of `found` to fill. The first secret that cannot be used ends the loop, so with both
  // missing only the user name is reported.
  for (const auto& [account, words, value] :
       {std::tuple{"username", "user name", &found.username},
        std::tuple{"password", "password", &found.password}}) {
    auto entry = get_entry(account);
    // An entry that cannot be opened is turned into a failed read, so both kinds of error go
    // through the same branches below.
    auto secret = entry ? (*entry)->get_password() : Result<std::string>(entry.error());
    if (!secret) {
      const Error& error = secret.error();
      // The order goes from specific to general: an error with a known remedy for the store
      // itself, then a missing entry, then any other failure with its own text. Moving the last
      // branch up would hide the better advice.
      if (const auto fix = credential_store_fix(error)) {
        checks.fail(kName, error.detail(), std::string(*fix));
      } else if (error.detail() == kNoCredentialEntry) {
        checks.fail(
            kName,
            fmt::format("no {} is stored in the Secret Service (service velk, account {}), or "
                        "the keyring is locked",
                        words, account),
            fmt::format("put username and password under [broker] in {}: the next velk-cli run "
                        "moves them into the Secret Service (or run `secret-tool store "
                        "--label='velk {}' service velk account {}`); unlock the keyring if it "
                        "is locked",
                        file, account, account));
      } else {
        checks.fail(kName,
                    fmt::format("the {} cannot be read from the Secret Service: {}", words,
                                one_line(error.detail())),
                    fmt::format("check that the keyring is unlocked: `secret-tool lookup service "
                                "velk account {}` must print it",
                                account));
      }
      return std::nullopt;
    }
    // An empty secret is read without an error, so it needs its own test; without it the login
    // step would try a blank name or password.
    if (secret->empty()) {
      checks.fail(kName, fmt::format("the stored {} is empty", words),
                  fmt::format("put username and password under [broker] in {}: the next "
                              "velk-cli run stores them",
                              file));
      return std::nullopt;
    }
    *value = std::move(*secret);
  }
  checks.ok(kName, "a user name and a password are stored in the Secret Service (service velk)");
  return found;
}

// Host and TLS; false when the login page cannot be asked for.
bool check_reach(dxtrade::SetupProbe& probe, Checks& checks) {
  using Failure = dxtrade::SetupProbe::ReachFailure;
  const std::string& url = probe.base_url();
  const std::string host = authority_of(url);
  const bool tls = url.starts_with("https://");
  const auto reach = probe.reach();
  // Resolve, Connect and Other mean the host was not reached, so "host" fails and "TLS" is
  // skipped. Tls and None leave the switch alike: a certificate can only be rejected once the host
  // has answered, so "host" still passes in both cases.
  switch (reach.failure) {
    case Failure::Resolve:
      checks.fail("host", fmt::format("the address of {} cannot be found: {}", host, reach.reason),
                  "check the host name in [broker] base_url and this machine's DNS");
      checks.skip({"TLS"}, "host");
      return false;
    case Failure::Connect:
      checks.fail("host", fmt::format("{} does not accept connections: {}", host, reach.reason),
                  "check the port in [broker] base_url and that the platform is up; a firewall "
                  "or VPN may be in the way");
      checks.skip({"TLS"}, "host");
      return false;
    case Failure::Other:
      checks.fail("host", fmt::format("{} cannot be reached: {}", url, reach.reason),
                  "[broker] base_url must be the platform's address, such as "
                  "https://trade.example.com");
      checks.skip({"TLS"}, "host");
      return false;
    case Failure::Tls:
    case Failure::None:
      break;
  }
  checks.ok("host", fmt::format("{} accepts connections", host));
  // Plain http still gets a TLS entry, marked ok, so the list shows that the step was considered
  // and the overall result is not spoiled by it.
  if (!tls) {
    checks.ok("TLS", "not used: base_url is plain http");
    return true;
  }
  if (reach.failure == Failure::Tls) {
    const char* file = std::getenv("SSL_CERT_FILE");
    // An SSL_CERT_FILE that is set but empty is described as not set.
    const std::string now = file != nullptr && *file != '\0'
                                ? fmt::format("SSL_CERT_FILE is now {}", file)
                                : std::string("SSL_CERT_FILE is not set now");
    return checks.fail(
        "TLS", fmt::format("the certificate of {} is not trusted: {}", host, reach.reason),
        fmt::format("if the platform uses a private certificate authority, set SSL_CERT_FILE to "
                    "that authority's certificate (a PEM file; {}); otherwise check the clock "
                    "and that base_url names the host the certificate is for",
                    now));
  }
  checks.ok("TLS", fmt::format("the certificate of {} is trusted", host));
  return true;
}

// Tells a page that could not be loaded from one that loaded without a token, since an address can
// answer and still not be the platform. Both get the same advice. The token itself is not handed
// on; only its presence counts.
bool check_login_page(dxtrade::SetupProbe& probe, Checks& checks) {
  constexpr const char* kName = "login page";
  constexpr const char* kFix =
      "check [broker] base_url: it must be the address that shows the platform's login page "
      "in a browser";
  auto csrf = probe.login_page();
  if (!csrf) {
    return checks.fail(
        kName, fmt::format("loading the login page failed: {}", one_line(csrf.error().detail())),
        kFix);
  }
  if (csrf->empty()) {
    return checks.fail(kName, "the login page carries no CSRF token (<meta name=\"csrf\">)", kFix);
  }
  checks.ok(kName, "the login page carries a CSRF token");
  return true;
}

// Makes a real login attempt with the stored credentials, so run_dxtrade calls it only after the
// login page has passed and both secrets are at hand.
bool check_login(dxtrade::SetupProbe& probe, const Credentials& credentials,
                 const std::string& file, Checks& checks) {
  constexpr const char* kName = "login";
  auto logged_in = probe.login(credentials.username, credentials.password);
  if (logged_in) {
    checks.ok(kName, "the platform accepted the stored user name and password");
    return true;
  }
  const Error& error = logged_in.error();
  // Built ahead of the switch because two branches use it: a refusal gives it as the whole fix,
  // and the default case puts it inside the advice about HTTP 401 and 403.
  const std::string store_fix = fmt::format(
      "put the right username and password under [broker] in {}: the next velk-cli "
      "run moves them into the Secret Service",
      file);
  switch (error.kind()) {
    case ErrorKind::LoginFailed:
      // The reply is not shown: a platform may echo the user name in it.
      return checks.fail(kName, "the platform refused the stored user name and password",
                         store_fix);
    case ErrorKind::IoError:
      return checks.fail(
          kName, fmt::format("the answer to the login is not JSON: {}", one_line(error.detail())),
          "check that [broker] base_url is the DXtrade platform itself");
    default:
      return checks.fail(
          kName, fmt::format("the login request failed: {}", one_line(error.detail())),
          fmt::format("HTTP 401 or 403 means wrong credentials: {}; for other answers check "
                      "[broker] base_url and try again later",
                      store_fix));
  }
}

// One request answers two checks. If it fails, "push channel" fails; if it succeeds with no
// accounts, "push channel" passes and "account list" fails. On success the whole state is
// returned, because the account steps need the ids, the paper marks and the current account.
std::optional<AppState> check_push(dxtrade::SetupProbe& probe, Checks& checks) {
  auto state = probe.first_accounts();
  if (!state) {
    std::string why = state.error().detail();
    constexpr std::string_view kPrefix = "Failed to build WS request: ";
    // Drops the inner wording, as the message below already says what could not be done: "Failed
    // to build WS request: timed out" is shown as "timed out".
    if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
    checks.fail("push channel",
                fmt::format("the push channel (WebSocket /client/connector) could not be "
                            "opened: {}",
                            one_line(why)),
                "try again later, as the platform may be busy; if it persists, a proxy or "
                "firewall between here and the platform may block WebSocket connections");
    return std::nullopt;
  }
  checks.ok("push channel", "the push channel opened");
  if (state->accounts.empty()) {
    checks.fail("account list", "the push channel sent no account list within 12 seconds",
                "check in the platform's web front end that this login has a trading account; "
                "if it has, try again later");
    return std::nullopt;
  }
  std::vector<std::string> described;
  for (const Account& a : state->accounts) {
    // An account without a paper mark is listed as live, the same reading check_account_type uses.
    described.push_back(fmt::format("{} ({})", a.id, a.paper_money == true ? "paper" : "live"));
  }
  checks.ok("account list",
            fmt::format("{} account(s): {}", state->accounts.size(), join(described)));
  return std::move(*state);
}

// Runs the DXtrade steps in order. Each early return first adds the checks that depended on the
// failed step, naming it as the reason, so a new step must also be added to the skip lists of the
// steps before it.
void run_dxtrade(const Config& config, const std::string& file, Checks& checks) {
  // A failure here does not stop the run yet. The host, TLS and login page need no credentials, so
  // they are still tested, and the result is looked at only when the login is due. A user with an
  // empty keyring therefore also learns whether the address works.
  const auto credentials = check_credentials(file, checks);
  dxtrade::SetupProbe probe(config.broker.base_url, broker_timeout(config.broker));
  const std::initializer_list<std::string_view> after_login = {"push channel", "account list",
                                                               "account", "account type"};
  if (!check_reach(probe, checks)) {
    // The step that failed may be "host" or "TLS", so the name is looked up. A credentials failure
    // recorded earlier does not get in the way, as the later failure is found first.
    checks.skip({"login page", "login"}, checks.last_failed());
    checks.skip(after_login, "login");
    return;
  }
  if (!check_login_page(probe, checks)) {
    checks.skip({"login"}, "login page");
    checks.skip(after_login, "login");
    return;
  }
  if (!credentials) {
    checks.skip({"login"}, "credentials");
    checks.skip(after_login, "login");
    return;
  }
  if (!check_login(probe, *credentials, file, checks)) {
    checks.skip(after_login, "login");
    return;
  }
  const auto state = check_push(probe, checks);
  if (!state) {
    checks.skip({"account", "account type"}, checks.last_failed());
    return;
  }
  std::vector<std::string> ids;
  for (const Account& a : state->accounts) ids.push_back(a.id);
  // Stays empty when the platform names no current account; check_account then fails unless an id
  // is configured.
  std::optional<AccountChoice> current;
  if (state->current_account) {
    current = AccountChoice{state->current_account->id, state->current_account->paper_money};
  }
  auto chosen = check_account(config, file, ids, current, "the platform's current account", checks);
  if (!chosen) {
    checks.skip({"account type"}, "account");
    return;
  }
  // Takes the paper mark from the account list. For a configured id this is the only source; for
  // the current account it replaces the mark that came with it, which is kept only if the list
  // lacks that id.
  for (const Account& a : state->accounts) {
    if (a.id == chosen->id) chosen->paper = a.paper_money;
  }
  check_account_type(config, file, *chosen, checks);
}

// --- IBKR ---------------------------------------------------------------------------------

void run_ibkr(const Config& config, const std::string& file, Checks& checks) {
  // The gateway is questioned in this one call, and the rest of the function only reads the
  // outcome, from the earliest stage to the latest. A field is looked at only after the stages
  // before it have passed, so the order of the tests matters.
  const auto gateway = ibkr::check_gateway(config, ibkr::connect_options(config.broker));
  const std::initializer_list<std::string_view> rest = {"API handshake", "client id", "account",
                                                        "account type"};
  if (!gateway.address_valid) {
    checks.fail(
        "gateway port",
        fmt::format("[broker] gateway_address \"{}\" is not of the form host:port",
                    gateway.address),
        fmt::format("set [broker] gateway_address in {}, for example \"127.0.0.1:4002\"", file));
    checks.skip(rest, "gateway port");
    return;
  }
  if (!gateway.accepted) {
    checks.fail(
        "gateway port",
        fmt::format("nothing accepts connections at {}: {}", gateway.address, gateway.failure),
        fmt::format("start TWS or IB Gateway and, in its API settings, enable \"ActiveX "
                    "and Socket Clients\" and note the socket port (usually 7497 TWS "
                    "paper, 7496 TWS live, 4002 Gateway paper, 4001 Gateway live); set "
                    "[broker] gateway_address in {} to match",
                    file));
    checks.skip(rest, "gateway port");
    return;
  }
  checks.ok("gateway port", fmt::format("{} accepts connections", gateway.address));
  // Zero stands for no completed handshake: the port took the connection, but no server version
  // came of it.
  if (gateway.server_version == 0) {
    checks.fail("API handshake",
                fmt::format("{} took the connection but the TWS API handshake failed: {}",
                            gateway.address, gateway.failure),
                "check that the port belongs to TWS or IB Gateway and that it lets this machine "
                "in: enable \"ActiveX and Socket Clients\", add 127.0.0.1 to the trusted IPs, "
                "and accept the connection prompt if TWS shows one");
    checks.skip({"client id", "account", "account type"}, "API handshake");
    return;
  }
  checks.ok("API handshake", fmt::format("server version {}", gateway.server_version));
  if (!gateway.api_started) {
    // Error 326 is the one case with a definite remedy, another client id. Any other reason is
    // shown in the gateway's own words with general advice.
    if (gateway.tws_error == 326) {
      checks.fail("client id",
                  fmt::format("client id {} is already in use by another API client of this "
                              "TWS/Gateway",
                              gateway.client_id),
                  fmt::format("set [broker] client_id in {} to a number no other program uses "
                              "(it is {} now), or close the other client",
                              file, gateway.client_id));
    } else {
      checks.fail("client id",
                  fmt::format("TWS did not start the API for client id {}: {}", gateway.client_id,
                              gateway.failure),
                  "check TWS/Gateway's API settings and its log; a pending connection prompt "
                  "can hold the start up");
    }
    checks.skip({"account", "account type"}, "client id");
    return;
  }
  checks.ok("client id", fmt::format("client id {} accepted", gateway.client_id));
  // The two causes get separate messages: the list did not arrive, or it arrived empty. Leaving
  // here in both cases also matters for the front() below, which needs at least one account.
  if (!gateway.accounts_read || gateway.managed_accounts.empty()) {
    checks.fail("account",
                gateway.accounts_read
                    ? std::string("TWS names no managed account")
                    : fmt::format("the managed accounts did not come: {}", gateway.failure),
                "check that TWS/Gateway is logged in with a trading user");
    checks.skip({"account type"}, "account");
    return;
  }
  // This fallback is always present, so check_account can fail here only when a configured id is
  // not among the managed accounts.
  std::optional<AccountChoice> first =
      AccountChoice{gateway.managed_accounts.front(), std::nullopt};
  auto chosen = check_account(config, file, gateway.managed_accounts, first,
                              "the first managed account", checks);
  if (!chosen) {
    checks.skip({"account type"}, "account");
    return;
  }
  // TWS marks paper accounts by their code.
  chosen->paper = chosen->id.starts_with("DU");
  // `paper` is always settled by now, for a configured id as well as for the fallback: "DU1234567"
  // counts as paper, while "U1234567" does not and passes only with allow_live = true.
  check_account_type(config, file, *chosen, checks);
}

// --- output ---------------------------------------------------------------------------------

void print_text(const Checks& checks, std::ostream& out) {
  // The state words are all four characters wide, so the check names start in the same column.
  for (const Check& c : checks.list()) {
    const char* state = c.state == Check::State::Ok     ? "ok  "
                        : c.state == Check::State::Fail ? "FAIL"
                                                        : "skip";
    std::string_view message = c.message;
    // The fix is joined on with its own full stop, so one at the end of the message is dropped:
    // "timed out." becomes "timed out. Fix: ..." and not "timed out.. Fix: ...". Only the view is
    // shortened; the stored message, which the JSON output uses, keeps its ending.
    if (c.fix && message.ends_with('.')) message.remove_suffix(1);
    out << fmt::format("{} {}: {}", state, c.name, message);
    if (c.fix) out << fmt::format(". Fix: {}", *c.fix);
    out << '\n';
  }
  out.flush();
}

// A reader of the JSON needs both flags: a failed check has ok and skipped false, a skipped one
// has ok false and skipped true. `fix` is present in every entry, null when there is no advice.
json::Doc document(const Checks& checks) {
  json::Doc doc = json::document("doctor");
  doc["ok"] = checks.all_ok();
  json::Doc list = json::Doc::array();
  for (const Check& c : checks.list()) {
    json::Doc entry = json::Doc::object();
    entry["name"] = c.name;
    entry["ok"] = c.state == Check::State::Ok;
    entry["skipped"] = c.state == Check::State::Skipped;
    entry["message"] = c.message;
    entry["fix"] = c.fix ? json::Doc(*c.fix) : json::Doc(nullptr);
    list.push_back(std::move(entry));
  }
  doc["checks"] = std::move(list);
  return doc;
}

// Collects the results of all steps first and prints them at the end, as text or as one JSON
// document.
class DoctorCommand : public Command {
 public:
  CLI::App* add_to(CLI::App& app) override {
    return app.add_subcommand("doctor",
                              "Check the setup step by step and say what is wrong and how to "
                              "fix it");
  }
  // The steps make their own connections, so that a failed one becomes an entry in the list
  // instead of ending the run in the driver. ctx.session is null here and must not be used.
  ConnectMode connect_mode() const override { return ConnectMode::None; }
  // With this the driver does not load the file, so ctx.config holds only defaults; the steps work
  // on the Config that check_config returns.
  bool loads_config() const override { return true; }

  int run(RunContext& ctx) override {
    Checks checks;
    std::filesystem::path path;
    // If the configuration cannot be read, the list holds just that one failed check, because the
    // checks that would follow depend on the broker named in it.
    if (const auto config = check_config(ctx, checks, path)) {
      if (config->broker.broker_type == BrokerType::Ibkr) {
        run_ibkr(*config, path.string(), checks);
      } else {
        run_dxtrade(*config, path.string(), checks);
      }
    }
    if (ctx.global.json) {
      json::print(ctx.out, document(checks));
    } else {
      print_text(checks, ctx.out);
    }
    // A skipped check also gives the failure status, so a script sees success only when each
    // listed check passed.
    return checks.all_ok() ? kExitOk : kExitFailure;
  }
};

}  // namespace

std::unique_ptr<Command> make_doctor_command() { return std::make_unique<DoctorCommand>(); }

}  // namespace velk::cli
