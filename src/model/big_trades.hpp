// The size from which a trade counts as big: fixed by the user, or worked out from the run's own
// trades as ten times the median size of the latest ones, never under a floor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere {

class BigTradeThreshold {
 public:
  static constexpr std::size_t kWindow = 1000;   // the latest trades the median is taken over
  static constexpr std::int64_t kMultiple = 10;  // times the median
  static constexpr std::int64_t kFloor = 100;    // shares; also the value before any trade
  // The median is worked out again after this many trades (every trade while the window is
  // younger than that), so a trade costs a store and, on average, a few comparisons.
  static constexpr std::size_t kRecomputeEvery = 64;

  explicit BigTradeThreshold(std::optional<std::int64_t> fixed = std::nullopt);

  void add(std::int64_t size);
  std::int64_t value() const { return value_; }
  bool is_big(std::int64_t size) const { return size >= value_; }

 private:
  void recompute();

  bool fixed_;
  std::int64_t value_;
  std::vector<std::int64_t> window_;  // a ring once full; `next_` is the oldest
  std::size_t next_ = 0;
  std::size_t since_recompute_ = 0;
  std::vector<std::int64_t> scratch_;
};

}  // namespace quillmere
