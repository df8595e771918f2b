// TWS client costs. The snapshot sequence (connect, managed accounts, positions, open orders,
// account summary, disconnect) is what `velk-cli` does against IB before its first report.
//
// By default a simulator runs in this process. bench/tws_vs_node.sh sets VELK_TWS_PORT to
// share one `velk-sim tws` with @stoqey/ib, and VELK_TWS_ITERATIONS to fix the count.
#include <benchmark/benchmark.h>

#include <velk/sim/tws_sim.hpp>
#include <velk/tws/client.hpp>
#include <velk/tws/messages.hpp>
#include <velk/tws/wire.hpp>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace velk;
using namespace std::chrono_literals;

constexpr int kMaxItems = 10000;  // bounds every drain loop

velk::sim::TwsScenario bench_scenario() {
  sim::TwsScenario s;
  s.accounts = {"DU1234567", "DU7654321"};
  s.next_order_id = 1001;
  const char* symbols[] = {"AAPL", "TSLA", "MSFT"};
  for (int k = 0; k < 3; ++k) {
    tws::PositionRow p;
    p.account = s.accounts[static_cast<std::size_t>(k % 2)];
    p.contract = tws::stock_contract(symbols[k]);
    p.contract.con_id = 1000 + k;
    p.contract.exchange = "NASDAQ";
    p.position = 10.0 * (k + 1);
    p.avg_cost = 100.5 + k;
    s.positions.push_back(p);
  }
  for (const auto& account : s.accounts) {
    for (const char* tag : {"AccountType", "NetLiquidation", "AvailableFunds"}) {
      s.summary.push_back({account, tag, "100250.75", "USD", false});
    }
  }
  for (std::int32_t id : {7, 8}) {
    sim::TwsWorkingOrder w;
    w.open.order_id = id;
    w.open.contract = tws::stock_contract("AAPL");
    w.open.contract.con_id = 1000;
    w.open.order.action = "BUY";
    w.open.order.total_quantity = 10;
    w.open.order.order_type = "LMT";
    w.open.order.lmt_price = 140;
    w.open.order.tif = "GTC";
    w.open.order.account = s.accounts[0];
    w.open.order.perm_id = 900000000 + id;
    w.open.state.status = "Submitted";
    w.status.order_id = id;
    w.status.status = "Submitted";
    w.status.remaining = 10;
    w.status.perm_id = w.open.order.perm_id;
    s.open_orders.push_back(w);
  }
  return s;
}

// Reads until `is_end` or the stream's end; false on an error or a silent stream.
template <class T, class IsEnd>
bool drain(tws::Subscription<T>& sub, IsEnd is_end, int& rows) {
  for (int k = 0; k < kMaxItems; ++k) {
    auto r = sub.next_for(10s);
    if (r.status == tws::ReadStatus::kEnd) return true;
    if (r.status != tws::ReadStatus::kItem) return false;
    if (is_end(*r.item)) return true;
    ++rows;
  }
  return false;
}

// One full snapshot sequence; returns the number of rows read, or -1 on a failure.
int snapshot_sequence(int port, std::int32_t client_id) {
  auto client = tws::Client::connect("127.0.0.1", port, client_id);
  if (!client) return -1;
  tws::Client& c = **client;
  int rows = 0;
  auto accounts = c.managed_accounts();
  if (!accounts) return -1;
  rows += static_cast<int>(accounts->size());

  auto positions = c.positions();
  if (!positions ||
      !drain(*positions, [](const tws::PositionItem& i) {
        return std::holds_alternative<tws::PositionEnd>(i);
      }, rows)) {
    return -1;
  }
  positions->cancel();

  auto open = c.all_open_orders();
  if (!open || !drain(*open, [](const tws::OrderUpdate&) { return false; }, rows)) return -1;

  auto summary = c.account_summary("All", "AccountType,NetLiquidation,AvailableFunds");
  if (!summary ||
      !drain(*summary, [](const tws::AccountSummaryItem& i) {
        return std::holds_alternative<tws::AccountSummaryEnd>(i);
      }, rows)) {
    return -1;
  }
  summary->cancel();
  return rows;  // the client disconnects here, joining its reader thread
}

struct Target {
  std::unique_ptr<sim::TwsSimulator> local;
  int port = 0;
};

Target& target() {
  static Target t = [] {
    Target out;
    if (const char* p = std::getenv("VELK_TWS_PORT"); p != nullptr && *p != '\0') {
      out.port = std::atoi(p);
      return out;
    }
    out.local = std::make_unique<sim::TwsSimulator>(bench_scenario());
    std::string error;
    if (out.local->start(0, error)) out.port = out.local->port();
    return out;
  }();
  return t;
}

void BM_TwsSnapshotSequence(benchmark::State& state) {
  int port = target().port;
  if (port == 0) {
    state.SkipWithError("no simulator");
    return;
  }
  // Fresh client ids: the simulator frees an id only once it has seen the previous close.
  static std::atomic<std::int32_t> next_client_id{100};
  int rows = 0;
  for (auto _ : state) {
    rows = snapshot_sequence(port, next_client_id.fetch_add(1));
    if (rows < 0) {
      state.SkipWithError("snapshot sequence failed");
      return;
    }
  }
  state.counters["rows"] = rows;
}

// The longest message of the sequence, decoded from its payload.
void BM_DecodeOpenOrder(benchmark::State& state) {
  const auto w = bench_scenario().open_orders.front();
  const std::string payload = tws::encode(w.open, tws::kMaxServerVersion);
  for (auto _ : state) {
    auto d = tws::decode_incoming(payload, tws::kMaxServerVersion);
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeOpenOrder);

// Reassembling a reply stream delivered in small TCP segments.
void BM_FrameReaderSmallChunks(benchmark::State& state) {
  const auto s = bench_scenario();
  std::string stream;
  for (const auto& p : s.positions) stream += tws::frame(tws::encode(p));
  for (const auto& w : s.open_orders) {
    stream += tws::frame(tws::encode(w.open, tws::kMaxServerVersion));
    stream += tws::frame(tws::encode(w.status));
  }
  const std::size_t chunk = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    tws::FrameReader reader;
    std::size_t frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(std::string_view(stream).substr(at, chunk));
      while (auto p = reader.next()) ++frames;
    }
    benchmark::DoNotOptimize(frames);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_FrameReaderSmallChunks)->Arg(16)->Arg(1460);

}  // namespace

int main(int argc, char** argv) {
  // Fixed iteration count when asked, so a side-by-side run does the same work on both sides.
  auto* seq = benchmark::RegisterBenchmark("BM_TwsSnapshotSequence", BM_TwsSnapshotSequence);
  seq->Unit(benchmark::kMillisecond)->UseRealTime();
  if (const char* n = std::getenv("VELK_TWS_ITERATIONS"); n != nullptr && std::atoi(n) > 0) {
    seq->Iterations(std::atoi(n));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
