/*
 * Each added size goes into a ring, and from time to time a copy of the ring yields a new cached
 * threshold; a fixed threshold skips all of this.
 */
#include "model/big_trades.hpp"

#include <algorithm>
#include <limits>

namespace quillmere {

BigTradeThreshold::BigTradeThreshold(std::optional<std::int64_t> fixed)
    : fixed_(fixed.has_value()), value_(fixed.value_or(kFloor)) {
  if (!fixed_) {
    window_.reserve(kWindow);
    scratch_.reserve(kWindow);
  }
}

void BigTradeThreshold::add(std::int64_t size) {
  if (fixed_) return;
  if (window_.size() < kWindow) {
    window_.push_back(size);
  } else {
    window_[next_] = size;
    next_ = (next_ + 1) % kWindow;
  }
  // The size is stored first, so the median never reads an empty window.
  if (++since_recompute_ >= kRecomputeEvery || window_.size() < kRecomputeEvery) recompute();
}

void BigTradeThreshold::recompute() {
  since_recompute_ = 0;
  // Selection reorders its input, so it works on a copy; the ring must keep arrival order for
  // `next_`.
  scratch_.assign(window_.begin(), window_.end());
  // The upper median: of 1, 2 and 3 shares the middle one, of 2 and 4 shares 4.
  const auto middle = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 2);
  std::nth_element(scratch_.begin(), middle, scratch_.end());
  // Raising negatives to 0 keeps the multiplication below from overflowing downwards.
  const std::int64_t median = std::max<std::int64_t>(*middle, 0);
  const std::int64_t limit = std::numeric_limits<std::int64_t>::max() / kMultiple;
  value_ = std::max(kFloor,
                    median > limit ? std::numeric_limits<std::int64_t>::max() : median * kMultiple);
}

}  // namespace quillmere
