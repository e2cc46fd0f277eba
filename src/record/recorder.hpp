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

#include "record/format.hpp"

namespace quillmere::record {

struct RecorderOptions {
  std::string dir;
  std::string symbol;
  std::string source;  // "ws", "quic" or "direct"
  std::string url;     // stored with any API key removed
  // Bytes waiting for the disk beyond which messages are dropped.
  std::size_t queue_bytes = 16u << 20;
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
  void record(std::span<const std::uint8_t> payload);
  // Writes what is queued, fsyncs and closes the file; later records are ignored. Idempotent.
  void finish();

  const std::string& path() const { return path_; }
  std::uint64_t recorded() const { return recorded_.load(); }
  std::uint64_t dropped() const { return dropped_total_.load(); }

 private:
  Recorder(RecorderOptions options, std::string path, Writer writer);
  void run();
  void fail(std::error_code ec);

  RecorderOptions options_;
  std::string path_;
  Writer writer_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string queue_;  // whole frames, ready for the writer
  std::uint64_t dropped_ = 0;
  std::int64_t first_drop_ns_ = 0;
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
