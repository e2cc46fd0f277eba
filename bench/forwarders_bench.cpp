// What the work done where the data passes costs: the depth and trade forwarders moving a batch
// of records from their channel into the run's cells, without the feed health counters (first
// argument 0) and with them (1); and without the run's watch for big prints and alerts (second
// argument 0), with it as every run has it but no rule (1), and with a rule of each kind (2),
// every record then stamped as a message of its own, so the book rules look at every one; 3 is
// 1 without the ladder's tally (volume at price, size added or pulled), which 1 and 2 feed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <variant>

#include "app/forwarders.hpp"
#include "app/run_cells.hpp"

using namespace quillmere;
using namespace quillmere::app;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBatch = 20'000;

template <class T>
Task<void> send_all(Sender<T>& tx, std::vector<T> records) {
  for (auto& r : records) (void)co_await tx.send(std::move(r));
}

template <class Pred>
void wait_until(Pred done) {
  while (!done()) std::this_thread::yield();
}

// The run's watch for the second argument: none, no rule, or one rule of each kind that does not
// fire, so that every check runs to its end.
SharedFeedWatch watch_for(const benchmark::State& state, RunCells& cells) {
  if (state.range(1) == 0) return nullptr;
  if (state.range(1) == 3) cells.ladder = nullptr;
  if (state.range(1) == 2) {
    for (const char* rule : {"last >= 1000", "last <= 1", "trade >= 100000000",
                             "level >= 100000000", "spread >= 1000"}) {
      cells.alert_rules.push_back(std::get<AlertRule>(parse_alert_rule(rule)));
    }
  }
  return feed_watch(cells);
}

void BM_DepthForwarder(benchmark::State& state) {
  Runtime rt{2};
  Args args;
  RunCells cells = make_cells("ABAT", args);
  SharedHealth health = state.range(0) ? std::make_shared<FeedHealth>() : nullptr;
  auto [tx, rx] = channel<DepthUpdate>(1000);
  spawn_depth_forwarder(rt.executor(), std::move(rx), cells.book, health, nullptr,
                        watch_for(state, cells));
  std::int64_t stamp = 0;
  std::uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<DepthUpdate> batch;
    batch.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.push_back(DepthUpdate{"NSDQ", 100.0 + 0.01 * static_cast<double>(i % 10),
                                  static_cast<std::int64_t>(100 + i % 50),
                                  static_cast<std::int32_t>(i % 10), DepthSide::Bid,
                                  i < 10 ? DepthOperation::Insert : DepthOperation::Update});
      if (state.range(1) == 2) batch.back().received_ns = ++stamp;
    }
    state.ResumeTiming();
    block_on(rt.executor(), send_all(tx, std::move(batch)));
    applied += kBatch;
    wait_until([&] {
      std::lock_guard lock(cells.book->mutex);
      return cells.book->value.update_count() >= applied;
    });
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
  tx = Sender<DepthUpdate>();
  rt.shutdown(1000ms);
}
BENCHMARK(BM_DepthForwarder)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TradeForwarder(benchmark::State& state) {
  Runtime rt{2};
  Args args;
  RunCells cells = make_cells("ABAT", args);
  SharedHealth health = state.range(0) ? std::make_shared<FeedHealth>() : nullptr;
  auto [tx, rx] = channel<TradeUpdate>(1000);
  spawn_trade_forwarder(rt.executor(), std::move(rx), cells.price_history, cells.trades, health,
                        nullptr, watch_for(state, cells));
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TradeUpdate> batch;
    batch.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.push_back(TradeUpdate{"10:00:00", "NSDQ", 100.0, ++sent});
      batch.back().received_ns = sent;
    }
    state.ResumeTiming();
    block_on(rt.executor(), send_all(tx, std::move(batch)));
    wait_until([&] {
      std::lock_guard lock(cells.trades->mutex);
      return !cells.trades->value.empty() && cells.trades->value.back().size == sent;
    });
  }
  state.SetItemsProcessed(sent);
  tx = Sender<TradeUpdate>();
  rt.shutdown(1000ms);
}
BENCHMARK(BM_TradeForwarder)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
