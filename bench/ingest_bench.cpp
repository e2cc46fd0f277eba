// The hand-over from a relay client to the book: depth records through the depth channel
// (capacity 1000, as the relay's) into a forwarder that applies them to a locked book, on a
// two-thread runtime as in the viewer. "PerRecord" is the old road, one channel operation and
// one lock per record on both sides; "Batch" sends batches of the given size with send_all and
// applies them with the real depth forwarder (every waiting record taken at once, one lock per
// batch). Items per second are records applied to the book.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "app/forwarders.hpp"
#include "core/async.hpp"
#include "model/book.hpp"

using namespace quillmere;
using namespace quillmere::app;

namespace {

constexpr std::size_t kChannelCapacity = 1000;
constexpr std::size_t kRecords = 200'000;

const std::vector<DepthUpdate>& records() {
  static const std::vector<DepthUpdate> all = [] {
    const char* const makers[] = {"NSDQ", "ARCA", "EDGX", "BATS", "IEX"};
    std::mt19937 rng(11);
    std::vector<DepthUpdate> out;
    out.reserve(kRecords);
    for (std::size_t i = 0; i < kRecords; ++i) {
      const auto side = rng() % 2 ? DepthSide::Bid : DepthSide::Ask;
      const auto position = static_cast<std::int32_t>(rng() % 50);
      const double price =
          side == DepthSide::Bid ? 100.0 - 0.01 * position : 100.01 + 0.01 * position;
      out.push_back(DepthUpdate{makers[rng() % 5], price,
                                100 * static_cast<std::int64_t>(1 + rng() % 30), position, side,
                                rng() % 10 == 0 ? DepthOperation::Delete : DepthOperation::Update});
    }
    return out;
  }();
  return all;
}

void wait_applied(const SharedLocked<L2Book>& book, std::uint64_t target) {
  for (;;) {
    {
      std::lock_guard lock(book->mutex);
      if (book->value.update_count() >= target) return;
    }
    std::this_thread::yield();
  }
}

void BM_PerRecord(benchmark::State& state) {
  Runtime rt(2);
  for (auto _ : state) {
    auto book = std::make_shared<Locked<L2Book>>("BENCH");
    auto [tx, rx] = channel<DepthUpdate>(kChannelCapacity);
    spawn(
        rt.executor(),
        [](Receiver<DepthUpdate> in, SharedLocked<L2Book> b) -> Task<void> {
          while (auto r = co_await in.recv()) {
            std::lock_guard lock(b->mutex);
            b->value.apply_update(std::move(*r));
          }
        }(std::move(rx), book),
        "forwarder");
    block_on(rt.executor(), [](Sender<DepthUpdate> out) -> Task<void> {
      for (const auto& r : records()) {
        DepthUpdate copy = r;
        if (!co_await out.send(std::move(copy))) co_return;
      }
    }(std::move(tx)));
    wait_applied(book, kRecords);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  rt.shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_PerRecord)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Batch(benchmark::State& state) {
  const auto batch_size = static_cast<std::size_t>(state.range(0));
  Runtime rt(2);
  for (auto _ : state) {
    auto book = std::make_shared<Locked<L2Book>>("BENCH");
    auto [tx, rx] = channel<DepthUpdate>(kChannelCapacity);
    spawn_depth_forwarder(rt.executor(), std::move(rx), book);
    block_on(rt.executor(), [](Sender<DepthUpdate> out, std::size_t n) -> Task<void> {
      std::vector<DepthUpdate> batch;
      batch.reserve(n);
      for (const auto& r : records()) {
        batch.push_back(r);
        if (batch.size() == n && !co_await out.send_all(batch)) co_return;
      }
      if (!batch.empty()) (void)co_await out.send_all(batch);
    }(std::move(tx), batch_size));
    wait_applied(book, kRecords);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
  rt.shutdown(std::chrono::seconds(1));
}
BENCHMARK(BM_Batch)
    ->Arg(1)
    ->Arg(16)
    ->Arg(256)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
