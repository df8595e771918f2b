// The push pipeline on a generated busy session (frame text -> messages -> events ->
// AppState::apply) beside the bare JSON parse of the same bytes, so the decoding cost around
// the parser reads as a ratio of the two MB/s figures. Peak memory on 10 MB frames, real and
// hostile, is bench_push_memory's.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <velk/debug.hpp>
#include <velk/state.hpp>

#include "dxtrade/types.hpp"

namespace {

using velk::Json;

// The views in `json_pieces` point into the characters of `frames`, so the strings must not change
// while the views are in use. Moving a Corpus keeps them valid, because the vector hands over its
// strings where they lie; a copy would still view the original's.
struct Corpus {
  std::vector<std::string> frames;
  std::vector<std::string_view> json_pieces;  // the envelopes inside `frames`
  std::int64_t bytes = 0;
};

// The prefix counts the envelope's bytes alone, without the two bars: an 18-byte envelope becomes
// "18|", its text and a closing "|", 22 bytes in all.
std::string atmosphere(const std::string& envelope) {
  return fmt::format("{}|{}|", envelope.size(), envelope);
}

std::string envelope(std::string_view type, const Json& body) {
  return Json{{"type", type}, {"accountId", 1001}, {"body", body}}.dump();
}

// Mostly quotes and trades, with the occasional orders, positions and metrics update.
const Corpus& busy_session() {
  // Built on the first call and shared afterwards. Each benchmark asks for it before its timing
  // loop, so generation is never timed.
  static const Corpus corpus = [] {
    Corpus c;
    // A fixed seed, with draws taken straight from the engine, gives repeated runs the same
    // session to measure.
    std::mt19937 rng(12345);
    // Yields 0 to n - 1, so `n` must be above zero.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto symbol = [&] { return fmt::format("SYM{}", pick(50)); };
    // Whole cents from 100.00 to 199.99.
    auto price = [&] { return 100.0 + pick(10000) / 100.0; };
    std::int64_t now = 1700000000000;

    // The account frame goes in first, with the id that every envelope carries. The extra braces
    // around the available account make a list of one object.
    c.frames.push_back(atmosphere(envelope(
        "ACCOUNTS", {{"currentAccount", {{"id", 1001}, {"paperMoney", true}}},
                     {"availableAccounts", {{{"id", 1001}, {"paperMoney", true}}}}})));
    for (int i = 0; i < 20000; ++i) {
      now += 37;
      // The roll runs from 0 to 99 and the thresholds are cumulative: 60% quotes, 25% trades, 7%
      // orders, 5% positions and the last 3% metrics.
      const int roll = pick(100);
      Json body = Json::array();
      std::string_view type;
      if (roll < 60) {
        type = "QUOTE";
        // `n` is drawn once, in the loop's initialiser; a draw in the condition would pick a new
        // limit on every pass.
        for (int k = 0, n = 1 + pick(4); k < n; ++k) {
          const double bid = price();
          body.push_back({{"symbol", symbol()}, {"bid", bid}, {"ask", bid + 0.02},
                          {"markPrice", bid + 0.01}, {"date", now}});
        }
      } else if (roll < 85) {
        type = "TRADE";
        for (int k = 0, n = 1 + pick(2); k < n; ++k) {
          body.push_back({{"symbol", symbol()}, {"last", price()}, {"volume", 100 * pick(500)},
                          {"quantity", 100}, {"time", now}, {"lastDirection", pick(3) - 1}});
        }
      } else if (roll < 92) {
        type = "ORDERS";
        for (int k = 0, n = 1 + pick(3); k < n; ++k) {
          // Drawn once per order, because the key under "instruments" and the leg's "instrument"
          // must name the same symbol.
          const std::string sym = symbol();
          // A frame holds at most three orders, so i * 3 + k never repeats: i = 10 gives up to
          // 5030, 5031 and 5032, and i = 11 starts at 5033.
          body.push_back({{"orderId", 5000 + i * 3 + k}, {"orderCode", fmt::format("OC{}", i)},
                          {"version", 1}, {"type", "LIMIT"}, {"status", "WORKING"},
                          {"quantity", 100 - pick(200)}, {"limitPrice", price()},
                          {"filledQuantity", 0}, {"timeInForce", "DAY"},
                          {"instruments", {{sym, {{"id", pick(1000)}}}}},
                          {"createdTime", now - 5000}, {"modifiedTime", now},
                          {"legs", {{{"instrument", sym}, {"positionEffect", "OPENING"},
                                     {"quantity", 100}, {"price", price()}}}}});
        }
      } else if (roll < 97) {
        type = "POSITIONS";
        for (int k = 0, n = 1 + pick(5); k < n; ++k) {
          // The uids restart at p0 in each positions frame, so later frames repeat earlier ids
          // instead of adding new ones without end.
          body.push_back({{"uid", fmt::format("p{}", k)}, {"accountId", "1001"},
                          {"positionKey", {{"instrumentId", k}, {"positionCode", "PC"}}},
                          {"quantity", 100 * (k + 1)}, {"cost", price() * 100},
                          {"time", now}, {"symbol", symbol()}});
        }
      } else {
        type = "ACCOUNT_METRICS";
        // Metrics are a single object, which replaces the empty array that the other types fill.
        body = {{"allMetrics", {{"availableFunds", price() * 100}, {"equity", price() * 300},
                                {"openPl", price() - 150}, {"dayNetPl", price() - 140}}}};
      }
      c.frames.push_back(atmosphere(envelope(type, body)));
    }
    // Views are taken only after the last push_back: growing the vector relocates its strings and
    // could leave earlier views dangling.
    for (const auto& frame : c.frames) {
      c.bytes += static_cast<std::int64_t>(frame.size());
      const auto start = frame.find('{');
      // The prefix has no brace, so the first '{' opens the envelope. In the 22-byte frame above
      // it stands at 3, and 22 - 3 - 1 = 18 leaves out the closing bar.
      c.json_pieces.push_back(std::string_view(frame).substr(start, frame.size() - start - 1));
    }
    return c;
  }();
  return corpus;
}

void BM_PushPipeline(benchmark::State& state) {
  const Corpus& corpus = busy_session();
  velk::debug::set_override(false);
  std::int64_t events = 0;
  for (auto _ : state) {
    // A new state per iteration keeps one pass from folding into the last one's result; building
    // and destroying it is part of the time.
    velk::AppState app;
    for (const auto& frame : corpus.frames) {
      auto parsed = velk::dxtrade::parse_atmosphere_frame(frame);
      for (auto& message : parsed.messages) {
        for (auto& event : velk::dxtrade::into_broker_events(std::move(message))) {
          app.apply(std::move(event));
          ++events;
        }
      }
    }
    benchmark::DoNotOptimize(app.quotes.size());
  }
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
  // `events` adds up over all iterations, as a rate counter divides the total by the elapsed time.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events),
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushPipeline)->Unit(benchmark::kMillisecond);

// Frame decoding alone, to split the pipeline's time between decoding and folding.
void BM_PushDecodeOnly(benchmark::State& state) {
  const Corpus& corpus = busy_session();
  velk::debug::set_override(false);
  for (auto _ : state) {
    for (const auto& frame : corpus.frames) {
      auto parsed = velk::dxtrade::parse_atmosphere_frame(frame);
      benchmark::DoNotOptimize(parsed.messages.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
}
BENCHMARK(BM_PushDecodeOnly)->Unit(benchmark::kMillisecond);

// The floor: nlohmann's own DOM parse of each envelope, counted over the same frame bytes.
void BM_BareJsonParse(benchmark::State& state) {
  const Corpus& corpus = busy_session();
  for (auto _ : state) {
    for (const auto piece : corpus.json_pieces) {
      // Without exceptions a malformed piece would come back as a discarded value. The tree is
      // freed on each pass, so the time includes its destruction.
      Json json = Json::parse(piece, nullptr, /*allow_exceptions=*/false);
      benchmark::DoNotOptimize(json.is_discarded());
    }
  }
  state.SetBytesProcessed(state.iterations() * corpus.bytes);
}
BENCHMARK(BM_BareJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
