// AppState::apply: the one place that gives a broker event its meaning. Push feeds arrive in
// no guaranteed order, so data for an account that is not current yet is buffered, metrics
// are cached for every account, and quotes are merged field by field.
#include <velk/state.hpp>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include <velk/debug.hpp>

namespace velk {

namespace {

template <class... Args>
void debug_line(fmt::format_string<Args...> format, Args&&... args) {
  debug::write_line(fmt::format(format, std::forward<Args>(args)...));
}

std::string render_fields(const std::optional<std::map<std::string, std::string>>& fields) {
  if (!fields) return "None";
  std::string out = "Some({";
  const char* separator = "";
  for (const auto& [key, value] : *fields) {
    out += separator;
    out += debug::render_quoted(key);
    out += ": ";
    out += debug::render_quoted(value);
    separator = ", ";
  }
  out += "})";
  return out;
}

std::string render_texts(const std::vector<std::string>& texts) {
  std::string out = "[";
  const char* separator = "";
  for (const std::string& text : texts) {
    out += separator;
    out += debug::render_quoted(text);
    separator = ", ";
  }
  out += "]";
  return out;
}

// Rule S: a position that arrives without a symbol borrows it from the known instrument
// whose id matches its position key.
void fill_missing_symbols(std::vector<Position>& positions,
                          const std::vector<Instrument>& instruments) {
  for (Position& p : positions) {
    if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
    const std::string& wanted = *p.positionKey->instrumentId;
    auto it = std::find_if(instruments.begin(), instruments.end(),
                           [&](const Instrument& i) { return i.id == wanted; });
    if (it != instruments.end()) p.symbol = it->symbol;
  }
}

std::optional<AccountMetrics> cached_metrics(const AppState& s, const std::string& id) {
  auto it = s.metrics_cache.find(id);
  if (it == s.metrics_cache.end()) return std::nullopt;
  return it->second;
}

// Applies one event. The event is owned here, so payloads are moved into the state.
struct Folder {
  AppState& s;
  bool debug;

  void operator()(event::Accounts&& e) {
    const std::optional<std::string> old_id = s.current_account_id();
    std::optional<std::string> new_id;
    if (e.current) new_id = e.current->id;
    if (debug) {
      debug_line("[state] ACCOUNTS: old_current={} new_current={} available={}",
                 debug::render_opt(old_id), debug::render_opt(new_id), e.accounts.size());
    }
    if (old_id != new_id) {
      s.metrics = new_id ? cached_metrics(s, *new_id) : std::nullopt;
      s.positions.clear();
      s.orders.clear();
      if (debug) debug_line("[state] Account changed — metrics_cached={}", s.metrics.has_value());
    }
    s.current_account = std::move(e.current);
    s.accounts = std::move(e.accounts);

    if (s.current_account) {
      const std::string& id = s.current_account->id;
      if (auto node = s.pending_positions.extract(id)) {
        std::vector<Position>& buffered = node.mapped();
        fill_missing_symbols(buffered, s.instruments);
        if (debug) {
          debug_line("[state] Applying {} buffered positions for account {}", buffered.size(), id);
        }
        s.positions = std::move(buffered);
      }
      if (auto node = s.pending_orders.extract(id)) {
        std::vector<Order>& buffered = node.mapped();
        if (debug) {
          debug_line("[state] Applying {} buffered orders for account {}", buffered.size(), id);
        }
        s.orders = std::move(buffered);
      }
    }
    // Buffers for accounts that did not become current are stale now.
    s.pending_positions.clear();
    s.pending_orders.clear();
  }

  void operator()(event::AccountSwitched&& e) {
    const std::optional<std::string> old_id = s.current_account_id();
    if (debug) {
      debug_line("[state] ACCOUNT_SWITCHED: old={} new={}", debug::render_opt(old_id),
                 e.account_id);
    }
    auto it = std::find_if(s.accounts.begin(), s.accounts.end(),
                           [&](const Account& a) { return a.id == e.account_id; });
    if (it == s.accounts.end()) {
      if (debug) {
        debug_line("[state] ACCOUNT_SWITCHED: account {} not found in accounts list",
                   e.account_id);
      }
      return;
    }
    const bool same = old_id == e.account_id;
    s.current_account = *it;
    s.metrics = cached_metrics(s, e.account_id);
    if (!same) {
      s.positions.clear();
      s.orders.clear();
    }
    if (debug) {
      debug_line("[state] Switched to account {}, same={}, metrics_cached={}", e.account_id, same,
                 s.metrics.has_value());
    }
  }

  void operator()(event::AccountMetrics&& e) {
    const bool matches = s.is_current_account(e.account_id);
    if (debug) {
      debug_line("[state] ACCOUNT_METRICS accountId={} current={} matches={}",
                 debug::render_quoted(e.account_id), debug::render_opt(s.current_account_id()),
                 matches);
    }
    if (!e.account_id.empty()) s.metrics_cache.insert_or_assign(std::move(e.account_id), e.metrics);
    if (matches) {
      if (debug) {
        debug_line("[state] Metrics values: equity={} bp={} openPl={} dayRpl={}",
                   debug::render_opt(e.metrics.equity),
                   debug::render_opt(e.metrics.stockBuyingPower),
                   debug::render_opt(e.metrics.openPl), debug::render_opt(e.metrics.dayClosedPl));
      }
      s.metrics = std::move(e.metrics);
    }
  }

  void operator()(event::Orders&& e) {
    if (!s.current_account && !e.account_id.empty()) {
      s.pending_orders.insert_or_assign(std::move(e.account_id), std::move(e.orders));
    } else if (s.is_current_account(e.account_id)) {
      s.orders = std::move(e.orders);
    }
  }

  void operator()(event::Positions&& e) {
    if (!s.current_account && !e.account_id.empty()) {
      // Symbols are filled when the buffer is applied, against the instruments known then.
      s.pending_positions.insert_or_assign(std::move(e.account_id), std::move(e.positions));
    } else if (s.is_current_account(e.account_id)) {
      fill_missing_symbols(e.positions, s.instruments);
      s.positions = std::move(e.positions);
    }
  }

  void operator()(event::Instruments&& e) {
    for (Instrument& instrument : e.instruments) {
      if (debug) {
        debug_line("[state] INSTRUMENT sym={} additionalFields={}",
                   debug::render_opt(instrument.symbol), render_fields(instrument.additionalFields));
      }
      auto it = std::find_if(s.instruments.begin(), s.instruments.end(),
                             [&](const Instrument& known) { return known.symbol == instrument.symbol; });
      if (it != s.instruments.end()) {
        *it = std::move(instrument);
      } else {
        s.instruments.push_back(std::move(instrument));
      }
    }
  }

  void operator()(event::PriceUpdate&& e) {
    PriceQuote& update = e.quote;
    if (debug) {
      debug_line("[state] PRICE_UPDATE symbol={} bid={} ask={} last={}", update.symbol,
                 debug::render_opt(update.bid), debug::render_opt(update.ask),
                 debug::render_opt(update.mark_price));
    }
    auto [it, inserted] = s.quotes.try_emplace(update.symbol);
    PriceQuote& stored = it->second;
    if (inserted) stored.symbol = std::move(update.symbol);
    // A partial update never erases a known price.
    if (update.bid) stored.bid = update.bid;
    if (update.ask) stored.ask = update.ask;
    if (update.mark_price) stored.mark_price = update.mark_price;
    if (update.date) stored.date = update.date;
  }

  void operator()(event::ShortLocateDestinations&& e) {
    if (debug) debug_line("[state] SHORT_LOCATE_DESTINATIONS: {}", render_texts(e.destinations));
    s.short_locate_destinations = std::move(e.destinations);
  }

  void operator()(event::ShortLocateUpdate&& e) {
    ShortLocateRequest& request = e.request;
    if (debug) {
      debug_line("[state] SHORT_LOCATE_UPDATE: id={} symbol={} status={}", request.id,
                 request.symbol, to_string(request.status));
    }
    auto it = std::find_if(s.short_locate_requests.begin(), s.short_locate_requests.end(),
                           [&](const ShortLocateRequest& known) { return known.id == request.id; });
    if (it != s.short_locate_requests.end()) {
      *it = std::move(request);
    } else {
      s.short_locate_requests.push_back(std::move(request));
    }
  }

  void operator()(event::Tick&&) {}
};

}  // namespace

AppState::AppState() : connection_status("Disconnected") {}

void AppState::apply(BrokerEvent event) {
  std::visit(Folder{*this, debug_enabled()}, std::move(event));
}

std::optional<std::string> AppState::current_account_id() const {
  if (!current_account) return std::nullopt;
  return current_account->id;
}

bool AppState::is_current_account(std::string_view account_id) const {
  return account_id.empty() || !current_account || current_account->id == account_id;
}

bool AppState::debug_enabled() {
  if (auto forced = debug::override_value()) return *forced;
  // Function-local static: initialised once, safely, by whichever thread gets here first.
  static const bool from_env = debug::read_env_flag();
  return from_env;
}

}  // namespace velk
