// Runs the operation sequence of the interop check with our client against a running
// simulator: `tws_peer <port> <account>`. Prints one line per operation with what it read, and
// exits non-zero on the first failure.
#include <velk/tws/client.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace velk::tws;

namespace {

// Runs account, order and market data operations one after another over a single client
// connection, stopping at the first one that fails. Calls that give a complete answer are checked
// once and their size printed, while subscriptions go through drain, whose callback picks out what
// to count and decides when enough has been read. The printed lines follow the order of the calls,
// so moving a step changes the output as well as the requests. Setup and request errors go through
// fail, which writes to stderr and supplies exit status 1.
int fail(const char* what, const Error& e) {
  std::fprintf(stderr, "tws_peer: %s: %s\n", what, e.message.c_str());
  return 1;
}

// Returns 0 once on_item returns true or the stream ends, and 1 on another read status or after
// 10000 items without either. The ten-second wait applies to each read, not to the whole loop.
template <class T, class Fn>
int drain(Subscription<T>& sub, Fn on_item, const char* what) {
  for (int k = 0; k < 10000; ++k) {
    auto r = sub.next_for(std::chrono::seconds(10));
    if (r.status == ReadStatus::kItem) {
      if (on_item(*r.item)) return 0;
      continue;
    }
    if (r.status == ReadStatus::kEnd) return 0;
    std::fprintf(stderr, "tws_peer: %s ended: %s\n", what, r.error.message.c_str());
    return 1;
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Two arguments plus the program name make 3; a wrong count exits with 2, apart from the 1 used
  // for failed operations.
  if (argc != 3) return 2;
  int port = std::atoi(argv[1]);
  std::string account = argv[2];
  auto client = Client::connect("127.0.0.1", port, 7);
  if (!client) return fail("connect", client.error());
  // The first dereference unwraps the result and the second the pointer it holds, so c is valid
  // only while client lives.
  Client& c = **client;
  std::printf("connect server_version=%d\n", c.server_version());

  auto accounts = c.managed_accounts();
  if (!accounts) return fail("managed accounts", accounts.error());
  std::printf("managed_accounts %zu\n", accounts->size());

  auto positions = c.positions();
  if (!positions) return fail("positions", positions.error());
  int rows = 0;
  // The comma expression counts a row and yields false to keep reading; the end marker
  // short-circuits it and is not counted. Two positions and the marker give rows = 2.
  if (drain(*positions, [&](PositionItem& i) { return std::holds_alternative<PositionEnd>(i) || (++rows, false); }, "positions")) return 1;
  positions->cancel();
  std::printf("positions %d\n", rows);

  auto open = c.all_open_orders();
  if (!open) return fail("open orders", open.error());
  int orders = 0;
  // The callback never asks to stop, so success depends on the stream ending by itself. Only
  // OpenOrder items add 1; other updates add 0.
  if (drain(*open, [&](OrderUpdate& u) { orders += std::holds_alternative<OpenOrder>(u); return false; }, "open orders")) return 1;
  std::printf("open_orders %d\n", orders);

  auto summary = c.account_summary("All", "AccountType,NetLiquidation,AvailableFunds,$LEDGER:ALL");
  if (!summary) return fail("account summary", summary.error());
  int srows = 0;
  if (drain(*summary, [&](AccountSummaryItem& i) { return std::holds_alternative<AccountSummaryEnd>(i) || (++srows, false); }, "account summary")) return 1;
  summary->cancel();
  std::printf("account_summary %d\n", srows);

  auto pnl = c.pnl(account);
  if (!pnl) return fail("pnl", pnl.error());
  auto first = pnl->next_for(std::chrono::seconds(10));
  if (first.status != ReadStatus::kItem) return 1;
  pnl->cancel();
  std::printf("pnl %.2f\n", first.item->daily_pnl.value_or(0));

  Order mkt;
  mkt.action = "BUY";
  mkt.total_quantity = 10;
  mkt.order_type = "MKT";
  mkt.tif = "DAY";
  mkt.account = account;
  std::int32_t mkt_id = c.next_order_id();
  if (auto r = c.place_order(mkt_id, stock_contract("AAPL"), mkt); !r) return fail("place", r.error());
  // The copy keeps the account; the fields that differ are overwritten below.
  Order lmt = mkt;
  lmt.action = "SELL";
  lmt.total_quantity = 5;
  lmt.order_type = "LMT";
  lmt.lmt_price = 190.25;
  lmt.tif = "GTC";
  std::int32_t lmt_id = c.next_order_id();
  if (auto r = c.place_order(lmt_id, stock_contract("AAPL"), lmt); !r) return fail("place", r.error());
  std::printf("place_order %d %d\n", mkt_id, lmt_id);

  auto cancel = c.cancel_order(lmt_id);
  if (!cancel) return fail("cancel", cancel.error());
  bool cancelled = false;
  // Updates that are not an OrderStatus leave cancelled false and reading goes on. If the stream
  // ends first, drain still succeeds and the line reads "no status".
  if (drain(*cancel, [&](OrderUpdate& u) {
        auto* s = std::get_if<OrderStatus>(&u);
        cancelled = s && s->status == "Cancelled";
        return cancelled;
      }, "cancel")) return 1;
  std::printf("cancel_order %s\n", cancelled ? "Cancelled" : "no status");

  auto symbols = c.matching_symbols("AP");
  if (!symbols) return fail("matching symbols", symbols.error());
  std::printf("matching_symbols %zu\n", symbols->size());

  auto details = c.contract_details(stock_contract("AAPL"));
  if (!details) return fail("contract details", details.error());
  std::printf("contract_details %zu\n", details->size());

  auto ticks = c.market_data(stock_contract("AAPL"));
  if (!ticks) return fail("market data", ticks.error());
  double bid = 0;
  // Zero stands for no bid yet, so other ticks, or a bid priced 0, keep the loop reading.
  if (drain(*ticks, [&](MarketDataItem& i) {
        auto* p = std::get_if<TickPrice>(&i);
        if (p && p->tick_type == tick::kBid) bid = p->price;
        return bid != 0;
      }, "market data")) return 1;
  ticks->cancel();
  if (auto r = c.request_market_data_type(kMarketDataDelayed); !r) {
    return fail("market data type", r.error());
  }
  std::printf("market_data bid %.2f\n", bid);
  // The same closing request as the other client's.
  if (auto again = c.managed_accounts(); !again) return fail("managed accounts", again.error());
  return 0;
}
