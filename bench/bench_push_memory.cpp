// Peak heap of the push pipeline (frame -> messages -> events -> AppState::apply) on large
// frames (10 MB unless named otherwise), hostile and real, as a multiple of the frame's size.
// Every allocation of this program goes through the counting operator new below, so the
// figure is the heap the pipeline held at its worst moment, not the process's resident size.
// Lives apart from bench_push so the counting does not slow the throughput figures.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <velk/debug.hpp>
#include <velk/state.hpp>

#include "dxtrade/types.hpp"

namespace {

// Bytes held now, and the highest such figure since the benchmark last reset it. Both are
// initialised at compile time, so allocations made before main are counted correctly.
std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* counted_alloc(std::size_t size) {
  // malloc(0) may return null, which the next line would take for a failure.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  // Counts the block's usable size, not the size asked for, because counted_free has only the
  // pointer and must subtract the same figure. fetch_add returns the total from before the
  // addition, hence the second term.
  const auto live = g_live.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block)),
                                     std::memory_order_relaxed) +
                    static_cast<std::int64_t>(malloc_usable_size(block));
  auto peak = g_peak.load(std::memory_order_relaxed);
  // Raises the peak unless it is already as high. A failed exchange reloads `peak`, so the loop
  // tries again or stops when another thread has stored a larger value: with live 120, a peak of
  // 100 becomes 120 and one of 130 stays.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return block;
}

void counted_free(void* block) noexcept {
  if (block == nullptr) return;
  // The size has to be read before the block is freed.
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)),
                   std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

// These replace the global operators for the whole program, libraries' C++ allocations included.
// The standard nothrow forms call them too.
void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* block) noexcept { counted_free(block); }
void operator delete[](void* block) noexcept { counted_free(block); }
// The sized forms ignore the size they are given, since the block itself tells what was counted.
void operator delete(void* block, std::size_t) noexcept { counted_free(block); }
void operator delete[](void* block, std::size_t) noexcept { counted_free(block); }

namespace {

constexpr std::size_t kFrameSize = 10'000'000;

// `type` and `body` go in as they are, without escaping or parsing, so a caller can build a broken
// envelope on purpose. The result has no length prefix.
std::string envelope_with_body(std::string_view type, std::string_view body) {
  return fmt::format(R"({{"type":"{}","accountId":1001,"body":{}}})", type, body);
}

// A body of `element` repeated to `size` bytes.
std::string repeated(std::string_view type, std::string_view element,
                     std::size_t size = kFrameSize) {
  std::string body;
  // The loop overshoots `size` by less than one element and its comma, so this reservation covers
  // the whole body.
  body.reserve(size + element.size() + 2);
  body += '[';
  while (body.size() < size) {
    body += element;
    body += ',';
  }
  // The last comma becomes the closing bracket: element "0" with size 6 grows to "[0,0,0," and
  // ends as "[0,0,0]". `size` must be above 1, or the loop adds nothing and the opening bracket is
  // overwritten.
  body.back() = ']';
  return envelope_with_body(type, body);
}

// A 2.5 MB frame of 60 such envelopes, each behind its length prefix: every piece is small
// next to the frame, so only a budget for the frame as a whole bounds what they keep.
std::string sixty_pieces(std::string_view type, std::string_view element) {
  constexpr std::size_t kPieces = 60;
  // Integer division gives each piece a body of about 41,666 bytes.
  const std::string one = repeated(type, element, 2'500'000 / kPieces);
  std::string frame;
  for (std::size_t i = 0; i < kPieces; ++i) frame += fmt::format("{}|{}|", one.size(), one);
  return frame;
}

constexpr std::string_view kRealQuote =
    R"({"symbol":"SYM12","bid":101.25,"ask":101.27,"markPrice":101.26,"date":1700000000000})";
constexpr std::string_view kRealOrder =
    R"({"orderId":5001,"orderCode":"OC5001","version":1,"type":"LIMIT","status":"WORKING",)"
    R"("quantity":100,"limitPrice":101.25,"filledQuantity":0,"timeInForce":"DAY",)"
    R"("instruments":{"SYM12":{"id":12}},"createdTime":1700000000000,)"
    R"("modifiedTime":1700000005000,"legs":[{"instrument":"SYM12",)"
    R"("positionEffect":"OPENING","quantity":100,"price":101.25}]})";

// Builds the frame for a benchmark's name. A name that matches no branch falls through to the
// garbage frame at the end, so a new kind needs its own branch here.
std::string frame_of(std::string_view kind) {
  if (kind == "real_quotes") return repeated("QUOTE", kRealQuote);
  if (kind == "real_orders") return repeated("ORDERS", kRealOrder);
  // Three bytes per element with its comma, so the list holds 3,333,333 empty objects.
  if (kind == "empty_objects") return repeated("QUOTE", "{}");
  if (kind == "empty_objects_unknown_type") return repeated("NEWS", "{}");
  if (kind == "empty_arrays") return repeated("NEWS", "[]");
  if (kind == "small_ints") return repeated("QUOTE", "0");
  if (kind == "minimal_quotes") return repeated("QUOTE", R"({"symbol":"A"})");
  if (kind == "minimal_orders") return repeated("ORDERS", R"({"orderId":"1"})");
  // One order whose single field grows to the frame's size, in place of many small orders.
  if (kind == "order_with_dense_instruments" || kind == "order_with_many_legs") {
    const bool legs = kind == "order_with_many_legs";
    std::string body = legs ? R"([{"orderId":"1","legs":[)" : R"([{"orderId":"1","instruments":{)";
    body.reserve(kFrameSize + 64);
    for (int i = 0; body.size() < kFrameSize; ++i) {
      // The counter makes every instrument key distinct, so the parsed object has to keep each
      // member.
      body += legs ? fmt::format(R"({{"quantity":{}}},)", i) : fmt::format(R"("k{}":0,)", i);
    }
    // Closes the inner list or object over its trailing comma; the next line closes the order and
    // the outer list.
    body.back() = legs ? ']' : '}';
    body += "}]";
    return envelope_with_body("ORDERS", body);
  }
  if (kind == "long_string") {
    return envelope_with_body("QUOTE", '"' + std::string(kFrameSize, 'x') + '"');
  }
  // Ten million arrays are opened and none closed, so the envelope is not valid JSON.
  if (kind == "deep") return envelope_with_body("QUOTE", std::string(kFrameSize, '['));
  if (kind == "pieces60_real_orders") return sixty_pieces("ORDERS", kRealOrder);
  if (kind == "pieces60_empty_orders") return sixty_pieces("ORDERS", "{}");
  if (kind == "pieces60_empty_objects_unknown_type") return sixty_pieces("NEWS", "{}");
  if (kind == "tiny_envelopes") {
    // Each piece is 13 bytes with its bar and has no length prefix, which makes about 769,000
    // envelopes.
    std::string frame;
    while (frame.size() < kFrameSize) frame += R"({"type":"X"}|)";
    return frame;
  }
  if (kind == "orders_sharing_long_account_id") {
    // Every order without an account gets its own copy of the envelope's account id.
    std::string body = "[";
    // 2,000 orders with a 50,000-byte id each come to 100 MB of copies, from a frame of only about
    // 56 KB.
    for (int i = 0; i < 2000; ++i) body += "{},";
    body.back() = ']';
    return fmt::format(R"({{"type":"ORDERS","accountId":"{}","body":{}}})",
                       std::string(50'000, 'a'), body);
  }
  std::string garbage;  // no JSON at all, a bar every 100 bytes
  while (garbage.size() < kFrameSize) garbage += std::string(99, 'x') + '|';
  return garbage;
}

void BM_FramePeakHeap(benchmark::State& state, std::string_view kind) {
  // Built before `base` is read, so the frame's own memory stays out of the figure.
  const std::string frame = frame_of(kind);
  velk::debug::set_override(false);
  double peak_ratio = 0;
  std::int64_t events = 0;
  for (auto _ : state) {
    const auto base = g_live.load();
    // Restarts the peak from the current level; otherwise the building of the frame or an earlier
    // benchmark could set it.
    g_peak.store(base);
    {
      // The inner scope frees the state and the messages before the next iteration reads its base.
      // The peak survives that, since freeing lowers only `g_live`.
      velk::AppState app;
      auto parsed = velk::dxtrade::parse_atmosphere_frame(frame);
      // Reset each time, so the counter reports the events of one frame and not a total.
      events = 0;
      for (auto& message : parsed.messages) {
        for (auto& event : velk::dxtrade::into_broker_events(std::move(message))) {
          app.apply(std::move(event));
          ++events;
        }
      }
      benchmark::DoNotOptimize(app.quotes.size());
    }
    // Only growth above `base` counts: 35 MB more at the worst moment of a 10 MB frame gives 3.5.
    // The larger of the iterations is kept.
    peak_ratio = std::max(peak_ratio, static_cast<double>(g_peak.load() - base) /
                                          static_cast<double>(frame.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
  state.counters["peak_heap_x_frame"] = peak_ratio;
  state.counters["peak_heap_mb"] = peak_ratio * static_cast<double>(frame.size()) / 1e6;
  state.counters["events"] = static_cast<double>(events);
}

// The token serves both as the benchmark's name and, turned into a string, as the `kind` that
// frame_of compares, so the two spellings must agree. The literal outlives the string_view made
// from it.
#define VELK_FRAME(kind) \
  BENCHMARK_CAPTURE(BM_FramePeakHeap, kind, #kind)->Unit(benchmark::kMillisecond)->Iterations(2)

VELK_FRAME(real_quotes);
VELK_FRAME(real_orders);
VELK_FRAME(empty_objects);
VELK_FRAME(empty_objects_unknown_type);
VELK_FRAME(empty_arrays);
VELK_FRAME(small_ints);
VELK_FRAME(minimal_quotes);
VELK_FRAME(minimal_orders);
VELK_FRAME(order_with_dense_instruments);
VELK_FRAME(order_with_many_legs);
VELK_FRAME(long_string);
VELK_FRAME(deep);
VELK_FRAME(garbage);
VELK_FRAME(pieces60_real_orders);
VELK_FRAME(pieces60_empty_orders);
VELK_FRAME(pieces60_empty_objects_unknown_type);
VELK_FRAME(tiny_envelopes);
VELK_FRAME(orders_sharing_long_account_id);

}  // namespace

BENCHMARK_MAIN();
