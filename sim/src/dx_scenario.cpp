// Scenario loading. Unknown keys in the scenario's own tables are errors, so a typo in a test
// scenario fails loudly instead of silently playing the default; the platform bodies inside
// (metrics, positions, orders, instruments) are converted to JSON without any check.
#include <velk/sim/dx_scenario.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace velk::sim {
namespace {

using nlohmann::json;

// Recurses through tables and arrays and turns each scalar into the JSON type of the same kind, so
// an id written as 7 stays a number and "7" stays a string. DxAccount::to_wire relies on this to
// send ids in the form the scenario gave them.
json to_json(const toml::node& node) {
  if (const auto* t = node.as_table()) {
    json out = json::object();
    for (const auto& [key, value] : *t) out[std::string(key.str())] = to_json(value);
    return out;
  }
  if (const auto* a = node.as_array()) {
    json out = json::array();
    for (const auto& value : *a) out.push_back(to_json(value));
    return out;
  }
  if (const auto* s = node.as_string()) return s->get();
  if (const auto* i = node.as_integer()) return i->get();
  if (const auto* f = node.as_floating_point()) return f->get();
  if (const auto* b = node.as_boolean()) return b->get();
  // Dates and times have no JSON form; their TOML text stands in.
  std::ostringstream text;
  if (const auto* d = node.as_date()) text << d->get();
  if (const auto* tm = node.as_time()) text << tm->get();
  if (const auto* dt = node.as_date_time()) text << dt->get();
  return text.str();
}

// Reads typed keys out of one scenario table and remembers the first problem.
class Reader {
 public:
  // Holds the table by reference and the error by pointer, so both must outlive the reader.
  // parse_dx_scenario passes one string to every reader, which makes the first problem anywhere
  // win.
  Reader(const toml::table& table, std::string where, std::string* error)
      : table_(table), where_(std::move(where)), error_(error) {}

  // Goes through the table's own keys, not the allowed ones, so a key that is absent is no error
  // here; required keys are checked by the callers.
  void allow(std::initializer_list<std::string_view> keys) {
    for (const auto& [key, value] : table_) {
      bool known = false;
      for (auto k : keys) known = known || key.str() == k;
      if (!known) fail(fmt::format("unknown key '{}'", key.str()));
    }
  }

  // A missing key leaves `out` as it was, so the value it held before the call is the default.
  template <class T>
  void get(std::string_view key, T& out) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return;
    // toml++ converts where nothing is lost, so `bid = 100` fills a double. An integer too large
    // for T gives no value and is reported as a wrong type.
    if (auto v = node->value<T>()) {
      out = *v;
    } else {
      fail(fmt::format("key '{}' has the wrong type", key));
    }
  }

  // Chosen for optional members, where a missing key has to stay distinguishable from one set to a
  // default-like value: absent leaves nullopt, `paper = false` gives an engaged false.
  template <class T>
  void get(std::string_view key, std::optional<T>& out) {
    if (table_.get(key) == nullptr) return;
    T value{};
    get(key, value);
    // Also reached after a wrong type, with a value-initialised T; the recorded error then keeps
    // the scenario from being returned.
    out = value;
  }

  // A present key replaces the default list as a whole, so an empty array means "none" while a
  // missing key keeps the default. The list may be half filled when an item fails, but the error
  // ends the load.
  void get_strings(std::string_view key, std::vector<std::string>& out) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return;
    const auto* array = node->as_array();
    if (array == nullptr) return fail(fmt::format("key '{}' must be an array of strings", key));
    out.clear();
    for (const auto& item : *array) {
      const auto* s = item.as_string();
      if (s == nullptr) return fail(fmt::format("key '{}' must be an array of strings", key));
      out.push_back(s->get());
    }
  }

  // Returns null for a missing key and for a wrong type alike, so callers need one null check;
  // only the wrong type is recorded as an error.
  const toml::table* table(std::string_view key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) return nullptr;
    if (!node->is_table()) fail(fmt::format("key '{}' must be a table", key));
    return node->as_table();
  }

  // An array of tables; a missing key gives an empty list.
  std::vector<const toml::table*> tables(std::string_view key) {
    std::vector<const toml::table*> out;
    const toml::node* node = table_.get(key);
    if (node == nullptr) return out;
    const auto* array = node->as_array();
    if (array == nullptr) {
      fail(fmt::format("key '{}' must be an array of tables", key));
      return out;
    }
    for (const auto& item : *array) {
      if (!item.is_table()) {
        fail(fmt::format("key '{}' must be an array of tables", key));
        // One element of the wrong kind discards the whole list, so callers never receive a null
        // pointer or a partial list.
        return {};
      }
      out.push_back(item.as_table());
    }
    return out;
  }

  // Raw access for values that may have any type, such as an account id, and for asking whether a
  // key is present before its default is replaced.
  const toml::node* node(std::string_view key) const { return table_.get(key); }
  const std::string& where() const { return where_; }

  // Keeps only the first message and does not stop the reading. Callers carry on with whatever
  // values they have, and parse_dx_scenario checks the shared string at the end. The prefix
  // locates the table, as in "routes[2]: missing key 'path'".
  void fail(std::string message) {
    if (error_->empty()) *error_ = fmt::format("{}: {}", where_, message);
  }

 private:
  const toml::table& table_;
  std::string where_;
  std::string* error_;
};

// Fills one account. The platform bodies go through to_json untouched, while the typed keys go
// through the reader and its checks.
void read_account(const toml::table& t, std::string where, std::string* error, DxAccount& a) {
  Reader r(t, std::move(where), error);
  r.allow({"id", "code", "paper", "cash_type", "currency", "trade_asset_types", "metrics",
           "positions", "orders", "history"});
  if (const auto* id = r.node("id")) {
    a.id = to_json(*id);
  } else {
    r.fail("missing key 'id'");
  }
  r.get("code", a.code);
  r.get("paper", a.paper);
  r.get("cash_type", a.cash_type);
  r.get("currency", a.currency);
  // The optional is engaged before the list is read, so `trade_asset_types = []` is later sent as
  // an empty array, whereas a missing key leaves the field out of to_wire's result.
  if (r.node("trade_asset_types") != nullptr) {
    a.trade_asset_types.emplace();
    r.get_strings("trade_asset_types", *a.trade_asset_types);
  }
  // Missing metrics become JSON null, unlike the three lists below, which become empty arrays that
  // can be iterated without a check.
  a.metrics = r.node("metrics") != nullptr ? to_json(*r.node("metrics")) : json();
  a.positions = r.node("positions") != nullptr ? to_json(*r.node("positions")) : json::array();
  a.orders = r.node("orders") != nullptr ? to_json(*r.node("orders")) : json::array();
  a.history = r.node("history") != nullptr ? to_json(*r.node("history")) : json::array();
}

// Reads one route fault, then checks the values together after all keys are in.
void read_route(const toml::table& t, std::string where, std::string* error, DxRouteFault& f) {
  Reader r(t, std::move(where), error);
  r.allow({"method", "path", "status", "body", "content_type", "location", "delay_ms", "silent",
           "drop", "times", "after"});
  r.get("method", f.method);
  r.get("path", f.path);
  r.get("status", f.status);
  r.get("body", f.body);
  r.get("content_type", f.content_type);
  r.get("location", f.location);
  r.get("delay_ms", f.delay_ms);
  r.get("silent", f.silent);
  r.get("drop", f.drop);
  r.get("times", f.times);
  r.get("after", f.after);
  if (f.after < 0) r.fail("after must not be negative");
  // Catches both an absent path and an empty string, provided the default is empty.
  if (f.path.empty()) r.fail("missing key 'path'");
  // A status of 0 is let through beside 100-599; 99 and 600 are refused.
  if (f.status != 0 && (f.status < 100 || f.status > 599)) r.fail("status must be 100-599");
}

void read_push(const toml::table& t, std::string* error, DxPushOptions& p) {
  Reader r(t, "push", error);
  r.allow({"tracking_id", "delay_ms", "batch", "close_after", "close_abrupt", "silent", "times",
           "reject", "withhold", "inject", "close_after_seconds", "silent_after_seconds",
           "refuse_seconds", "expire_session"});
  r.get("tracking_id", p.tracking_id);
  r.get("batch", p.batch);
  // The key is looked up first so that its absence leaves `close_after` alone instead of setting
  // it to 0, which would be a different setting.
  if (r.node("close_after") != nullptr) {
    std::int64_t n = 0;
    r.get("close_after", n);
    // The count is read as a signed number so that a negative one can be seen; cast straight to
    // size_t, -1 would become the largest possible count.
    if (n < 0) r.fail("close_after must not be negative");
    p.close_after = static_cast<std::size_t>(n);
  }
  r.get("close_abrupt", p.close_abrupt);
  r.get("silent", p.silent);
  // Same pattern as `close_after`: presence first, then a signed read, then the cast.
  if (r.node("times") != nullptr) {
    std::int64_t n = 0;
    r.get("times", n);
    if (n < 0) r.fail("times must not be negative");
    p.times = static_cast<std::size_t>(n);
  }
  r.get("reject", p.reject);
  r.get("close_after_seconds", p.close_after_seconds);
  r.get("silent_after_seconds", p.silent_after_seconds);
  r.get("refuse_seconds", p.refuse_seconds);
  r.get("expire_session", p.expire_session);
  if (p.close_after_seconds < 0 || p.silent_after_seconds < 0 || p.refuse_seconds < 0) {
    r.fail("close_after_seconds, silent_after_seconds and refuse_seconds must not be negative");
  }
  r.get_strings("withhold", p.withhold);
  // The check runs on the finished list, so a misspelt type is an error instead of a filter that
  // matches nothing.
  for (const auto& type : p.withhold) {
    if (type != "ACCOUNTS" && type != "ACCOUNT_METRICS" && type != "POSITIONS" &&
        type != "ORDERS") {
      r.fail(fmt::format("withhold: '{}' is not ACCOUNTS, ACCOUNT_METRICS, POSITIONS or ORDERS",
                         type));
    }
  }
  // The keys of this table are stored as they stand; only the values are checked.
  if (const auto* delays = r.table("delay_ms")) {
    for (const auto& [key, value] : *delays) {
      auto ms = value.value<int>();
      if (!ms || *ms < 0) r.fail(fmt::format("delay_ms.{} must be a non-negative integer", key.str()));
      // After a failed conversion `ms` is empty, so value_or avoids dereferencing it; a negative
      // value is stored but has already been reported.
      p.delay_ms[std::string(key.str())] = ms.value_or(0);
    }
  }
  std::size_t i = 0;
  for (const auto* inject : r.tables("inject")) {
    // The index counts from zero in file order, so a fault in the second entry is reported under
    // push.inject[1].
    Reader ir(*inject, fmt::format("push.inject[{}]", i++), error);
    ir.allow({"after", "text", "size"});
    DxInjectedFrame frame;
    std::int64_t after = 0;
    std::int64_t size = 0;
    ir.get("after", after);
    ir.get("text", frame.text);
    ir.get("size", size);
    if (after < 0 || size < 0) ir.fail("after and size must not be negative");
    frame.after = static_cast<std::size_t>(after);
    frame.size = static_cast<std::size_t>(size);
    // An entry with neither would inject nothing. Both together are accepted.
    if (frame.text.empty() && frame.size == 0) ir.fail("needs 'text' or 'size'");
    p.inject.push_back(std::move(frame));
  }
}

// Reads in binary mode so the parser sees the bytes as stored. Only a file that cannot be opened
// gives nullopt; an empty one gives an empty string.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

// The common text form of an id: the string "7" and the number 7 both give 7 without quotes.
// Lookups compare this text, so a scenario may name a numeric id as a string.
std::string DxAccount::id_text() const { return id.is_string() ? id.get<std::string>() : id.dump(); }

// Only the id is unconditional. An optional that was not set leaves its key out entirely, rather
// than sending null.
nlohmann::json DxAccount::to_wire() const {
  json out = {{"id", id}};
  if (code) out["accountCode"] = *code;
  if (paper) out["paperMoney"] = *paper;
  if (cash_type) out["cashType"] = *cash_type;
  if (currency) out["currency"] = *currency;
  if (trade_asset_types) out["tradeAssetTypes"] = *trade_asset_types;
  return out;
}

// A linear search in which the first of two accounts with the same id text wins. The pointer leads
// into `accounts` and is valid only while that vector is unchanged.
const DxAccount* DxScenario::find_account(std::string_view id_text) const {
  for (const auto& a : accounts) {
    if (a.id_text() == id_text) return &a;
  }
  return nullptr;
}

// Parses the TOML, fills the scenario section by section through readers that share one error
// string, then checks what spans sections. The scenario is returned only if that string is still
// empty, so callers never get a half-checked one.
Result<DxScenario> parse_dx_scenario(std::string_view toml_text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(toml_text, source);
  } catch (const toml::parse_error& e) {
    // Syntax errors carry line and column; the later errors name the table and key instead.
    return Error::config(fmt::format("{} (line {}, column {} of '{}')", e.description(),
                                     e.source().begin.line, e.source().begin.column, source));
  }

  DxScenario s;
  std::string error;
  Reader r(root, std::string(source), &error);
  r.allow({"name", "csrf_token", "require_csrf", "gzip", "session_cookie", "current_account",
           "seed", "users", "cookies", "login", "accounts", "instruments", "quotes", "push",
           "routes", "trading"});
  r.get("name", s.name);
  r.get("csrf_token", s.csrf_token);
  r.get("require_csrf", s.require_csrf);
  r.get("gzip", s.gzip);
  r.get("session_cookie", s.session_cookie);
  r.get("current_account", s.current_account);
  std::int64_t seed = 1;
  r.get("seed", seed);
  // TOML integers are signed, so a negative seed wraps to a large unsigned one and remains a
  // usable, repeatable seed.
  s.seed = static_cast<std::uint64_t>(seed);
  if (s.session_cookie.empty()) r.fail("session_cookie must not be empty");

  std::size_t i = 0;
  for (const auto* t : r.tables("users")) {
    Reader ur(*t, fmt::format("users[{}]", i++), &error);
    ur.allow({"username", "password"});
    DxUser u;
    ur.get("username", u.username);
    ur.get("password", u.password);
    s.users.push_back(std::move(u));
  }
  if (const auto* t = r.table("cookies")) {
    Reader cr(*t, "cookies", &error);
    cr.allow({"page", "login", "switch"});
    cr.get_strings("page", s.page_cookies);
    cr.get_strings("login", s.login_cookies);
    cr.get_strings("switch", s.switch_cookies);
  }
  if (const auto* t = r.table("login")) {
    Reader lr(*t, "login", &error);
    lr.allow({"reject"});
    lr.get("reject", s.login_reject);
  }
  i = 0;
  for (const auto* t : r.tables("accounts")) {
    DxAccount a;
    read_account(*t, fmt::format("accounts[{}]", i++), &error, a);
    s.accounts.push_back(std::move(a));
  }
  if (const auto* n = r.node("instruments")) s.instruments = to_json(*n);
  if (const auto* t = r.table("quotes")) {
    Reader qr(*t, "quotes", &error);
    qr.allow({"interval_ms", "trades", "per_second", "symbols"});
    qr.get("interval_ms", s.quote_interval_ms);
    qr.get("trades", s.trades);
    qr.get("per_second", s.quotes_per_second);
    if (s.quote_interval_ms < 0 || s.quotes_per_second < 0) qr.fail("rates must not be negative");
    std::size_t k = 0;
    for (const auto* q : qr.tables("symbols")) {
      Reader sr(*q, fmt::format("quotes.symbols[{}]", k++), &error);
      sr.allow({"symbol", "bid", "ask"});
      DxQuoteSeed seed_quote;
      sr.get("symbol", seed_quote.symbol);
      sr.get("bid", seed_quote.bid);
      sr.get("ask", seed_quote.ask);
      s.quotes.push_back(std::move(seed_quote));
    }
  }
  if (const auto* t = r.table("push")) read_push(*t, &error, s.push);
  if (const auto* t = r.table("trading")) {
    Reader tr(*t, "trading", &error);
    tr.allow({"history_batch", "locate_destinations"});
    std::int64_t batch = 0;
    tr.get("history_batch", batch);
    if (batch < 0) tr.fail("history_batch must not be negative");
    // Clamped because the cast runs even after the failure above.
    s.history_batch = static_cast<std::size_t>(batch < 0 ? 0 : batch);
    if (tr.node("locate_destinations") != nullptr) {
      s.locate_destinations.clear();
      tr.get_strings("locate_destinations", s.locate_destinations);
    }
  }
  i = 0;
  for (const auto* t : r.tables("routes")) {
    DxRouteFault f;
    read_route(*t, fmt::format("routes[{}]", i++), &error, f);
    s.routes.push_back(std::move(f));
  }

  // Has to wait until the accounts are read. It is skipped after an earlier error so that the
  // first message is not overwritten.
  if (error.empty() && !s.current_account.empty() && s.find_account(s.current_account) == nullptr) {
    error = fmt::format("{}: current_account '{}' is not one of the accounts", source,
                        s.current_account);
  }
  if (!error.empty()) return Error::config(error);
  // Without a choice the first account listed is the current one; with no accounts at all it stays
  // empty.
  if (s.current_account.empty() && !s.accounts.empty()) {
    s.current_account = s.accounts.front().id_text();
  }
  return s;
}

// Tries the argument as a path, then as a name in `dir`, then in the environment's directory, and
// last the built-in demo. For "quiet" with dir "s" the order is quiet, s/quiet.toml, then
// quiet.toml under VELK_SIM_SCENARIOS.
Result<DxScenario> load_dx_scenario(std::string_view name_or_path, std::string_view dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> candidates;
  candidates.emplace_back(name_or_path);
  const std::string file_name = std::string(name_or_path) + ".toml";
  if (!dir.empty()) candidates.push_back(fs::path(dir) / file_name);
  // An empty variable counts as unset; otherwise the file name alone would be looked up in the
  // working directory.
  if (const char* env = std::getenv("VELK_SIM_SCENARIOS"); env != nullptr && *env != '\0') {
    candidates.push_back(fs::path(env) / file_name);
  }
  for (const auto& path : candidates) {
    // The error_code overload does not throw, so a path that cannot be examined is passed over
    // like one that does not exist.
    if (!fs::is_regular_file(path, ec)) continue;
    auto text = read_file(path);
    // The first file found decides. If it cannot be read or parsed, that error is returned and no
    // later candidate is tried.
    if (!text) return Error::config(fmt::format("cannot read scenario file '{}'", path.string()));
    return parse_dx_scenario(*text, path.string());
  }
  // Comes after the files, so a demo.toml in one of the directories replaces the built-in text.
  if (name_or_path == "demo") return parse_dx_scenario(dx_demo_scenario_text(), "demo");
  return Error::config(fmt::format("scenario '{}' not found", name_or_path));
}

}  // namespace velk::sim
