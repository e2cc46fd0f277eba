/*
 * Turns the feed's running counters into a reading per frame and formats it as the health line.
 * HealthMeter::read remembers recent samples and when the connection came up, so its calls must
 * follow one steady clock. Staleness is judged apart from the rates, and the finished reading goes
 * to health_line.
 */
#include "tui/health.hpp"

#include <fmt/format.h>

#include <ctime>

#include "tui/text_layout.hpp"

namespace quillmere::tui {

std::optional<std::int64_t> stale_seconds(bool connected, std::int64_t now_ns,
                                          std::int64_t last_depth_ns,
                                          std::int64_t connected_since_ns) {
  if (!connected) return std::nullopt;
  // The later time counts, so a new connection gets the full allowance even if the last update is
  // old. Zero for both means nothing to measure from.
  const std::int64_t since = std::max(last_depth_ns, connected_since_ns);
  if (since <= 0 || now_ns - since < kStaleAfterNs) return std::nullopt;
  return (now_ns - since) / kNanosPerSecond;
}

// A paused or finished replay is quiet by design and must not count as stale. draw_frame passes
// this result to read as `connected`, so resuming also restarts the stale count.
bool expects_depth(bool connected, const ReplayControl* replay) {
  if (!connected) return false;
  return !replay || (!replay->paused.load() && replay->end.load() == ReplayControl::End::Playing);
}

HealthReading HealthMeter::read(const FeedHealth& health, bool connected, std::int64_t now_ns) {
  // Set only on the change to connected, so later frames keep the original start.
  if (connected && !was_connected_) connected_since_ns_ = now_ns;
  was_connected_ = connected;

  const Sample now{now_ns, health.depth_updates.load(std::memory_order_relaxed),
                   health.trades.load(std::memory_order_relaxed)};
  // The rate runs from the newest sample at least a second old (or the oldest there is).
  while (samples_.size() >= 2 && now_ns - samples_[1].at_ns >= kNanosPerSecond) {
    // With samples 2.1, 1.1 and 0.4 seconds old, the first is dropped and the rate runs over 1.1
    // seconds.
    samples_.pop_front();
  }
  HealthReading r;
  // The first call, or one at the same instant, has no time span to divide by and leaves the rates
  // at their defaults.
  if (!samples_.empty() && now_ns > samples_.front().at_ns) {
    const Sample& then = samples_.front();
    const double seconds = static_cast<double>(now_ns - then.at_ns) / 1e9;
    r.depth_rate = static_cast<double>(now.depth_updates - then.depth_updates) / seconds;
    r.trade_rate = static_cast<double>(now.trades - then.trades) / seconds;
  }
  // Added only after the rates are computed, so a sample is never compared with itself.
  samples_.push_back(now);

  const std::int64_t last = health.last_depth_ns.load(std::memory_order_relaxed);
  // An update may be stamped after now_ns was taken; the clamp shows that as age 0.
  if (last > 0) r.last_age = static_cast<double>(std::max<std::int64_t>(now_ns - last, 0)) / 1e9;
  r.gaps = health.gaps.load(std::memory_order_relaxed);
  r.reconnects = health.reconnects.load(std::memory_order_relaxed);
  r.transport = health.transport.load(std::memory_order_relaxed);
  if (r.transport == FeedTransport::Quic) {
    const auto datagrams = health.datagrams.load(std::memory_order_relaxed);
    const auto streams = health.stream_messages.load(std::memory_order_relaxed);
    // Without messages the share stays unset, and the line says just "QUIC".
    if (datagrams + streams > 0) {
      r.datagram_share = static_cast<double>(datagrams) / static_cast<double>(datagrams + streams);
    }
  }
  r.stale_seconds = stale_seconds(connected, now_ns, last, connected ? connected_since_ns_ : 0);
  return r;
}

namespace {

// Small rates keep a decimal, so 0.4 does not read as "0"; a true zero has none.
std::string rate_text(double rate) {
  return rate < 10.0 && rate > 0.0 ? fmt::format("{:.1f}", rate) : fmt::format("{:.0f}", rate);
}

std::string age_text(double seconds) {
  if (seconds < 10.0) return fmt::format("{:.2f}s", seconds);
  if (seconds < 100.0) return fmt::format("{:.1f}s", seconds);
  return fmt::format("{:.0f}s", seconds);
}

std::string transport_text(const HealthReading& r) {
  switch (r.transport) {
    case FeedTransport::WebSocket:
      return "WS";
    case FeedTransport::Quic:
      return r.datagram_share ? fmt::format("QUIC {:.0f}% datagrams", *r.datagram_share * 100.0)
                              : std::string("QUIC");
    case FeedTransport::Direct:
      return "direct";
    case FeedTransport::Replay:
      return "replay";
    case FeedTransport::Unknown:
      break;
  }
  return "--";
}

}  // namespace

term::Line health_line(const HealthReading& r) {
  const term::Style warn = kYellow;
  term::Line line{
      {" Feed: ", kGray},
      {rate_text(r.depth_rate), kWhite},
      {" upd/s  ", kGray},
      {rate_text(r.trade_rate), kWhite},
      {" trades/s  last ", kGray},
      {r.last_age ? age_text(*r.last_age) : std::string("--"), kWhite},
      {"  gaps ", kGray},
      {fmt::format("{}", r.gaps), r.gaps > 0 ? warn : kWhite},
      {"  reconnects ", kGray},
      {fmt::format("{}", r.reconnects), r.reconnects > 0 ? warn : kWhite},
      {"  ", kGray},
      {transport_text(r), kCyan},
  };
  if (r.stale_seconds) line.spans.push_back({fmt::format("  STALE {}s", *r.stale_seconds), warn});
  return line;
}

std::string tape_break_text(std::int64_t wall_seconds) {
  const std::time_t t = static_cast<std::time_t>(wall_seconds);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("── reconnected {:02}:{:02}:{:02} ──", local.tm_hour, local.tm_min,
                     local.tm_sec);
}

}  // namespace quillmere::tui
