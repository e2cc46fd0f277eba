#include "record/recorder.hpp"

#include <fmt/chrono.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <utility>

#include "core/logging.hpp"
#include "core/memory.hpp"

namespace quillmere::record {

namespace {

// Recording is part of the program, not of a source, so it logs under the entry point's target.
constexpr std::string_view kTarget = "quillmere_tui";
using namespace std::chrono_literals;
// Data reaches the disk at least this often, which is what a crash can lose.
constexpr auto kFlushInterval = 1s;
// The writer wakes early once this much waits, to keep its batches (and the queue) small.
constexpr std::size_t kBatchBytes = 128 * 1024;
// Each of the two buffers (the queue filling, the batch being written) starts with this much,
// which holds a batch and what comes while the writer wakes.
constexpr std::size_t kBufferBytes = kBatchBytes + kBatchBytes / 4;
// A buffer grown past this by a backlog is let go once written.
constexpr std::size_t kKeptBytes = 2 * kBatchBytes;

std::string file_stem(const std::string& symbol, std::int64_t start_ns) {
  std::string name;
  for (char c : symbol) name.push_back(c == '/' || c == '\0' ? '_' : c);
  // The name says Z, so it is built from UTC explicitly: fmt formats a system-clock time
  // point in the local zone.
  const std::time_t secs = static_cast<std::time_t>(start_ns / 1'000'000'000);
  std::tm utc{};
  ::gmtime_r(&secs, &utc);
  return fmt::format("{}-{:%Y%m%dT%H%M%S}Z", name, utc);
}

std::error_code make_folder(const std::string& dir) {
  std::error_code ec;
  // "recs/" names the same folder as "recs"; without the trailing separator its parent is
  // not taken for the folder itself (and made with the default mode).
  std::filesystem::path path = std::filesystem::path(dir).lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  if (std::filesystem::is_directory(path, ec)) return {};
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec;
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  return {};
}

}  // namespace

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Recorder> Recorder::start(const RecorderOptions& options) {
  const std::int64_t start = now_ns();
  if (auto ec = make_folder(options.dir)) {
    logging::warn(kTarget, "Recording disabled: {}: {}", options.dir, ec.message());
    return nullptr;
  }
  const std::string stem =
      (std::filesystem::path(options.dir) / file_stem(options.symbol, start)).string();
  std::string path = stem + ".qmrec";
  auto writer = Writer::create(path);
  // Two runs of one symbol within a second (a quick switch back) must not share a file.
  for (int n = 2; !writer && writer.error() == std::errc::file_exists && n < 100; ++n) {
    path = fmt::format("{}-{}.qmrec", stem, n);
    writer = Writer::create(path);
  }
  if (!writer) {
    logging::warn(kTarget, "Recording disabled: {}: {}", path, writer.error().message());
    return nullptr;
  }
  Header header{kFormatVersion,    options.symbol, options.source, strip_api_key(options.url),
                QUILLMERE_VERSION, start};
  const std::string payload = encode_header(header);
  std::string frame;
  append_frame(frame, FrameKind::Header, start,
               {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
  std::error_code ec = writer->append_frames(frame);
  if (!ec) ec = writer->flush();
  if (ec) {
    logging::warn(kTarget, "Recording disabled: {}: {}", path, ec.message());
    return nullptr;
  }
  logging::info(kTarget, "Recording {} to {}", options.symbol, path);
  std::shared_ptr<Recorder> recorder(new Recorder(options, path, std::move(*writer)));
  recorder->thread_ = std::thread([r = recorder.get()] { r->run(); });
  return recorder;
}

Recorder::Recorder(RecorderOptions options, std::string path, Writer writer)
    : options_(std::move(options)), path_(std::move(path)), writer_(std::move(writer)) {
  queue_.reserve(kBufferBytes);
}

Recorder::~Recorder() {
  finish();
}

void Recorder::record(std::span<const std::uint8_t> payload, std::int64_t now) {
  if (!active_.load(std::memory_order_relaxed)) return;
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() + kFrameHeadSize + payload.size() > options_.queue_bytes) {
      if (dropped_++ == 0) first_drop_ns_ = now;
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    append_frame(queue_, FrameKind::Message, now, payload);
    wake = queue_.size() >= kBatchBytes;
  }
  recorded_.fetch_add(1, std::memory_order_relaxed);
  if (wake) wake_.notify_one();
}

void Recorder::record_book_reset() {
  if (!active_.load(std::memory_order_relaxed)) return;
  const std::int64_t now = now_ns();
  std::lock_guard lock(mutex_);
  mark_drops();
  append_frame(queue_, FrameKind::BookReset, now, {});
}

void Recorder::mark_drops() {
  if (dropped_ == 0) return;
  // The drops came after everything queued so far and before anything queued from here.
  const std::string gap = encode_gap(dropped_);
  append_frame(queue_, FrameKind::Gap, first_drop_ns_,
               {reinterpret_cast<const std::uint8_t*>(gap.data()), gap.size()});
  marked_drops_ += std::exchange(dropped_, 0);
}

void Recorder::finish() {
  std::call_once(finished_, [this] {
    active_.store(false);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (auto ec = writer_.close(now_ns()); ec && !failed_.load()) fail(ec);
  });
}

void Recorder::fail(std::error_code ec) {
  // One line however the failure goes on: recording is over from here.
  active_.store(false);
  if (!failed_.exchange(true)) {
    logging::warn(kTarget, "Recording stopped: {}: {}", path_, ec.message());
  }
}

void Recorder::run() {
  std::string batch;
  batch.reserve(kBufferBytes);
  auto next_flush = std::chrono::steady_clock::now() + kFlushInterval;
  auto next_warn = std::chrono::steady_clock::now();
  std::uint64_t unreported = 0;
  bool failed = false;
  for (;;) {
    std::uint64_t dropped = 0;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      if (failed) {
        // Nothing more is written: sleep until the run ends, not until a deadline now past.
        wake_.wait(lock, [&] { return stopping_; });
      } else {
        wake_.wait_until(lock, next_flush,
                         [&] { return stopping_ || queue_.size() >= kBatchBytes; });
      }
      mark_drops();
      batch.swap(queue_);
      queue_.clear();
      dropped = std::exchange(marked_drops_, 0);
      stopping = stopping_;
    }
    if (failed) {
      batch.clear();
      if (stopping) return;
      continue;
    }
    std::error_code ec = writer_.append_frames(batch);
    batch.clear();
    if (batch.capacity() > kKeptBytes) {
      // What a backlog took (the writer waited for the disk, or for a core) goes back once
      // it is written, the buffer's and what the allocator kept of it.
      batch = std::string();
      batch.reserve(kBufferBytes);
      give_back_memory();
    }
    if (!ec) unreported += dropped;
    const auto now = std::chrono::steady_clock::now();
    if (unreported > 0 && now >= next_warn) {
      logging::warn(kTarget, "Recording {}: disk too slow, {} messages dropped", options_.symbol,
                    unreported);
      unreported = 0;
      next_warn = now + 1s;
    }
    if (!ec && now >= next_flush) {
      ec = writer_.flush();
      next_flush = now + kFlushInterval;
    }
    if (ec) {
      fail(ec);
      failed = true;
    }
    if (stopping) return;
  }
}

}  // namespace quillmere::record
