// What one simulator connection spends per message before the socket: drawing the next
// market event, encoding its envelope and framing it into the batch buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "envelopes.hpp"
#include "market.hpp"
#include "ws_framing.hpp"

using namespace quillmere::sim;

static void BM_SimNextEncodeFrame(benchmark::State& state) {
  Market market("ABAT", 1);
  std::string scratch;
  std::string batch;
  batch.reserve(70 * 1024);
  std::uint64_t seq = 0;
  // A million messages a second of market time, the rate of the load benchmarks.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    now += std::chrono::microseconds(1);
    scratch.clear();
    encode_event(scratch, ++seq, market.symbol(), market.next(now));
    append_frame(batch, Opcode::Binary, scratch);
    if (batch.size() > 64 * 1024) {
      benchmark::DoNotOptimize(batch.data());
      batch.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SimNextEncodeFrame);

static void BM_SimSnapshot(benchmark::State& state) {
  Market market("ABAT", 1);
  std::string out;
  for (auto _ : state) {
    out.clear();
    encode_snapshot(out, 1, market.symbol(), market.snapshot(Side::Bid),
                    market.snapshot(Side::Ask));
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SimSnapshot);
