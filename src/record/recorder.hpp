// Records one symbol run to a file without ever holding up the feed: producers only append
// to a bounded in-memory buffer; a thread of the recorder's own compresses and writes. When
// the disk falls behind, messages are dropped (and the drop marked in the file), never
// waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "core/wall_clock.hpp"
#include "record/format.hpp"

namespace quillmere::record {

struct RecorderOptions {
  std::string dir;
  std::string symbol;
  std::string source;  // "ws", "quic" or "direct"
  std::string url;     // stored with any API key removed
  // Bytes waiting for the disk beyond which messages are dropped: seconds of a busy feed.
  std::size_t queue_bytes = 4u << 20;
};

class Recorder {
 public:
  // Creates the folder (0700) when missing and a new file in it, and logs where it records.
  // When either fails, logs one WARN naming the path and the reason and returns nothing.
  static std::shared_ptr<Recorder> start(const RecorderOptions& options);

  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Stores a copy of one payload with the current time. Any thread; never waits for the disk.
  void record(std::span<const std::uint8_t> payload) { record(payload, wall_now_ns()); }
  // The same with the time it was received (nanoseconds since 1970), which the records made of
  // it carry too, so that a replay gives them back the time they had live.
  void record(std::span<const std::uint8_t> payload, std::int64_t time_ns);
  // Marks, with the current time, where the source started its book over. Any thread; never
  // waits for the disk. Never dropped, even past the queue's bound (it is a bare frame head): a
  // replay without it would mix the rows of two connections. Messages dropped before it are
  // marked before it.
  void record_book_reset();
  // Writes what is queued, fsyncs and closes the file; later records are ignored. Idempotent.
  void finish();

  const std::string& path() const { return path_; }
  std::uint64_t recorded() const { return recorded_.load(); }
  std::uint64_t dropped() const { return dropped_total_.load(); }

 private:
  Recorder(RecorderOptions options, std::string path, Writer writer);
  void run();
  void fail(std::error_code ec);
  // Queues the gap frame of the messages dropped so far, if any. Called with mutex_ held.
  void mark_drops();

  RecorderOptions options_;
  std::string path_;
  Writer writer_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string queue_;  // whole frames, ready for the writer
  std::uint64_t dropped_ = 0;
  std::int64_t first_drop_ns_ = 0;
  std::uint64_t marked_drops_ = 0;  // drops marked in the queue and not yet logged
  bool stopping_ = false;

  std::atomic<bool> active_{true};
  std::atomic<bool> failed_{false};
  std::atomic<std::uint64_t> recorded_{0};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::once_flag finished_;
  std::thread thread_;
};

// UTC nanoseconds now.
std::int64_t now_ns();

}  // namespace quillmere::record
