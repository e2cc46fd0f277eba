// Reading a quiet feed at the screen's pace. The screen draws at most once per frame gap, so a
// message that comes between two frames is shown in the second either way: reading the socket
// for each one as it comes costs a wake-up, a read and a hand-over per message and shows
// nothing sooner. So the screen says when it can draw next, and the feed's reader, once a read
// has brought something, waits until then before it reads again: everything that came
// meanwhile is read, handed over and drawn together, right when the frame is due.
//
// A busy feed is read as it comes. Its reads bring many messages each already, a frame's worth
// of its datagrams could outgrow a socket's receive buffer, and at full speed a reader that
// waits would only lower the rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillmere {

class FramePace {
 public:
  // The shortest time between two frames.
  static constexpr std::int64_t kFrameGapNs = 16'000'000;

  // Steady-clock nanoseconds, the clock of both sides.
  static std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // The screen, after writing a frame at `now_ns`.
  void drawn(std::int64_t now_ns) {
    next_frame_ns_.store(now_ns + kFrameGapNs, std::memory_order_relaxed);
  }
  // The earliest the screen draws again; 0 until it has drawn once.
  std::int64_t next_frame_ns() const { return next_frame_ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> next_frame_ns_{0};
};

using SharedFramePace = std::shared_ptr<FramePace>;

// One reader's side of the pace: after each read, how long to wait before the next. Without a
// pace (no screen tells its frames, as while recording, whose records keep the time each
// message came) it never waits.
class ReadPacer {
 public:
  // Above this many messages a second the feed is read as it comes.
  static constexpr std::uint64_t kMaxPacedRate = 5000;

  explicit ReadPacer(SharedFramePace pace = nullptr) : pace_(std::move(pace)) {}

  // After a read at `now_ns` (steady clock) that brought `messages` messages: nanoseconds to
  // wait before reading again, 0 to read at once. A read that brought nothing waits for the
  // socket as usual, so the first message after a quiet spell is read as it comes.
  std::int64_t wait_after(std::size_t messages, std::int64_t now_ns);

 private:
  static constexpr std::int64_t kWindowNs = 100'000'000;
  // How long before a frame falls due a read meant for it is made, and how long after one the
  // read for the next frame: more than the screen takes to wake for the change bell.
  static constexpr std::int64_t kLeadNs = 1'000'000;
  static constexpr std::int64_t kLateNs = 1'000'000;
  static constexpr std::uint64_t kMaxPerWindow = kMaxPacedRate * kWindowNs / 1'000'000'000;

  SharedFramePace pace_;
  std::int64_t window_start_ns_ = 0;
  std::uint64_t in_window_ = 0;    // messages read since window_start_ns_
  std::uint64_t last_window_ = 0;  // messages in the window before, when it was the last
};

}  // namespace quillmere
