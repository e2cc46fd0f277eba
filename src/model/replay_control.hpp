// The state a replay shares with the interface: the recorded clock it has reached, its speed,
// pause and end. The replay source writes the clock and the end; the interface's keys write the
// speed and the pause. Single writer per field, so plain atomic loads and stores do.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace quillmere {

struct ReplayControl {
  enum class End : int { Playing = 0, Finished = 1, Truncated = 2 };

  static constexpr double kMinSpeed = 0.125;
  static constexpr double kMaxSpeed = 64.0;

  std::atomic<double> speed{1.0};  // 0 = as fast as the viewer can apply
  std::atomic<bool> paused{false};
  std::atomic<std::int64_t> clock_ns{0};  // recorded UTC time of the last message applied
  std::atomic<End> end{End::Playing};

  // The keys ">" and "<": double or halve within the bounds. The unbounded speed 0 stays as
  // it is on ">" and drops to the fastest paced speed on "<".
  void faster() {
    const double s = speed.load();
    if (s > 0.0) speed.store(s * 2.0 > kMaxSpeed ? kMaxSpeed : s * 2.0);
  }
  void slower() {
    const double s = speed.load();
    speed.store(s == 0.0 ? kMaxSpeed : (s / 2.0 < kMinSpeed ? kMinSpeed : s / 2.0));
  }
};

using SharedReplay = std::shared_ptr<ReplayControl>;

}  // namespace quillmere
