// The recording exporter against the viewer's replay, on one recording of the simulator's own
// stream (realistic depth, trade and volume envelopes, 100 µs apart, so 20 s of recorded time):
// `qmrec events` and `qmrec book --every 1s --levels 10` writing their CSV to /dev/null, and the
// replay source at speed 0 through the depth channel into a book as the viewer runs it. Every
// rate is depth records a second of wall time, so the three compare directly; the CPU column is
// the whole process's (the replay works on the runtime's threads), for a machine that is busy
// with other work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "envelopes.hpp"
#include "market.hpp"
#include "model/book.hpp"
#include "qmrec/exports.hpp"
#include "record/format.hpp"
#include "record/replay_source.hpp"

using namespace quillmere;

namespace {

constexpr std::size_t kMessages = 200'000;
constexpr std::int64_t kSpacingNs = 100'000;
constexpr std::int64_t kStartNs = 1'797'000'000'000'000'000;

// Written once per run, flushed every 10,000 frames as a recorder flushes about once a second.
const std::string& recording() {
  static const std::string path = [] {
    const auto file = std::filesystem::temp_directory_path() /
                      ("qmrec-bench-" + std::to_string(::getpid()) + ".qmrec");
    std::filesystem::remove(file);
    auto writer = record::Writer::create(file.string());
    record::Header header;
    header.symbol = "ABAT";
    header.source = "ws";
    const std::string head = record::encode_header(header);
    static_cast<void>(
        writer->append(record::FrameKind::Header, kStartNs,
                       {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
    sim::Market market("ABAT", 7);
    const auto wall = std::chrono::system_clock::now();
    std::string payload;
    for (std::size_t i = 0; i < kMessages; ++i) {
      payload.clear();
      sim::encode_event(payload, i + 1, market.symbol(), market.next(wall));
      static_cast<void>(writer->append(
          record::FrameKind::Message, kStartNs + static_cast<std::int64_t>(i + 1) * kSpacingNs,
          {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()}));
      if ((i + 1) % 10'000 == 0) static_cast<void>(writer->flush());
    }
    static_cast<void>(
        writer->close(kStartNs + static_cast<std::int64_t>(kMessages + 1) * kSpacingNs));
    std::atexit([] { std::filesystem::remove(recording()); });
    return file.string();
  }();
  return path;
}

record::Reader open_recording() {
  return std::move(*record::Reader::open_file(recording()));
}

// The depth records in the file: the events table has one row for each.
std::uint64_t depth_records() {
  static const std::uint64_t count = [] {
    std::uint64_t newlines = 0;
    qmrec::CsvWriter out([&](std::string_view bytes) {
      for (const char c : bytes) newlines += c == '\n';
      return std::error_code{};
    });
    auto reader = open_recording();
    static_cast<void>(qmrec::export_events(reader, {}, out));
    return newlines - 1;
  }();
  return count;
}

template <class Export>
void run_export(benchmark::State& state, Export&& run) {
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    auto reader = open_recording();
    qmrec::CsvWriter out(qmrec::fd_sink(null));
    if (run(reader, out)) state.SkipWithError("export failed");
  }
  ::close(null);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depth_records()));
}

void BM_QmrecEvents(benchmark::State& state) {
  run_export(state, [](record::Reader& reader, qmrec::CsvWriter& out) {
    return qmrec::export_events(reader, {}, out);
  });
}
BENCHMARK(BM_QmrecEvents)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_QmrecBookEverySecond(benchmark::State& state) {
  run_export(state, [](record::Reader& reader, qmrec::CsvWriter& out) {
    return qmrec::export_book(reader, {.every_ns = qmrec::kNsPerSecond, .levels = 10, .window = {}},
                              out);
  });
}
BENCHMARK(BM_QmrecBookEverySecond)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Takes what is waiting in one go, as the viewer's depth forwarder does.
Task<void> into_book(Receiver<DepthItem>& depth) {
  L2Book book("ABAT");
  std::vector<DepthItem> batch;
  while (co_await depth.recv_all(batch, 1000)) {
    for (auto& item : batch) {
      if (auto* d = std::get_if<DepthUpdate>(&item)) {
        book.apply_update(std::move(*d));
      } else {
        book.clear();
      }
    }
    batch.clear();
  }
}

template <class T>
Task<void> drain(Receiver<T>& rx) {
  std::vector<T> batch;
  while (co_await rx.recv_all(batch, 1000)) batch.clear();
}

// The baseline: the replay source at speed 0 into a book on the worker pool, the other
// channels drained.
void BM_ReplaySourceIntoBook(benchmark::State& state) {
  Runtime runtime(2);
  for (auto _ : state) {
    auto control = std::make_shared<ReplayControl>();
    control->speed.store(0.0);
    auto [shutdown, shutdown_rx] = watch(false);
    auto feed = record::replay_subscribe(runtime.executor(), open_recording(), control,
                                         std::move(shutdown_rx));
    block_on(runtime.executor(), [](record::ReplayChannels channels) -> Task<void> {
      using namespace asio::experimental::awaitable_operators;
      co_await (into_book(channels.depth) && drain(channels.trades) && drain(channels.rt_volume) &&
                drain(channels.company) && drain(channels.status));
    }(std::move(feed)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * depth_records()));
}
BENCHMARK(BM_ReplaySourceIntoBook)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
