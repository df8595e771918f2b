// AppState::apply: buffering before an account is current, the metrics cache, account
// switches, quote merging, instrument and short-locate replacement, and the debug lines.
#include <velk/state.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <velk/debug.hpp>

namespace velk {
namespace {

// Feeds events to AppState::apply and then checks the state's public members and the debug lines
// it wrote. Small builders make records that carry only the fields a test needs. The StateTest
// fixture forces debug mode on and collects each line, and take_lines empties that collection, so
// a test calls it once before the step it wants to look at and again after it. While no account is
// current, orders and positions go into the pending buffers, so tests of the live lists send an
// Accounts event first.
Account account(std::string id) {
  Account a;
  a.id = std::move(id);
  return a;
}

Order order(std::string id) {
  Order o;
  o.orderId = std::move(id);
  return o;
}

// The key is set only when an instrument id is given, so a position can lack a key altogether,
// which is a different case from a key whose id matches no instrument.
Position position(std::string uid, std::optional<std::string> instrument_id = std::nullopt,
                  std::optional<std::string> symbol = std::nullopt) {
  Position p;
  p.uid = std::move(uid);
  if (instrument_id) p.positionKey = PositionKey{std::move(instrument_id), "code"};
  p.symbol = std::move(symbol);
  return p;
}

Instrument instrument(std::optional<std::string> id, std::optional<std::string> symbol) {
  Instrument i;
  i.id = std::move(id);
  i.symbol = std::move(symbol);
  return i;
}

AccountMetrics metrics_with_equity(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// The current account is built separately from the list, and without one the event's current stays
// empty, which makes apply() clear the current account.
event::Accounts accounts_event(std::vector<std::string> ids, std::optional<std::string> current) {
  event::Accounts e;
  for (auto& id : ids) e.accounts.push_back(account(std::move(id)));
  if (current) e.current = account(*current);
  return e;
}

// The ids stay optional, so an order without an id would show up as nullopt in a comparison and
// not as an empty string.
std::vector<std::optional<std::string>> order_ids(const std::vector<Order>& orders) {
  std::vector<std::optional<std::string>> ids;
  for (const Order& o : orders) ids.push_back(o.orderId);
  return ids;
}

// Debug mode on, lines captured, for the life of one test.
class StateTest : public ::testing::Test {
 protected:
  // The override outlives the fixture object unless it is cleared, so the destructor resets it and
  // the next test does not inherit forced debug output.
  StateTest() { debug::set_override(true); }
  ~StateTest() override { debug::set_override(std::nullopt); }

  // Returns the lines gathered so far and leaves an empty vector, so the next call gives only what
  // was written in between.
  std::vector<std::string> take_lines() { return std::exchange(lines_, {}); }

  AppState state;

 private:
  // Must be declared before capture_: members are destroyed in reverse order, so the capture goes
  // away while the vector its callback writes to still exists.
  std::vector<std::string> lines_;
  // The view is copied into a string at once, because the text behind it need not outlive the
  // callback.
  debug::CaptureLines capture_{[this](std::string_view l) { lines_.emplace_back(l); }};
};

TEST_F(StateTest, NewStateIsEmptyAndDisconnected) {
  EXPECT_EQ(state.connection_status, "Disconnected");
  EXPECT_FALSE(state.current_account_id());
  // With no current account every id counts as current. Orders for a named account are buffered in
  // this state all the same, so this answer alone does not decide where a list goes.
  EXPECT_TRUE(state.is_current_account("anything"));
}

TEST_F(StateTest, BufferedDataIsAppliedWhenItsAccountBecomesCurrent) {
  state.apply(event::Orders{"A", {order("a1"), order("a2")}});
  state.apply(event::Orders{"B", {order("b1")}});
  state.apply(event::Positions{"A", {position("p1", "42")}});
  state.apply(event::Positions{"B", {position("p2")}});
  EXPECT_TRUE(state.orders.empty());
  // Still buffered: no symbol is filled in yet, even once the instrument is known.
  state.apply(event::Instruments{{instrument("42", "AAPL")}});
  // The buffer is keyed by account id. ASSERT_EQ stops the test before the indexing below could
  // read past an empty list.
  ASSERT_EQ(state.pending_positions.at("A").size(), 1u);
  EXPECT_FALSE(state.pending_positions.at("A")[0].symbol);
  // Throws away the lines of the setup, so the comparison below sees only those of the Accounts
  // event.
  take_lines();

  // Making A current moves its buffers into the live lists. This is also when the symbol is looked
  // up: the position with instrument id 42 becomes AAPL.
  state.apply(accounts_event({"A", "B"}, "A"));

  EXPECT_EQ(order_ids(state.orders), (std::vector<std::optional<std::string>>{"a1", "a2"}));
  ASSERT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(state.positions[0].symbol, "AAPL");
  EXPECT_TRUE(state.pending_orders.empty());  // B's buffer is discarded
  EXPECT_TRUE(state.pending_positions.empty());
  // The order of the lines is part of the check: the account change is reported first, then the
  // buffered positions, then the buffered orders.
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              R"([state] ACCOUNTS: old_current=None new_current=Some("A") available=2)",
                              "[state] Account changed — metrics_cached=false",
                              "[state] Applying 1 buffered positions for account A",
                              "[state] Applying 2 buffered orders for account A",
                          }));

  // Buffers are only filled while nothing is current.
  state.apply(event::Orders{"B", {order("b2")}});
  // B is not current, so its new orders are dropped and not saved for a later switch.
  EXPECT_TRUE(state.pending_orders.empty());
}

TEST_F(StateTest, ListsGoToTheCurrentAccountOnly) {
  state.apply(accounts_event({"A", "B"}, "A"));
  struct Case {
    const char* name;
    std::string account_id;
    std::vector<std::optional<std::string>> expected;
  };
  const Case cases[] = {
      {"current account replaces the whole list", "A", {"x"}},
      {"empty id means current", "", {"x"}},
      {"other account is dropped", "B", {"keep"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both lists are seeded again in every round. A dropped event then shows as "keep", and one
    // case cannot pass on what an earlier one left behind.
    state.orders = {order("keep")};
    state.apply(event::Orders{c.account_id, {order("x")}});
    EXPECT_EQ(order_ids(state.orders), c.expected);

    state.positions = {position("keep")};
    state.apply(event::Positions{c.account_id, {position("x")}});
    ASSERT_EQ(state.positions.size(), 1u);
    // Orders and positions use the same ids in a case, so the one expected order id serves for the
    // position uid too.
    EXPECT_EQ(state.positions[0].uid, c.expected[0]);
  }
  EXPECT_TRUE(state.pending_orders.empty());
}

TEST_F(StateTest, CurrentPositionsBorrowSymbolsFromKnownInstruments) {
  // Id 1 is given twice under different symbols, so both entries stay in the list and the lookup
  // must take the first, AAA and not DUP.
  state.apply(event::Instruments{{instrument("1", "AAA"), instrument("2", std::nullopt),
                                  instrument("1", "DUP")}});
  state.apply(accounts_event({"A"}, "A"));
  // Only the first position gains a symbol. Id 9 is unknown, the third keeps its own OWN although
  // id 1 would give AAA, the fourth has no key, and instrument 2 is known but has no symbol to
  // lend.
  state.apply(event::Positions{"A",
                               {position("matched", "1"), position("no-match", "9"),
                                position("has-symbol", "1", "OWN"), position("no-key"),
                                position("instrument-without-symbol", "2")}});
  std::vector<std::optional<std::string>> symbols;
  for (const Position& p : state.positions) symbols.push_back(p.symbol);
  EXPECT_EQ(symbols, (std::vector<std::optional<std::string>>{"AAA", std::nullopt, "OWN",
                                                              std::nullopt, std::nullopt}));
}

TEST_F(StateTest, MetricsAreCachedPerAccountAndFollowTheSwitch) {
  state.apply(accounts_event({"A", "B"}, "A"));
  state.apply(event::AccountMetrics{metrics_with_equity(1.0), "A"});
  // Gives A a live order, so the switch to B has something to clear.
  state.apply(event::Orders{"A", {order("a1")}});
  take_lines();

  state.apply(event::AccountMetrics{metrics_with_equity(2.0), "B"});
  EXPECT_EQ(state.metrics, metrics_with_equity(1.0));  // B is only cached
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              R"([state] ACCOUNT_METRICS accountId="B" current=Some("A") matches=false)"}));

  // The switch takes B's metrics from the cache at once, without a new metrics event, and empties
  // the order list because it belonged to A.
  state.apply(event::AccountSwitched{"B"});
  EXPECT_EQ(state.current_account_id(), "B");
  EXPECT_EQ(state.metrics, metrics_with_equity(2.0));
  EXPECT_TRUE(state.orders.empty());
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              R"([state] ACCOUNT_SWITCHED: old=Some("A") new=B)",
                              "[state] Switched to account B, same=false, metrics_cached=true",
                          }));

  // An Accounts event that moves the current account back picks up A's cached metrics.
  state.apply(accounts_event({"A", "B"}, "A"));
  EXPECT_EQ(state.metrics, metrics_with_equity(1.0));
  // The first line reports the accounts event itself, so the one about the cache is at index 1.
  EXPECT_EQ(take_lines()[1], "[state] Account changed — metrics_cached=true");
}

TEST_F(StateTest, MetricsWithoutAccountIdApplyToTheCurrentAccountUncached) {
  state.apply(accounts_event({"A"}, "A"));
  AccountMetrics m = metrics_with_equity(5.5);
  // Picks a number large enough to pin the debug format: it must appear as 1e16, not as a long row
  // of digits. The field is logged as bp, and dayClosedPl as dayRpl.
  m.stockBuyingPower = 1e16;
  m.dayClosedPl = -0.05;
  take_lines();
  // An empty id means the current account, so the metrics are shown, but there is no id to store
  // them under and the cache stays empty.
  state.apply(event::AccountMetrics{m, ""});
  EXPECT_EQ(state.metrics, m);
  EXPECT_TRUE(state.metrics_cache.empty());
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                R"([state] ACCOUNT_METRICS accountId="" current=Some("A") matches=true)",
                "[state] Metrics values: equity=Some(5.5) bp=Some(1e16) openPl=None "
                "dayRpl=Some(-0.05)"}));
}

TEST_F(StateTest, SwitchToSameAccountKeepsListsAndUnknownAccountChangesNothing) {
  state.apply(accounts_event({"A", "B"}, "A"));
  state.apply(event::Orders{"A", {order("a1")}});
  state.apply(event::Positions{"A", {position("p1")}});
  take_lines();

  // Z is not in the accounts list, so the event is logged and otherwise ignored: A stays current
  // and keeps its order.
  state.apply(event::AccountSwitched{"Z"});
  EXPECT_EQ(state.current_account_id(), "A");
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(take_lines(), (std::vector<std::string>{
                              R"([state] ACCOUNT_SWITCHED: old=Some("A") new=Z)",
                              "[state] ACCOUNT_SWITCHED: account Z not found in accounts list",
                          }));

  // Switching to the account that is already current must not empty the lists. The line says
  // metrics_cached=false because no metrics ever arrived for A.
  state.apply(event::AccountSwitched{"A"});
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.positions.size(), 1u);
  EXPECT_EQ(take_lines().back(), "[state] Switched to account A, same=true, metrics_cached=false");
}

TEST_F(StateTest, AccountsEventWithSameCurrentKeepsListsButReplacesAccounts) {
  state.apply(accounts_event({"A"}, "A"));
  state.apply(event::Orders{"A", {order("a1")}});
  // The current id is unchanged, so the order survives, while the accounts list is replaced and
  // grows from one entry to two.
  state.apply(accounts_event({"A", "C"}, "A"));
  EXPECT_EQ(state.orders.size(), 1u);
  EXPECT_EQ(state.accounts.size(), 2u);

  // Losing the current account counts as a change, so the live orders go as well.
  state.apply(accounts_event({"A", "C"}, std::nullopt));
  EXPECT_FALSE(state.current_account);
  EXPECT_TRUE(state.orders.empty());
}

TEST_F(StateTest, PartialQuotesMergeIntoTheStoredOne) {
  PriceQuote first{"AAPL", 1.5, 1.75, std::nullopt, std::nullopt, false};
  // Carries only the fields the first quote lacks. A missing value means "no news" and must not
  // erase the stored bid 1.5 and ask 1.75.
  PriceQuote second{"AAPL", std::nullopt, std::nullopt, 100.0, 1'700'000'000'000, false};
  state.apply(event::PriceUpdate{first});
  state.apply(event::PriceUpdate{second});
  state.apply(event::PriceUpdate{PriceQuote{"MSFT", std::nullopt, 2.0, std::nullopt, 5, false}});

  EXPECT_EQ(state.quotes.at("AAPL"),
            (PriceQuote{"AAPL", 1.5, 1.75, 100.0, 1'700'000'000'000, false}));
  EXPECT_EQ(state.quotes.at("MSFT"),
            (PriceQuote{"MSFT", std::nullopt, 2.0, std::nullopt, 5, false}));
  // The lines show each update as it arrived, not the merged quote: the second one says bid=None
  // although 1.5 is still stored.
  EXPECT_EQ(take_lines(),
            (std::vector<std::string>{
                "[state] PRICE_UPDATE symbol=AAPL bid=Some(1.5) ask=Some(1.75) last=None",
                "[state] PRICE_UPDATE symbol=AAPL bid=None ask=None last=Some(100.0)",
                "[state] PRICE_UPDATE symbol=MSFT bid=None ask=Some(2.0) last=None"}));
}

TEST_F(StateTest, InstrumentsAreReplacedBySymbolInPlace) {
  Instrument with_fields = instrument("1", "AAPL");
  // The keys are given out of order and one value contains a quotation mark: the line must list
  // "a" before "b" and escape the mark.
  with_fields.additionalFields = std::map<std::string, std::string>{{"b", "2"}, {"a", "x\"y"}};
  // The last two have no symbol and therefore share one key, so 4 takes the place of 3. With 5
  // later replacing 1 at the front, the ids end as 5, 2, 4.
  state.apply(event::Instruments{{with_fields, instrument("2", "MSFT"),
                                  instrument("3", std::nullopt), instrument("4", std::nullopt)}});
  state.apply(event::Instruments{{instrument("5", "AAPL")}});

  std::vector<std::optional<std::string>> ids;
  for (const Instrument& i : state.instruments) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"5", "2", "4"}));
  const auto lines = take_lines();
  // There is one line for each instrument received, four and then one, including those that were
  // replaced later.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            R"([state] INSTRUMENT sym=Some("AAPL") additionalFields=Some({"a": "x\"y", "b": "2"}))");
  EXPECT_EQ(lines[2], "[state] INSTRUMENT sym=None additionalFields=None");
}

// Replacement keeps the place of the entry replaced, also for a symbol given twice in one
// event, and rule S takes the first instrument with an id as the list stands at that moment.
TEST_F(StateTest, ReplacementOrderAndFirstIdMatchAcrossEvents) {
  using Ids = std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>;
  // One Instruments event followed by a probe: each id becomes a position without a symbol, and
  // the symbol it then gets shows which instrument the lookup found.
  struct Step {
    std::vector<Instrument> event;
    // instrument id of a position without symbol -> the symbol it gets
    std::vector<std::pair<std::string, std::optional<std::string>>> symbols;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Ids instruments;  // (id, symbol) in list order at the end
  };
  const std::nullopt_t none = std::nullopt;
  // In the first case 3/A overwrites 1/A in the first slot, leaving 3/A, 2/B. Id 1 then finds
  // nothing and id 3 gives A. In the last case an empty id must not match an instrument that has
  // no id.
  const Case cases[] = {
      {"SymbolTwiceInOneEvent",
       {{{instrument("1", "A"), instrument("2", "B"), instrument("3", "A")},
         {{"1", none}, {"3", "A"}}}},
       {{"3", "A"}, {"2", "B"}}},
      {"SymbolTwiceInALaterEvent",
       {{{instrument("1", "A")}, {}},
        {{instrument("2", "B"), instrument("3", "C"), instrument("4", "B")}, {{"4", "B"}}}},
       {{"1", "A"}, {"4", "B"}, {"3", "C"}}},
      {"LaterEventReplacesInPlaceAndAppends",
       {{{instrument("1", "A"), instrument("2", "B")}, {{"2", "B"}}},
        {{instrument("3", "B"), instrument("4", "C"), instrument("5", "A")},
         {{"2", none}, {"3", "B"}, {"5", "A"}}}},
       {{"5", "A"}, {"3", "B"}, {"4", "C"}}},
      {"AbsentSymbolsAreOneKey",
       {{{instrument("1", none), instrument("2", "A")}, {}},
        {{instrument("3", none)}, {{"1", none}, {"3", none}}}},
       {{"3", none}, {"2", "A"}}},
      {"FirstOfTwoWithOneId",
       {{{instrument("7", "X"), instrument("7", "Y")}, {{"7", "X"}}}},
       {{"7", "X"}, {"7", "Y"}}},
      // Once X's entry carries another id, the first with id 7 is Y.
      {"ReplacementMovesTheFirstId",
       {{{instrument("7", "X"), instrument("7", "Y")}, {{"7", "X"}}},
        {{instrument("8", "X")}, {{"7", "Y"}, {"8", "X"}}},
        {{instrument("7", "X")}, {{"7", "X"}}}},
       {{"7", "X"}, {"7", "Y"}}},
      {"InstrumentWithoutId", {{{instrument(none, "A")}, {{"", none}}}}, {{none, "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from its own state, not the fixture's, so instruments of one case cannot
    // match in another.
    AppState s;
    s.apply(accounts_event({"A"}, "A"));
    for (const Step& step : c.steps) {
      s.apply(event::Instruments{step.event});
      std::vector<Position> positions;
      for (const auto& [id, symbol] : step.symbols) positions.push_back(position(id, id));
      // The positions are sent after the instruments, and sent anew in every step, so their
      // symbols come from the list as it stands now and not from an earlier step.
      s.apply(event::Positions{"A", positions});
      // The sizes must agree before the loop indexes both lists side by side.
      ASSERT_EQ(s.positions.size(), step.symbols.size());
      for (std::size_t i = 0; i < step.symbols.size(); ++i) {
        EXPECT_EQ(s.positions[i].symbol, step.symbols[i].second) << step.symbols[i].first;
      }
    }
    Ids got;
    // Ids and symbols are gathered in list order, so an entry that was appended instead of
    // replaced in place fails the comparison.
    for (const Instrument& i : s.instruments) got.emplace_back(i.id, i.symbol);
    EXPECT_EQ(got, c.instruments);
  }
}

// The lists are public: one assigned directly is still the one apply() replaces in.
TEST_F(StateTest, ListsAssignedDirectlyAreStillReplacedByKey) {
  state.apply(event::Instruments{{instrument("1", "A")}});
  // Changes the list without going through apply(). Any remembered slot for a symbol is now out of
  // date: A is gone and C sits at index 1.
  state.instruments = {instrument("2", "B"), instrument("3", "C")};
  // 4 must replace C at index 1, and 5 must be appended because A is no longer in the list. A slot
  // remembered for A would overwrite B instead.
  state.apply(event::Instruments{{instrument("4", "C"), instrument("5", "A")}});
  std::vector<std::optional<std::string>> ids;
  for (const Instrument& i : state.instruments) ids.push_back(i.id);
  EXPECT_EQ(ids, (std::vector<std::optional<std::string>>{"2", "4", "5"}));

  ShortLocateRequest r1{"r1", "AAPL", "LOC1", "t", std::nullopt, 100, ShortLocateStatus::Pending};
  state.apply(event::ShortLocateUpdate{r1});
  // After clearing the list directly, the same request must be added again as new, not written to
  // the slot it had before.
  state.short_locate_requests = {};
  state.apply(event::ShortLocateUpdate{r1});
  EXPECT_EQ(state.short_locate_requests, (std::vector<ShortLocateRequest>{r1}));
}

TEST_F(StateTest, ShortLocateDataIsReplacedById) {
  state.apply(event::ShortLocateDestinations{{"LOC1", "LOC \"2\""}});
  EXPECT_EQ(state.short_locate_destinations.size(), 2u);

  ShortLocateRequest r1{"r1", "AAPL", "LOC1", "t", std::nullopt, 100, ShortLocateStatus::Pending};
  ShortLocateRequest r2{"r2", "MSFT", "LOC1", "t", std::nullopt, 50, ShortLocateStatus::Pending};
  // Same id with a new status and a quote. It arrives after r2 but must take the first slot, where
  // r1 was, so the list ends as r1_quoted, r2.
  ShortLocateRequest r1_quoted = r1;
  r1_quoted.status = ShortLocateStatus::Quoted;
  r1_quoted.quote = ShortLocateQuote{"2024-01-01T00:00:00Z", 100, 0.01, 1.0};
  state.apply(event::ShortLocateUpdate{r1});
  state.apply(event::ShortLocateUpdate{r2});
  state.apply(event::ShortLocateUpdate{r1_quoted});

  EXPECT_EQ(state.short_locate_requests, (std::vector<ShortLocateRequest>{r1_quoted, r2}));
  const auto lines = take_lines();
  EXPECT_EQ(lines.front(), R"([state] SHORT_LOCATE_DESTINATIONS: ["LOC1", "LOC \"2\""])");
  EXPECT_EQ(lines.back(), "[state] SHORT_LOCATE_UPDATE: id=r1 symbol=AAPL status=Quoted");
}

TEST_F(StateTest, NoLinesWhenDebugIsOffAndTickChangesNothing) {
  // Turns off what the fixture turned on. The capture stays in place, so a line written in spite
  // of this would still be seen.
  debug::set_override(false);
  EXPECT_FALSE(AppState::debug_enabled());
  state.apply(accounts_event({"A"}, "A"));
  state.apply(
      event::PriceUpdate{PriceQuote{"AAPL", 1.0, std::nullopt, std::nullopt, std::nullopt, false}});
  // The tick must leave the stored quote and the current account as they are.
  state.apply(event::Tick{});
  EXPECT_TRUE(take_lines().empty());
  EXPECT_EQ(state.quotes.size(), 1u);
  EXPECT_EQ(state.current_account_id(), "A");
}

}  // namespace
}  // namespace velk
