// Cost of one frame of the main screen at a large terminal size, and the size of what the
// terminal writer sends for it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "app/run_cells.hpp"
#include "core/locked.hpp"
#include "term/writer.hpp"
#include "tui/chart_view.hpp"
#include "tui/frame.hpp"
#include "tui/keys.hpp"
#include "tui/overlays.hpp"
#include "tui/replay.hpp"
#include "tui/screen.hpp"
#include "tui/tape_view.hpp"

using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::tui;

// Heap allocations made by this program, so that a frame's count can be reported beside its time.
namespace {
std::atomic<std::uint64_t> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

constexpr std::uint16_t kWidth = 200;
constexpr std::uint16_t kHeight = 60;

// A busy screen: 50 levels a side with three market makers each, a full tape and price
// history, the chart on, every optional line shown.
struct BusyScreen {
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  RingBuffer<TradeUpdate> trades{kTapeCapacity};
  RingBuffer<double> prices{kPriceHistoryCapacity};
  CompanyInfo company{"Corvane Test Holdings Inc", "Technology", "Software"};
  MainScreen screen;

  BusyScreen() {
    for (int i = 0; i < 50; ++i) {
      auto level = [&](double price, std::int64_t base) {
        AggregatedLevel l{price, 0, {}};
        for (const char* maker : {"NSDQ", "ARCA", "EDGX"}) {
          l.entries.emplace_back(maker, base);
          l.total_size += base;
          base -= 100;
        }
        return l;
      };
      bids.push_back(level(100.00 - 0.01 * i, 1000 + 37 * i));
      asks.push_back(level(100.02 + 0.01 * i, 900 + 53 * i));
    }
    for (std::size_t i = 0; i < kTapeCapacity; ++i) {
      trades.push_back(TradeUpdate{
          fmt::format("10:{:02}:{:02}", i / 60, i % 60), i % 3 ? "ARCA" : "NSDQ",
          100.0 + 0.01 * static_cast<double>(i % 17), static_cast<std::int64_t>(100 + i)});
    }
    for (std::size_t i = 0; i < kPriceHistoryCapacity; ++i)
      prices.push_back(100.0 + 0.01 * static_cast<double>(i % 23));

    BookPanel& p = screen.book;
    p.symbol = "AAPL";
    p.connected = true;
    p.both_sides_empty = false;
    p.spread = 0.02;
    p.update_count = 123456;
    p.depth = 50;
    p.bids = bids;
    p.asks = asks;
    p.snapshot = MetricsSnapshot{1.3, 1.12, 4.2, -1.1, 0.3, 7, 5};
    p.status = "delayed";
    p.company = &company;
    p.volume = 12'345'678;
    p.vwap = 100.01;
    p.luld_enabled = true;
    p.luld_connected = true;
    p.luld_upper = 105.0;
    p.luld_lower = 95.0;
    screen.trades = &trades;
    screen.prices = &prices;
    screen.chart_enabled = true;
  }

  void draw(term::Buffer& buf) {
    buf.reset();
    render_screen(buf, buf.area(), screen);
  }
};

void BM_BuildFrame(benchmark::State& state) {
  BusyScreen busy;
  term::Buffer buf(term::Rect{0, 0, kWidth, kHeight});
  for (auto _ : state) {
    busy.draw(buf);
    benchmark::DoNotOptimize(buf.cells().data());
  }
}
BENCHMARK(BM_BuildFrame)->Unit(benchmark::kMicrosecond);

// Two frames that differ in one ladder row, encoded in turn, so every encode sends exactly that
// difference. Argument 0: a bid level's size and price change (its makers' lines stay);
// argument 1: a bid level's size changes together with its makers' sizes below it;
// argument 2: a new best bid pushes every bid level one row down (most of the left half moves).
void BM_EncodeOneRowChange(benchmark::State& state) {
  BusyScreen busy;
  term::Buffer a(term::Rect{0, 0, kWidth, kHeight});
  busy.draw(a);
  if (state.range(0) == 0) {
    busy.bids[2].price = 99.90;
    busy.bids[2].total_size = 1500;
  } else if (state.range(0) == 1) {
    busy.bids[2].total_size = 400;
    busy.bids[2].entries = {{"NSDQ", 200}, {"ARCA", 150}, {"EDGX", 50}};
  } else {
    busy.bids.insert(busy.bids.begin(), AggregatedLevel{100.01, 100, {{"MEMX", 100}}});
    busy.bids.pop_back();
    busy.screen.book.bids = busy.bids;
  }
  term::Buffer b(term::Rect{0, 0, kWidth, kHeight});
  busy.draw(b);

  std::size_t changed_text = 0;
  std::size_t changed_cells = 0;
  for (std::size_t i = 0; i < a.cells().size(); ++i) {
    if (!(a.cells()[i] == b.cells()[i])) {
      ++changed_cells;
      changed_text += b.cells()[i].symbol().size();
    }
  }

  term::FrameWriter writer;
  writer.encode(a);
  const std::size_t bytes = writer.encode(b).size();
  bool flip = true;
  for (auto _ : state) {
    auto out = writer.encode(flip ? a : b);
    benchmark::DoNotOptimize(out.data());
    flip = !flip;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["changed_cells"] = static_cast<double>(changed_cells);
  state.counters["changed_text_bytes"] = static_cast<double>(changed_text);
  state.counters["bytes_per_text_byte"] =
      static_cast<double>(bytes) / static_cast<double>(changed_text);
}
BENCHMARK(BM_EncodeOneRowChange)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

void BM_EncodeUnchanged(benchmark::State& state) {
  BusyScreen busy;
  term::Buffer frame(term::Rect{0, 0, kWidth, kHeight});
  busy.draw(frame);
  term::FrameWriter writer;
  const std::size_t first = writer.encode(frame).size();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto out = writer.encode(frame);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["first_frame_bytes"] = static_cast<double>(first);
}
BENCHMARK(BM_EncodeUnchanged)->Unit(benchmark::kMicrosecond);

// The whole per-frame cost when nothing changed on screen: draw, then diff to nothing.
void BM_DrawAndEncodeSteadyFrame(benchmark::State& state) {
  BusyScreen busy;
  term::Buffer frame(term::Rect{0, 0, kWidth, kHeight});
  term::FrameWriter writer;
  busy.draw(frame);
  writer.encode(frame);
  for (auto _ : state) {
    busy.draw(frame);
    benchmark::DoNotOptimize(writer.encode(frame).data());
  }
}
BENCHMARK(BM_DrawAndEncodeSteadyFrame)->Unit(benchmark::kMicrosecond);

// The same busy screen with the depth heatmap in the chart's place, its history full (ten
// minutes of slices, 40 levels a side drifting around the mid, four trades a slice), in 24-bit
// colour (argument 0) and in the 16-colour fallback (argument 1). Compare with BM_BuildFrame.
void BM_BuildHeatmapFrame(benchmark::State& state) {
  BusyScreen busy;
  HeatmapHistory history;
  HeatmapView view;
  const std::int64_t last = 1'000'000;
  for (std::int64_t s = last - static_cast<std::int64_t>(kHeatColumns) + 1; s <= last; ++s) {
    const double drift = 0.01 * static_cast<double>((s / 40) % 9);
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    for (int i = 0; i < 40; ++i) {
      bids.push_back(AggregatedLevel{100.00 + drift - 0.01 * i, 100 + (s * 7 + i * 13) % 900, {}});
      asks.push_back(AggregatedLevel{100.02 + drift + 0.01 * i, 100 + (s * 11 + i * 17) % 900, {}});
    }
    history.record_book(s, bids, asks);
    for (int t = 0; t < 4; ++t)
      history.record_trade(s, 100.01 + drift + 0.01 * (t - 2), 100 * (t + 1));
  }
  busy.screen.heatmap = &history;
  busy.screen.heatmap_view = &view;
  busy.screen.heatmap_slice = last;
  busy.screen.color_depth =
      state.range(0) == 0 ? term::ColorDepth::TrueColor : term::ColorDepth::Ansi16;
  term::Buffer buf(term::Rect{0, 0, kWidth, kHeight});
  for (auto _ : state) {
    busy.draw(buf);
    benchmark::DoNotOptimize(buf.cells().data());
  }
  state.counters["history_bytes"] = static_cast<double>(history.capacity_bytes());
}
BENCHMARK(BM_BuildHeatmapFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Encoding a heatmap frame after the previous one, where every column moved one to the left:
// the writer's diff with background colours.
void BM_EncodeHeatmapShift(benchmark::State& state) {
  BusyScreen busy;
  HeatmapHistory history;
  HeatmapView view;
  const std::int64_t last = 1'000'000;
  for (std::int64_t s = last - 400; s <= last + 1; ++s) {
    std::vector<AggregatedLevel> bids;
    std::vector<AggregatedLevel> asks;
    for (int i = 0; i < 40; ++i) {
      bids.push_back(AggregatedLevel{100.00 - 0.01 * i, 100 + (s * 7 + i * 13) % 900, {}});
      asks.push_back(AggregatedLevel{100.02 + 0.01 * i, 100 + (s * 11 + i * 17) % 900, {}});
    }
    history.record_book(s, bids, asks);
  }
  busy.screen.heatmap = &history;
  busy.screen.heatmap_view = &view;
  busy.screen.color_depth = term::ColorDepth::TrueColor;
  term::Buffer a(term::Rect{0, 0, kWidth, kHeight});
  term::Buffer b(term::Rect{0, 0, kWidth, kHeight});
  busy.screen.heatmap_slice = last;
  busy.draw(a);
  busy.screen.heatmap_slice = last + 1;
  busy.draw(b);
  term::FrameWriter writer;
  writer.encode(a);
  const std::size_t bytes = writer.encode(b).size();
  bool flip = true;
  for (auto _ : state) {
    auto out = writer.encode(flip ? a : b);
    benchmark::DoNotOptimize(out.data());
    flip = !flip;
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeHeatmapShift)->Unit(benchmark::kMicrosecond);

// The whole frame procedure from a run's cells: a book of 250 rows a side one cent apart (three
// makers in turn), a full tape, and a tally with trades at every price and size changes in every
// slot of the flow window. Argument 0: the default screen. Argument 1: every reading aid on,
// the cursor on the tenth bid, five-cent groups (so still 50 levels a side, now of three makers
// each, whose breakdown lines show), volume at price and pulling and stacking. Argument 2: the
// same without grouping; argument 3: grouping alone.
void BM_DrawFrameLadder(benchmark::State& state) {
  constexpr std::int64_t kNow = 1'800'000'000'000'000'000;
  tui::TuiState s;
  s.book = std::make_shared<Locked<L2Book>>("AAPL");
  s.metrics = std::make_shared<Locked<MetricsTracker>>();
  s.depth = std::make_shared<std::atomic<std::size_t>>(50);
  s.connected = std::make_shared<std::atomic<bool>>(true);
  s.trades = std::make_shared<Locked<RingBuffer<TradeUpdate>>>(kTapeCapacity);
  s.volume = std::make_shared<Locked<double>>(12'345'678.0);
  s.vwap = std::make_shared<Locked<double>>(100.01);
  s.company = std::make_shared<Locked<CompanyItem>>(
      CompanyInfo{"Corvane Test Holdings Inc", "Technology", "Software"});
  s.luld_upper = std::make_shared<Locked<double>>(105.0);
  s.luld_lower = std::make_shared<Locked<double>>(95.0);
  s.luld_connected = std::make_shared<std::atomic<bool>>(true);
  s.luld_enabled = std::make_shared<std::atomic<bool>>(true);
  s.chart_enabled = std::make_shared<std::atomic<bool>>(true);
  s.price_history = std::make_shared<Locked<RingBuffer<double>>>(kPriceHistoryCapacity);
  s.status = std::make_shared<Locked<std::string>>("delayed");
  s.ladder = std::make_shared<Locked<LadderTally>>();
  s.max_depth = 50;
  const char* makers[] = {"NSDQ", "ARCA", "EDGX"};
  for (int i = 0; i < 250; ++i) {
    const std::string maker = makers[i % 3];
    s.book->value.apply_update(
        DepthUpdate{maker, 100.00 - 0.01 * i, 1000 + 37 * i, i, DepthSide::Bid});
    s.book->value.apply_update(
        DepthUpdate{maker, 100.02 + 0.01 * i, 900 + 53 * i, i, DepthSide::Ask});
  }
  for (std::size_t i = 0; i < kTapeCapacity; ++i) {
    s.trades->value.push_back(TradeUpdate{
        fmt::format("10:{:02}:{:02}", i / 60, i % 60), i % 3 ? "ARCA" : "NSDQ",
        100.0 + 0.01 * static_cast<double>(i % 17), static_cast<std::int64_t>(100 + i)});
  }
  for (std::size_t i = 0; i < kPriceHistoryCapacity; ++i)
    s.price_history->value.push_back(100.0 + 0.01 * static_cast<double>(i % 23));
  for (int slot = 0; slot < static_cast<int>(LevelFlow::kSlots); ++slot) {
    const std::int64_t at = kNow - slot * LevelFlow::kBucketNs;
    for (int i = -250; i < 252; ++i) {
      const std::int64_t key = 1'000'000 + 100 * i;
      s.ladder->value.on_change(FlowChange{at, key, (i * 7 + slot) % 200 - 100,
                                           key <= 1'000'000 ? DepthSide::Bid : DepthSide::Ask});
      s.ladder->value.traded.add(key, 100 + (i + 250) % 37);
    }
  }

  tui::FrameMemory memory;
  const tui::LadderControls all{.cursor = tui::LevelCursor{DepthSide::Bid, 9},
                                .group_ticks = 5,
                                .traded = true,
                                .flow = true};
  if (state.range(0) == 1) memory.ladder.set(all);
  if (state.range(0) == 2) memory.ladder.set(tui::LadderControls{all.cursor, 0, true, true});
  if (state.range(0) == 3) memory.ladder.set(tui::LadderControls{.group_ticks = 5});
  term::Buffer buf(term::Rect{0, 0, kWidth, kHeight});
  tui::draw_frame(s, memory, tui::Normal{}, buf, tui::FrameViews{.wall_ns = kNow});
  const std::uint64_t before = g_allocations.load();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    buf.reset();
    tui::draw_frame(s, memory, tui::Normal{}, buf, tui::FrameViews{.wall_ns = kNow});
    benchmark::DoNotOptimize(buf.cells().data());
    ++frames;
  }
  state.counters["allocations_per_frame"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(frames);
}
BENCHMARK(BM_DrawFrameLadder)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMicrosecond);

}  // namespace
