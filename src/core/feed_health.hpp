// Counters of one run's feed, kept where the data passes (the relay clients, the forwarders) and
// read by the terminal loop for the feed health line. Every counter is a relaxed atomic: a
// message costs an increment, never a lock. Only a reconnection, which is rare, takes the
// mutex of the tape breaks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace quillmere {

// How the run's feed arrives.
enum class FeedTransport : std::uint8_t { Unknown, WebSocket, Quic, Direct, Replay };

// A place in the tape where the feed was lost and came back: before the trade numbered
// `trade_index` (counting every trade of the run from 0), at `wall_seconds` (seconds since
// 1970, UTC).
struct TapeBreak {
  std::uint64_t trade_index = 0;
  std::int64_t wall_seconds = 0;
  bool operator==(const TapeBreak&) const = default;
};

struct FeedHealth {
  static constexpr std::size_t kMaxBreaks = 64;  // the oldest are dropped beyond this

  std::atomic<std::uint64_t> depth_updates{0};
  std::atomic<std::uint64_t> trades{0};  // counted under the tape's lock, see TapeBreak
  // Steady-clock time of the latest depth update in nanoseconds; 0 until the first.
  std::atomic<std::int64_t> last_depth_ns{0};
  std::atomic<std::uint64_t> gaps{0};  // sequence gaps seen (each gap once, however long)
  std::atomic<std::uint64_t> connections{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::int64_t> reconnected_wall_seconds{0};  // of the latest reconnection
  std::atomic<std::uint64_t> datagrams{0};                // QUIC messages by datagram
  std::atomic<std::uint64_t> stream_messages{0};          // QUIC messages on streams
  std::atomic<FeedTransport> transport{FeedTransport::Unknown};

  std::mutex breaks_mutex;
  std::deque<TapeBreak> breaks;  // oldest first

  static std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  static std::int64_t wall_now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  static std::int64_t wall_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  void count_depth_update() { count_depth_updates(1); }
  void count_depth_updates(std::uint64_t n) {
    if (n == 0) return;
    depth_updates.fetch_add(n, std::memory_order_relaxed);
    last_depth_ns.store(steady_now_ns(), std::memory_order_relaxed);
  }

  // A connection was made; every one after the first is a reconnection.
  void note_connected() {
    if (connections.fetch_add(1, std::memory_order_relaxed) > 0) note_reconnected();
  }
  void note_reconnected(std::int64_t at_wall_seconds = wall_now_seconds()) {
    reconnected_wall_seconds.store(at_wall_seconds, std::memory_order_relaxed);
    reconnects.fetch_add(1, std::memory_order_release);
  }
};

using SharedHealth = std::shared_ptr<FeedHealth>;

}  // namespace quillmere
