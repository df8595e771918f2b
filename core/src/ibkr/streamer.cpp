// IbkrStreamer: four threads keep the state current after connect. The polling thread reads
// positions on a fixed tick and starts the other three, and joins them before it ends: the
// order stream (non-blocking polls of the order-update subscription), the P&L stream (waits
// of at most one tick on the P&L subscription, each update followed by a fresh account
// summary) and the quote thread.
//
// Every thread ends, and so lets go of its Sender, once the stop flag is set, the receiver is
// gone or the connection is closed or lost (this client never reconnects), so the consumer
// always sees the channel disconnect. Each thread lets go of the handle and its subscription
// before it writes its exit line, so a consumer that sees the disconnect has seen every line.
#include "ibkr/session.hpp"
#include "ibkr/types.hpp"

#include <velk/debug.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace velk::ibkr {

namespace {

using HandlePtr = std::shared_ptr<IbkrHandle>;
using FlagPtr = std::shared_ptr<std::atomic<bool>>;

// False once disconnect dropped the client or the connection to TWS is gone.
bool connected(const IbkrHandle& handle) {
  auto client = handle.client();
  return client && (*client)->is_connected();
}

void order_thread(tws::Subscription<tws::OrderUpdate> updates, HandlePtr handle, FlagPtr shutdown,
                  Sender<BrokerEvent>& events, std::chrono::milliseconds idle_pause) {
  try {
    stream_order_updates(updates, *handle, events, *shutdown, idle_pause);
  } catch (...) {
    // Out of memory while copying a record: end the stream rather than the process.
  }
}

void pnl_thread(tws::Subscription<tws::Pnl> updates, HandlePtr handle, FlagPtr shutdown,
                Sender<BrokerEvent>& events, std::chrono::milliseconds wait) {
  try {
    // The P&L subscription belongs to the account of connect, whatever switch_account does.
    const std::string account = handle->account_id();
    while (!shutdown->load() && !events.receiver_gone()) {
      // Bounded, so a quiet TWS cannot keep the thread past disconnect or the receiver.
      auto read = updates.next_for(wait);
      if (read.status == tws::ReadStatus::kTimeout) continue;
      if (read.status != tws::ReadStatus::kItem) break;  // the connection closed or was lost
      auto client = handle->client();
      if (!client) break;
      auto summary = fetch_account_summary(**client, account);
      if (!summary && !(*client)->is_connected()) break;
      // A summary TWS refused still leaves the P&L fields worth sending.
      std::optional<AccountMetrics> balances;
      if (summary) balances = std::move(*summary);
      if (!events.send(event::AccountMetrics{metrics_from_pnl(balances, *read.item), account})) {
        break;
      }
    }
  } catch (...) {
  }
}

// How soon the polling thread notices that nobody listens any more.
constexpr std::chrono::milliseconds kReceiverCheck{200};

// Sleeps one poll tick in short slices; false as soon as the thread should end instead (stop
// flag set or receiver gone), so a consumer that drops its receiver can join quickly. Cut
// short when a fill asks for the positions.
bool sleep_tick(std::chrono::milliseconds tick, const std::atomic<bool>& shutdown,
                const Sender<BrokerEvent>& events, const IbkrHandle& handle) {
  const auto until = std::chrono::steady_clock::now() + tick;
  for (;;) {
    if (shutdown.load() || events.receiver_gone()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until || handle.positions_due()) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kReceiverCheck));
  }
}

void polling_thread(HandlePtr handle, FlagPtr shutdown, Sender<BrokerEvent>& events,
                    StreamTimings timings) {
  try {
    int counter = 0;
    for (;;) {
      if (counter >= timings.ticks_per_poll || handle->take_positions_due()) {
        auto client = handle->client();
        if (!client) break;
        const std::string account = handle->account_id();
        auto positions = fetch_positions(**client, account);
        if (!positions) {
          debug::write_line(
              fmt::format("[ibkr] failed to fetch positions: {}", positions.error().message));
          // No event: an empty list would read as an account without positions.
          if (!(*client)->is_connected()) break;
        } else if (!events.send(event::Positions{account, std::move(*positions)})) {
          break;
        }
        counter = 0;
      } else {
        if (!connected(*handle) || !sleep_tick(timings.poll_tick, *shutdown, events, *handle)) {
          break;
        }
        ++counter;
      }
    }
  } catch (...) {
  }
}

// Items read from one request before moving on to the next, so one busy symbol cannot keep
// the others (and the sending of quotes) waiting.
constexpr int kQuoteReadsPerRound = 256;

}  // namespace

void stream_quotes(QuoteInbox& inbox, const IbkrHandle& handle, Sender<BrokerEvent>& events,
                   const std::atomic<bool>& shutdown, std::chrono::milliseconds idle_pause) {
  std::vector<QuoteRequest> active;
  // One entry per symbol with news since the last send: what is held stays bounded by the
  // number of symbols, however fast ticks arrive.
  std::vector<PriceQuote> pending;
  bool delayed_feed = false;
  auto pending_for = [&](const std::string& symbol) -> PriceQuote& {
    for (auto& q : pending) {
      if (q.symbol == symbol) return q;
    }
    pending.push_back(PriceQuote{symbol, {}, {}, {}, {}, false});
    return pending.back();
  };
  // Asks for the symbol again on the delayed feed; false when that cannot be sent.
  auto retry_delayed = [&](QuoteRequest& request, const tws::Error& refusal) {
    debug::write_line(fmt::format(
        "[ibkr] no live market data for {} (TWS error {}); falling back to delayed data",
        request.symbol, refusal.code));
    request.retried_delayed = true;
    auto client = handle.client();
    if (!client) return false;
    if (!delayed_feed) {
      if (!(*client)->request_market_data_type(tws::kMarketDataDelayed)) return false;
      delayed_feed = true;
    }
    auto again = (*client)->market_data(request.contract);
    if (!again) return false;
    request.stream = std::move(*again);
    return true;
  };

  while (!shutdown.load() && !events.receiver_gone()) {
    for (auto& r : inbox.take()) active.push_back(std::move(r));
    bool busy = false;
    for (auto it = active.begin(); it != active.end();) {
      bool ended = false;
      for (int k = 0; k < kQuoteReadsPerRound; ++k) {
        auto read = it->stream.try_next();
        if (read.status == tws::ReadStatus::kEmpty) break;
        busy = true;
        if (read.status == tws::ReadStatus::kItem) {
          if (const auto* n = std::get_if<tws::Notice>(&*read.item)) {
            if (tws::is_market_data_not_subscribed(n->code)) {
              debug::write_line(fmt::format("[ibkr] {}: delayed market data shown (TWS notice {})",
                                            it->symbol, n->code));
            }
            continue;
          }
          // Sent before the first tick of a request; delayed-frozen counts as delayed.
          if (const auto* feed = std::get_if<tws::MarketDataType>(&*read.item)) {
            it->delayed = feed->type == tws::kMarketDataDelayed ||
                          feed->type == tws::kMarketDataDelayedFrozen;
            continue;
          }
          PriceQuote scratch{it->symbol, {}, {}, {}, {}, false};
          if (apply_market_data(scratch, *read.item)) {
            PriceQuote& q = pending_for(it->symbol);
            if (scratch.bid) q.bid = scratch.bid;
            if (scratch.ask) q.ask = scratch.ask;
            if (scratch.mark_price) q.mark_price = scratch.mark_price;
            if (scratch.date) q.date = scratch.date;
            q.delayed = it->delayed || scratch.delayed;
          }
          continue;
        }
        if (read.status == tws::ReadStatus::kError &&
            tws::is_market_data_not_subscribed(read.error.code) && !it->retried_delayed &&
            retry_delayed(*it, read.error)) {
          break;
        }
        if (read.status == tws::ReadStatus::kError) {
          debug::write_line(
              fmt::format("[ibkr] market data for {} ended: {}", it->symbol, read.error.message));
        }
        ended = true;
        break;
      }
      if (ended) {
        inbox.forget(it->symbol);
        it = active.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& q : pending) {
      if (!events.send(event::PriceUpdate{std::move(q)})) {
        pending.clear();
        break;
      }
    }
    pending.clear();
    if (!connected(handle)) break;
    if (!busy) std::this_thread::sleep_for(idle_pause);
  }
  // Dropping the requests cancels those TWS still serves.
  { [[maybe_unused]] auto waiting = inbox.close(); }
  active.clear();
}

void stream_order_updates(tws::Subscription<tws::OrderUpdate>& updates, const IbkrHandle& handle,
                          Sender<BrokerEvent>& events, const std::atomic<bool>& shutdown,
                          std::chrono::milliseconds idle_pause) {
  OrderStreamTables tables;
  while (!shutdown.load() && !events.receiver_gone()) {
    auto read = updates.try_next();
    if (read.status == tws::ReadStatus::kEmpty) {
      std::this_thread::sleep_for(idle_pause);
      continue;
    }
    // The order-update stream only ends with the connection, for good.
    if (read.status != tws::ReadStatus::kItem) return;
    const std::string account = handle.account_id();
    // A fill moves a position: read them now rather than at the next poll.
    const auto* execution = std::get_if<tws::Execution>(&*read.item);
    const auto* status = std::get_if<tws::OrderStatus>(&*read.item);
    if ((execution && execution->account == account) || (status && status->filled > 0)) {
      handle.positions_moved();
    }
    // A refusal may come before TWS sent any record of the order; the handle knows what
    // it placed.
    std::optional<std::string> placed;
    if (const auto* notice = std::get_if<tws::Notice>(&*read.item)) {
      placed = handle.placed_symbol(notice->id);
    }
    if (auto event = tables.apply(*read.item, account, placed)) {
      if (!events.send(std::move(*event))) return;
    }
  }
}

IbkrStreamer::IbkrStreamer(tws::Subscription<tws::OrderUpdate> order_updates,
                           tws::Subscription<tws::Pnl> pnl_updates,
                           std::shared_ptr<IbkrHandle> handle,
                           std::shared_ptr<std::atomic<bool>> shutdown, StreamTimings timings)
    : order_updates_(std::move(order_updates)),
      pnl_updates_(std::move(pnl_updates)),
      handle_(std::move(handle)),
      shutdown_(std::move(shutdown)),
      timings_(timings) {}

Result<StreamStart> IbkrStreamer::start() {
  if (!order_updates_ || !pnl_updates_) return Error::config("the IBKR stream was already started");
  auto [sender, receiver] = make_channel<BrokerEvent>();
  std::thread poller([orders = std::move(*order_updates_), pnl = std::move(*pnl_updates_),
                      handle = std::move(handle_), shutdown = std::move(shutdown_),
                      tx = std::move(sender), timings = timings_]() mutable {
    // Each started here is joined below: they end on the same signals as this thread (stop
    // flag, receiver gone, connection closed), and none may outlive the one the caller joins.
    std::thread order_stream;
    std::thread pnl_stream;
    std::thread quotes;
    try {
      order_stream = std::thread([updates = std::move(orders), h = handle, flag = shutdown,
                                  out = tx, pause = timings.order_idle_pause]() mutable {
        order_thread(std::move(updates), std::move(h), std::move(flag), out, pause);
        debug::write_line("[ibkr] order stream thread exited");
      });
      pnl_stream = std::thread([updates = std::move(pnl), h = handle, flag = shutdown, out = tx,
                                wait = timings.poll_tick]() mutable {
        pnl_thread(std::move(updates), std::move(h), std::move(flag), out, wait);
        debug::write_line("[ibkr] P&L stream thread exited");
      });
      // Joined too, so the market-data cancels are on the wire before this thread ends.
      quotes = std::thread([inbox = handle->quote_inbox(), h = handle, flag = shutdown, out = tx,
                            pause = timings.quote_idle_pause]() mutable {
        try {
          stream_quotes(*inbox, *h, out, *flag, pause);
        } catch (...) {
        }
      });
    } catch (...) {
      // A thread that could not be started is left out; the polling still runs.
    }
    polling_thread(handle, shutdown, tx, timings);
    debug::write_line("[ibkr] position polling thread exited");
    for (std::thread* t : {&order_stream, &pnl_stream, &quotes}) {
      if (t->joinable()) t->join();
    }
  });
  order_updates_.reset();
  pnl_updates_.reset();
  return StreamStart{std::move(receiver), std::move(poller)};
}

}  // namespace velk::ibkr
