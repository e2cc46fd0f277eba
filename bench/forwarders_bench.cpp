// What counting for the feed health line costs where the data passes: the depth and trade
// forwarders moving a batch of records from their channel into the run's cells, without the
// counters (argument 0) and with them (argument 1), in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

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

void BM_DepthForwarder(benchmark::State& state) {
  Runtime rt{2};
  Args args;
  RunCells cells = make_cells("ABAT", args);
  SharedHealth health = state.range(0) ? std::make_shared<FeedHealth>() : nullptr;
  auto [tx, rx] = channel<DepthUpdate>(1000);
  spawn_depth_forwarder(rt.executor(), std::move(rx), cells.book, health);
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
BENCHMARK(BM_DepthForwarder)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TradeForwarder(benchmark::State& state) {
  Runtime rt{2};
  Args args;
  RunCells cells = make_cells("ABAT", args);
  SharedHealth health = state.range(0) ? std::make_shared<FeedHealth>() : nullptr;
  auto [tx, rx] = channel<TradeUpdate>(1000);
  spawn_trade_forwarder(rt.executor(), std::move(rx), cells.price_history, cells.trades, health);
  std::int64_t sent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TradeUpdate> batch;
    batch.reserve(kBatch);
    for (std::size_t i = 0; i < kBatch; ++i) {
      batch.push_back(TradeUpdate{"10:00:00", "NSDQ", 100.0, ++sent});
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
BENCHMARK(BM_TradeForwarder)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
