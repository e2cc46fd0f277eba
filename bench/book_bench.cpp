// Cost of the book's hot paths: one depth record into the book, the per-frame aggregation of
// both sides, and the per-frame metrics step. Every benchmark also reports how many heap
// allocations it made per operation, counted by the operator new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/book.hpp"
#include "model/metrics.hpp"

namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

using namespace quillmere;

namespace {

const char* const kMakers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "MEMX", "CDRG", "NITE"};
constexpr int kRowsPerSide = 50;

DepthUpdate make_row(std::mt19937& rng, DepthSide side, std::int32_t position, DepthOperation op) {
  const double step = 0.01 * (position + static_cast<int>(rng() % 3));
  const double price = side == DepthSide::Bid ? 100.00 - step : 100.01 + step;
  const std::int64_t size = 100 * static_cast<std::int64_t>(1 + rng() % 20);
  return DepthUpdate{kMakers[rng() % std::size(kMakers)], price, size, position, side, op};
}

// A book of 2 x 50 rows and a stream of changes to it shaped like a live depth feed: mostly
// size updates, with inserts and deletes keeping each side near 50 rows.
struct UpdateStream {
  std::vector<DepthUpdate> initial;
  std::vector<DepthUpdate> changes;
};

UpdateStream make_stream() {
  std::mt19937 rng(7);
  UpdateStream s;
  for (auto side : {DepthSide::Bid, DepthSide::Ask}) {
    for (std::int32_t p = 0; p < kRowsPerSide; ++p) {
      s.initial.push_back(make_row(rng, side, p, DepthOperation::Insert));
    }
  }
  for (int i = 0; i < 8192; ++i) {
    const auto side = rng() % 2 == 0 ? DepthSide::Bid : DepthSide::Ask;
    // Changes cluster near the top of the book.
    const auto position =
        static_cast<std::int32_t>(rng() % 2 == 0 ? rng() % 10 : rng() % kRowsPerSide);
    const unsigned roll = rng() % 100;
    const auto op = roll < 70   ? DepthOperation::Update
                    : roll < 85 ? DepthOperation::Insert
                                : DepthOperation::Delete;
    s.changes.push_back(make_row(rng, side, position, op));
  }
  return s;
}

void BM_ApplyUpdate(benchmark::State& state) {
  const UpdateStream stream = make_stream();
  L2Book book("BENCH");
  for (const auto& u : stream.initial) book.apply_update(u);
  for (const auto& u : stream.changes) book.apply_update(u);  // every slot seen once
  std::size_t i = 0;
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    book.apply_update(stream.changes[i]);
    if (++i == stream.changes.size()) i = 0;
  }
  benchmark::DoNotOptimize(book.update_count());
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_update"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) /
                         static_cast<double>(state.iterations()));
  state.counters["bid_rows"] = static_cast<double>(book.bids().size());
  // Exact, unlike the per-update figure that also sees the framework's rare allocations.
  const auto block_before = g_allocations.load();
  for (const auto& u : stream.changes) book.apply_update(u);
  state.counters["allocs_in_8192_updates"] =
      static_cast<double>(g_allocations.load() - block_before);
}
BENCHMARK(BM_ApplyUpdate);

// The same work on a plain std::unordered_map per side, the container the rows would
// otherwise live in: the yardstick for the vector-backed rows.
void BM_ApplyUpdate_UnorderedMapBaseline(benchmark::State& state) {
  const UpdateStream stream = make_stream();
  std::unordered_map<std::int32_t, BookEntry> bids, asks;
  std::uint64_t count = 0;
  auto apply = [&](DepthUpdate u) {
    auto& side = u.side == DepthSide::Bid ? bids : asks;
    if (static_cast<std::uint8_t>(u.operation) <= 1 && u.size != 0) {
      auto& row = side[u.position];
      row.market_maker = std::move(u.market_maker);
      row.price = u.price;
      row.size = u.size;
    } else {
      side.erase(u.position);
    }
    ++count;
  };
  for (const auto& u : stream.initial) apply(u);
  for (const auto& u : stream.changes) apply(u);
  std::size_t i = 0;
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    apply(stream.changes[i]);
    if (++i == stream.changes.size()) i = 0;
  }
  benchmark::DoNotOptimize(count);
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_update"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ApplyUpdate_UnorderedMapBaseline);

// What both of the above pay before touching any row: copying the record out of the stream.
void BM_ApplyUpdate_CopyFloor(benchmark::State& state) {
  const UpdateStream stream = make_stream();
  std::size_t i = 0;
  for (auto _ : state) {
    DepthUpdate u = stream.changes[i];
    benchmark::DoNotOptimize(u);
    if (++i == stream.changes.size()) i = 0;
  }
}
BENCHMARK(BM_ApplyUpdate_CopyFloor);

// 2 x 100 rows, four market makers per price level (25 levels a side), many equal sizes.
L2Book make_deep_book() {
  std::mt19937 rng(11);
  L2Book book("BENCH");
  for (auto side : {DepthSide::Bid, DepthSide::Ask}) {
    for (std::int32_t p = 0; p < 100; ++p) {
      const double step = 0.01 * (p / 4);
      const double price = side == DepthSide::Bid ? 100.00 - step : 100.01 + step;
      const std::int64_t size = 100 * static_cast<std::int64_t>(1 + rng() % 5);
      book.apply_update(DepthUpdate{kMakers[(p + rng() % 2) % std::size(kMakers)], price, size, p,
                                    side, DepthOperation::Insert});
    }
  }
  return book;
}

// One frame's aggregation: both sides, at display depth range(0).
void BM_AggregateBothSides(benchmark::State& state) {
  const L2Book book = make_deep_book();
  const auto depth = static_cast<std::size_t>(state.range(0));
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    auto bids = L2Book::aggregate(book.bids(), depth, true);
    auto asks = L2Book::aggregate(book.asks(), depth, false);
    benchmark::DoNotOptimize(bids.data());
    benchmark::DoNotOptimize(asks.data());
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) /
                         static_cast<double>(state.iterations()));
}
BENCHMARK(BM_AggregateBothSides)->Arg(10)->Arg(25)->Arg(1000);

void BM_BestBidAndAsk(benchmark::State& state) {
  const L2Book book = make_deep_book();
  for (auto _ : state) {
    benchmark::DoNotOptimize(book.best_bid());
    benchmark::DoNotOptimize(book.best_ask());
  }
}
BENCHMARK(BM_BestBidAndAsk);

void BM_BestBidAndAsk_UnorderedMapBaseline(benchmark::State& state) {
  const L2Book book = make_deep_book();
  const std::unordered_map<std::int32_t, BookEntry> bids(book.bids().begin(), book.bids().end());
  const std::unordered_map<std::int32_t, BookEntry> asks(book.asks().begin(), book.asks().end());
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (auto _ : state) {
    // The same scan as the book's, over the map's node list.
    double best_bid = -kInf, best_ask = kInf;
    bool any_bid = false, any_ask = false;
    for (const auto& [p, row] : bids) {
      any_bid |= !std::isnan(row.price);
      if (row.price > best_bid) best_bid = row.price;
    }
    for (const auto& [p, row] : asks) {
      any_ask |= !std::isnan(row.price);
      if (row.price < best_ask) best_ask = row.price;
    }
    benchmark::DoNotOptimize(any_bid ? best_bid : 0.0);
    benchmark::DoNotOptimize(any_ask ? best_ask : 0.0);
  }
}
BENCHMARK(BM_BestBidAndAsk_UnorderedMapBaseline);

// The metrics step over a cycle of realistic frames, measured once every window is full.
void BM_MetricsUpdate(benchmark::State& state) {
  std::mt19937 rng(3);
  struct Frame {
    std::vector<AggregatedLevel> bids, asks;
    std::optional<double> best_bid;
  };
  std::vector<Frame> frames;
  L2Book book("BENCH");
  for (int i = 0; i < 64; ++i) {
    for (int k = 0; k < 20; ++k) {
      book.apply_update(make_row(rng, rng() % 2 == 0 ? DepthSide::Bid : DepthSide::Ask,
                                 static_cast<std::int32_t>(rng() % 20), DepthOperation::Update));
    }
    frames.push_back(Frame{L2Book::aggregate(book.bids(), 10, true),
                           L2Book::aggregate(book.asks(), 10, false), book.best_bid()});
  }
  MetricsTracker tracker;
  for (int i = 0; i < 200; ++i) {
    const auto& f = frames[static_cast<std::size_t>(i) % frames.size()];
    tracker.update(f.bids, f.asks, f.best_bid);
  }
  std::size_t i = 0;
  const auto allocations_before = g_allocations.load();
  for (auto _ : state) {
    const auto& f = frames[i];
    benchmark::DoNotOptimize(tracker.update(f.bids, f.asks, f.best_bid));
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_update"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - allocations_before) /
                         static_cast<double>(state.iterations()));
  // The figure above also catches the framework's own rare allocations; this one is exact.
  const auto block_before = g_allocations.load();
  for (std::size_t k = 0; k < 1000; ++k) {
    const auto& f = frames[k % frames.size()];
    benchmark::DoNotOptimize(tracker.update(f.bids, f.asks, f.best_bid));
  }
  state.counters["allocs_in_1000_updates"] =
      static_cast<double>(g_allocations.load() - block_before);
}
BENCHMARK(BM_MetricsUpdate);

}  // namespace
