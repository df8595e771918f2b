// AppState::apply on large lists: a platform's full instrument list (100,000 entries) applied
// while connecting, then replaced; positions borrowing their symbols from that list; and
// short-locate updates replaced by id. Each should grow linearly with the list.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include <velk/debug.hpp>
#include <velk/state.hpp>

namespace {

using velk::AppState;

std::vector<velk::Instrument> instruments(std::size_t count, const std::string& id_prefix) {
  std::vector<velk::Instrument> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    velk::Instrument instrument;
    instrument.id = id_prefix + std::to_string(i);
    instrument.symbol = "SYM" + std::to_string(i);
    instrument.type = "STOCK";
    instrument.currency = "USD";
    instrument.lotSize = 1.0;
    out.push_back(std::move(instrument));
  }
  return out;
}

AppState state_with_account() {
  AppState state;
  velk::event::Accounts accounts;
  accounts.accounts.push_back(velk::Account{"A", {}, {}, {}, {}, {}});
  accounts.current = accounts.accounts.front();
  state.apply(std::move(accounts));
  return state;
}

// One Instruments event of all-new symbols into an empty state.
void BM_ApplyInstruments(benchmark::State& bench) {
  velk::debug::set_override(false);
  const auto count = static_cast<std::size_t>(bench.range(0));
  const auto list = instruments(count, "");
  for (auto _ : bench) {
    bench.PauseTiming();
    AppState state;
    velk::event::Instruments event{list};
    bench.ResumeTiming();
    state.apply(std::move(event));
    benchmark::DoNotOptimize(state.instruments.data());
    bench.PauseTiming();
    state = AppState();  // freed outside the timing
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

// The same symbols again with new ids: every entry replaced in place.
void BM_ReplaceInstruments(benchmark::State& bench) {
  velk::debug::set_override(false);
  const auto count = static_cast<std::size_t>(bench.range(0));
  AppState state;
  state.apply(velk::event::Instruments{instruments(count, "")});
  const auto list = instruments(count, "new-");
  for (auto _ : bench) {
    bench.PauseTiming();
    velk::event::Instruments event{list};
    bench.ResumeTiming();
    state.apply(std::move(event));
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

// As many positions without symbol as there are instruments, each matching one.
void BM_PositionsBorrowSymbols(benchmark::State& bench) {
  velk::debug::set_override(false);
  const auto count = static_cast<std::size_t>(bench.range(0));
  AppState state = state_with_account();
  state.apply(velk::event::Instruments{instruments(count, "")});
  std::vector<velk::Position> positions(count);
  for (std::size_t i = 0; i < count; ++i) {
    positions[i].positionKey = velk::PositionKey{std::to_string(count - 1 - i), "code"};
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    velk::event::Positions event{"A", positions};
    bench.ResumeTiming();
    state.apply(std::move(event));
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}

// One update per request id, then each id updated again.
void BM_ShortLocateUpdates(benchmark::State& bench) {
  velk::debug::set_override(false);
  const auto count = static_cast<std::size_t>(bench.range(0));
  std::vector<velk::ShortLocateRequest> requests(count);
  for (std::size_t i = 0; i < count; ++i) {
    requests[i].id = "locate-" + std::to_string(i);
    requests[i].symbol = "SYM" + std::to_string(i);
  }
  for (auto _ : bench) {
    AppState state;
    for (int round = 0; round < 2; ++round) {
      for (const auto& request : requests) state.apply(velk::event::ShortLocateUpdate{request});
    }
    benchmark::DoNotOptimize(state.short_locate_requests.data());
  }
  bench.SetItemsProcessed(bench.iterations() * bench.range(0) * 2);
}

BENCHMARK(BM_ApplyInstruments)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReplaceInstruments)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PositionsBorrowSymbols)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShortLocateUpdates)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
