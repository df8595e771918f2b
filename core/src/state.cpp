// AppState::apply: the one place that gives a broker event its meaning. Push feeds arrive in
// no guaranteed order, so data for an account that is not current yet is buffered, metrics
// are cached for every account, and quotes are merged field by field.
#include <velk/state.hpp>

#include <algorithm>
#include <cstddef>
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

template <class Index, class List>
bool is_current(const Index& index, const List& list) {
  return index.current && index.data == list.data() && index.size == list.size();
}

template <class Index, class List>
void mark_current(Index& index, const List& list) {
  index.data = list.data();
  index.size = list.size();
  index.current = true;
}

// Indexes `list` afresh unless the index is current with it. `key_of` gives an entry's key,
// or nullptr to leave the entry out; of entries with one key the first wins.
template <class Index, class List, class KeyOf>
void sync(Index& index, const List& list, KeyOf key_of) {
  if (is_current(index, list)) return;
  index.at.clear();
  index.at.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (const auto* key = key_of(list[i])) index.at.try_emplace(*key, i);
  }
  mark_current(index, list);
}

// Position of the (first) entry with `key`, if any.
template <class Index, class List, class Key, class KeyOf>
std::optional<std::size_t> find(Index& index, const List& list, const Key& key, KeyOf key_of) {
  sync(index, list, key_of);
  auto it = index.at.find(key);
  if (it == index.at.end()) return std::nullopt;
  const auto* held = it->second < list.size() ? key_of(list[it->second]) : nullptr;
  if (held == nullptr || *held != key) {
    // The list was edited in place elsewhere.
    index.current = false;
    sync(index, list, key_of);
    it = index.at.find(key);
    if (it == index.at.end()) return std::nullopt;
  }
  return it->second;
}

const std::optional<std::string>* symbol_of(const Instrument& i) { return &i.symbol; }
const std::string* id_of(const Instrument& i) { return i.id ? &*i.id : nullptr; }
const std::string* id_of(const ShortLocateRequest& r) { return &r.id; }

std::optional<AccountMetrics> cached_metrics(const AppState& s, const std::string& id) {
  auto it = s.metrics_cache.find(id);
  if (it == s.metrics_cache.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// Applies one event. The event is owned here, so payloads are moved into the state.
struct AppState::Folder {
  AppState& s;
  bool debug;

  // Rule S: a position that arrives without a symbol borrows it from the first known
  // instrument whose id matches its position key.
  void fill_missing_symbols(std::vector<Position>& incoming) {
    for (Position& p : incoming) {
      if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
      const auto at = find(s.first_instrument_by_id_, s.instruments, *p.positionKey->instrumentId,
                           [](const Instrument& i) { return id_of(i); });
      if (at) p.symbol = s.instruments[*at].symbol;
    }
  }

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
        fill_missing_symbols(buffered);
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
      fill_missing_symbols(e.positions);
      s.positions = std::move(e.positions);
    }
  }

  void operator()(event::Instruments&& e) {
    if (debug) {
      for (const Instrument& instrument : e.instruments) {
        debug_line("[state] INSTRUMENT sym={} additionalFields={}",
                   debug::render_opt(instrument.symbol), render_fields(instrument.additionalFields));
      }
    }
    if (s.instruments.empty()) {
      take_instruments(std::move(e.instruments));
    } else {
      merge_instruments(e.instruments);
    }
  }

  // Usually the platform's whole list arriving in an empty state: the event's vector becomes
  // the list instead of every record moving, and a symbol given again replaces the entry at
  // its first place, as merging one by one would.
  void take_instruments(std::vector<Instrument>&& incoming) {
    std::vector<Instrument>& list = s.instruments;
    auto& by_symbol = s.instrument_by_symbol_;
    list = std::move(incoming);
    by_symbol.at.clear();
    by_symbol.at.reserve(list.size());
    std::size_t kept = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const auto [slot, added] = by_symbol.at.try_emplace(list[i].symbol, kept);
      if (!added) {
        list[slot->second] = std::move(list[i]);
        continue;
      }
      if (i != kept) list[kept] = std::move(list[i]);
      ++kept;
    }
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
    mark_current(by_symbol, list);
    s.first_instrument_by_id_.current = false;
  }

  // Each instrument replaces the entry with its symbol in place, or is appended.
  void merge_instruments(std::vector<Instrument>& incoming) {
    std::vector<Instrument>& list = s.instruments;
    auto& by_symbol = s.instrument_by_symbol_;
    auto& by_id = s.first_instrument_by_id_;
    // The id index follows appends; a replacement that changes an id leaves it to be rebuilt
    // when next needed, as another entry may now be the first with that id.
    bool ids_follow = is_current(by_id, list);
    // Room for the case where every instrument is new, still growing geometrically. Moving
    // the entries to a new buffer leaves the indexes true.
    if (const std::size_t most = list.size() + incoming.size(); most > list.capacity()) {
      const bool symbols_current = is_current(by_symbol, list);
      list.reserve(std::max(most, 2 * list.capacity()));
      if (symbols_current) mark_current(by_symbol, list);
      if (ids_follow) mark_current(by_id, list);
    }
    for (Instrument& instrument : incoming) {
      if (const auto at = find(by_symbol, list, instrument.symbol, symbol_of)) {
        Instrument& known = list[*at];
        if (known.id != instrument.id) ids_follow = false;
        known = std::move(instrument);
        continue;
      }
      by_symbol.at.emplace(instrument.symbol, list.size());
      if (ids_follow && instrument.id) by_id.at.try_emplace(*instrument.id, list.size());
      list.push_back(std::move(instrument));
      mark_current(by_symbol, list);
      if (ids_follow) mark_current(by_id, list);
    }
    if (!ids_follow) by_id.current = false;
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
    // Each update says which feed its prices came from.
    stored.delayed = update.delayed;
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
    std::vector<ShortLocateRequest>& list = s.short_locate_requests;
    const auto at = find(s.locate_by_id_, list, request.id,
                         [](const ShortLocateRequest& r) { return id_of(r); });
    if (at) {
      list[*at] = std::move(request);
      return;
    }
    s.locate_by_id_.at.emplace(request.id, list.size());
    list.push_back(std::move(request));
    mark_current(s.locate_by_id_, list);
  }

  void operator()(event::Tick&&) {}
};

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
