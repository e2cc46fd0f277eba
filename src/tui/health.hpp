// The feed health line: rates over the last second, the age of the latest depth update, gaps
// and reconnections in this run, the transport, and a warning when a connected feed has sent no
// depth for a while. Times are steady-clock nanoseconds handed in, so tests bring their own.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "core/feed_health.hpp"
#include "model/replay_control.hpp"
#include "term/style.hpp"

namespace quillmere::tui {

inline constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// A connected feed with no depth update for this long is marked stale.
inline constexpr std::int64_t kStaleAfterNs = 5 * kNanosPerSecond;

// What the health line shows.
struct HealthReading {
  double depth_rate = 0.0;  // depth updates per second over about the last second
  double trade_rate = 0.0;
  std::optional<double> last_age;  // seconds since the latest depth update; none before the first
  std::uint64_t gaps = 0;
  std::uint64_t reconnects = 0;
  FeedTransport transport = FeedTransport::Unknown;
  std::optional<double> datagram_share;  // QUIC: the share of messages that came as datagrams
  std::optional<std::int64_t> stale_seconds;
  bool operator==(const HealthReading&) const = default;
};

// Whole seconds without a depth update when the feed is connected and the latest update (or
// the connection, when it came later) is at least kStaleAfterNs old; nothing otherwise.
// `last_depth_ns` and `connected_since_ns` are 0 when unknown.
std::optional<std::int64_t> stale_seconds(bool connected, std::int64_t now_ns,
                                          std::int64_t last_depth_ns,
                                          std::int64_t connected_since_ns);

// Whether a feed that is `connected` should be bringing depth now. A replay keeps its flag up to
// the end, but one that is paused or has played to its end brings none and is never stale; once
// it plays on, the quiet time counts from there.
bool expects_depth(bool connected, const ReplayControl* replay);

// Samples the counters at every frame and turns them into a reading. `connected` is whether
// depth is expected (see expects_depth).
class HealthMeter {
 public:
  HealthReading read(const FeedHealth& health, bool connected, std::int64_t now_ns);

 private:
  struct Sample {
    std::int64_t at_ns;
    std::uint64_t depth_updates;
    std::uint64_t trades;
  };
  std::deque<Sample> samples_;  // oldest first, about the last second and a bit
  bool was_connected_ = false;
  std::int64_t connected_since_ns_ = 0;
};

// " Feed: 412 upd/s  37 trades/s  last 0.03s  gaps 0  reconnects 1  QUIC 48% datagrams", then
// "  STALE 12s" in yellow when stale.
term::Line health_line(const HealthReading& reading);

// "── reconnected 14:32:05 ──" in local time.
std::string tape_break_text(std::int64_t wall_seconds);

}  // namespace quillmere::tui
