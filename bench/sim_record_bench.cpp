// Recording and replay on the simulator's own stream (realistic depth, trade and volume
// envelopes): what recording costs the thread that receives, how many bytes a message takes on
// disk, and how fast a recording plays into the book at speed 0.
//
// Named sim_* so that it links the simulator's market model, which makes the payloads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/async.hpp"
#include "envelopes.hpp"
#include "market.hpp"
#include "model/book.hpp"
#include "record/format.hpp"
#include "record/recorder.hpp"
#include "record/replay_source.hpp"
#include "relay/l2_dispatch.hpp"
#include "relay/l2_types.hpp"

using namespace quillmere;

namespace {

std::vector<std::string> stream(std::size_t count) {
  sim::Market market("ABAT", 7);
  std::vector<std::string> out;
  out.reserve(count);
  const auto wall = std::chrono::system_clock::now();
  for (std::size_t i = 0; i < count; ++i) {
    std::string s;
    sim::encode_event(s, i + 1, market.symbol(), market.next(wall));
    out.push_back(std::move(s));
  }
  return out;
}

const std::vector<std::string>& messages() {
  static const auto m = stream(200'000);
  return m;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::filesystem::path scratch_dir() {
  auto dir = std::filesystem::temp_directory_path() / ("qmrec-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return dir;
}

// The receiving thread's cost per message (a time stamp and a copy into the queue); the
// compression runs on the recorder's thread and shows in the process CPU time.
void BM_RecordOnReceive(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto& m = messages();
  std::uint64_t payload_bytes = 0;
  std::uint64_t file_bytes = 0;
  std::uint64_t recorded = 0;
  std::uint64_t dropped = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    auto recorder = record::Recorder::start({dir.string(), "ABAT", "ws", "ws://bench"});
    state.ResumeTiming();
    for (const auto& p : m) recorder->record(bytes(p));
    state.PauseTiming();
    recorder->finish();
    file_bytes += std::filesystem::file_size(recorder->path());
    recorded += recorder->recorded();
    dropped += recorder->dropped();
    for (const auto& p : m) payload_bytes += p.size();
    state.ResumeTiming();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
  state.counters["payload_B/msg"] =
      static_cast<double>(payload_bytes) / static_cast<double>(state.iterations() * m.size());
  state.counters["disk_B/msg"] =
      static_cast<double>(file_bytes) / static_cast<double>(recorded ? recorded : 1);
  state.counters["dropped"] = static_cast<double>(dropped);
}
BENCHMARK(BM_RecordOnReceive)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole recorder at 200,000 messages per second, paced: the CPU the process spends
// (receiver plus recorder thread) per second of stream.
void BM_RecordAt200k(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto& m = messages();
  for (auto _ : state) {
    std::filesystem::remove_all(dir);
    auto recorder = record::Recorder::start({dir.string(), "ABAT", "ws", "ws://bench"});
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (i % 1000 == 0) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(i * 5));
      }
      recorder->record(bytes(m[i]));
    }
    recorder->finish();
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(BM_RecordAt200k)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

std::string recording_of(const std::vector<std::string>& m) {
  static std::string path;
  if (!path.empty()) return path;
  const auto dir = scratch_dir() / "replay";
  auto recorder = record::Recorder::start({dir.string(), "ABAT", "ws", "ws://bench"});
  for (const auto& p : m) {
    recorder->record(bytes(p));
    // Keeps the queue from overflowing: every message must be in the file.
    if (recorder->recorded() % 10'000 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  recorder->finish();
  path = recorder->path();
  return path;
}

// Reading, decoding and applying to the book, on one thread: the replay's own cost.
void BM_ReplayDecodeApply(benchmark::State& state) {
  const auto& m = messages();
  const auto path = recording_of(m);
  std::uint64_t applied = 0;
  for (auto _ : state) {
    auto reader = record::Reader::open_file(path);
    L2Book book("ABAT");
    while (auto frame = reader->next()) {
      auto env = decode_l2_envelope(frame->payload);
      if (!env) continue;
      if (auto* d = std::get_if<L2Depth>(&env->message)) {
        book.apply_update(DepthUpdate{d->exchange, d->price, d->size, d->position,
                                      d->side == "bid" ? DepthSide::Bid : DepthSide::Ask,
                                      static_cast<DepthOperation>(d->operation == 0   ? 0
                                                                  : d->operation == 2 ? 2
                                                                                      : 1)});
      }
      ++applied;
    }
    benchmark::DoNotOptimize(book.update_count());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
}
BENCHMARK(BM_ReplayDecodeApply)->Unit(benchmark::kMillisecond)->UseRealTime();

// Takes what is waiting in one go, as the viewer's forwarders do.
Task<std::uint64_t> into_book(Receiver<DepthItem>& depth) {
  L2Book book("ABAT");
  std::uint64_t n = 0;
  std::vector<DepthItem> batch;
  while (co_await depth.recv_all(batch, 1000)) {
    for (auto& item : batch) {
      if (auto* d = std::get_if<DepthUpdate>(&item)) {
        book.apply_update(std::move(*d));
      } else {
        book.clear();
      }
    }
    n += batch.size();
    batch.clear();
  }
  co_return n;
}

template <class T>
Task<std::uint64_t> drain(Receiver<T>& rx) {
  std::uint64_t n = 0;
  std::vector<T> batch;
  while (co_await rx.recv_all(batch, 1000)) {
    n += batch.size();
    batch.clear();
  }
  co_return n;
}

Task<std::uint64_t> drain_others(record::ReplayChannels& feed) {
  using namespace asio::experimental::awaitable_operators;
  auto [a, b, c, d] = co_await (drain(feed.trades) && drain(feed.rt_volume) &&
                                drain(feed.company) && drain(feed.status));
  co_return a + b + c + d;
}

// The replay source at speed 0 through the channels into a book on the worker pool, as the
// viewer runs it.
void BM_ReplaySourceIntoBook(benchmark::State& state) {
  const auto& m = messages();
  const auto path = recording_of(m);
  Runtime runtime(2);
  std::uint64_t applied = 0;
  for (auto _ : state) {
    auto reader = record::Reader::open_file(path);
    auto control = std::make_shared<ReplayControl>();
    control->speed.store(0.0);
    auto [shutdown, shutdown_rx] = watch(false);
    auto feed = record::replay_subscribe(runtime.executor(), std::move(*reader), control,
                                         std::move(shutdown_rx));
    applied +=
        block_on(runtime.executor(), [](record::ReplayChannels channels) -> Task<std::uint64_t> {
          using namespace asio::experimental::awaitable_operators;
          auto [depths, others] = co_await (into_book(channels.depth) && drain_others(channels));
          co_return depths + others;
        }(std::move(feed)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(applied));
}
BENCHMARK(BM_ReplaySourceIntoBook)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
