/*
 * Reduces both book sides to two size totals and derives the pressure and the imbalance from them,
 * while the best bid alone drives the tick counts. The history lives in the tracker's windows, so
 * a result depends on the calls before it, and repeating a call with the same book still changes
 * later figures.
 */
#include "model/metrics.hpp"

#include <cmath>
#include <limits>

namespace quillmere {

namespace {

constexpr std::size_t kMinPressuresForZ = 5;
constexpr double kFlatDeviation = 1e-9;
constexpr double kTickThreshold = 1e-5;

// Level sizes come off the wire unchecked; saturate instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  // Subtracting a negative number can only overflow upwards, so the sign of b picks the limit: 1
  // minus the smallest int64 gives the largest.
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

std::int64_t total_size(const std::vector<AggregatedLevel>& levels) {
  std::int64_t total = 0;
  for (const auto& level : levels) total = saturating_add(total, level.total_size);
  return total;
}

}  // namespace

MetricsSnapshot MetricsTracker::update(const std::vector<AggregatedLevel>& bids,
                                       const std::vector<AggregatedLevel>& asks,
                                       std::optional<double> best_bid) {
  const std::int64_t bid_size = total_size(bids);
  const std::int64_t ask_size = total_size(asks);

  MetricsSnapshot snapshot;
  snapshot.pressure =
      ask_size > 0 ? static_cast<double>(bid_size) / static_cast<double>(ask_size) : 1.0;

  pressure_history_.push(snapshot.pressure);
  // The current pressure is already in the window and so counts towards its own mean. After 1, 1,
  // 1, 1, 2 the mean is 1.2, the deviation 0.4 and z is 2.
  const std::size_t n = pressure_history_.size();
  if (n >= kMinPressuresForZ) {
    // Summed oldest first, population variance: the figures must match bit for bit.
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += pressure_history_[i];
    const double mean = sum / static_cast<double>(n);
    double squares = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      const double d = pressure_history_[i] - mean;
      squares += d * d;
    }
    const double deviation = std::sqrt(squares / static_cast<double>(n));
    snapshot.z = deviation > kFlatDeviation ? (snapshot.pressure - mean) / deviation : 0.0;
  }

  const std::int64_t depth = saturating_add(bid_size, ask_size);
  // An empty book has no imbalance to divide out; the windows and their sums then stay as they
  // were. Sizes 300 and 100 give 200 / 400 = 0.5.
  if (depth > 0) {
    const double imbalance =
        static_cast<double>(saturating_sub(bid_size, ask_size)) / static_cast<double>(depth);
    imbalance_5_.push(imbalance);
    imbalance_20_.push(imbalance);
    imbalance_100_.push(imbalance);
  }

  // A missing bid leaves last_bid_ alone, so the next known bid is compared across the gap. The
  // first bid only sets the reference.
  if (best_bid) {
    if (last_bid_) {
      if (*best_bid > *last_bid_ + kTickThreshold) {
        tick_history_.push(1);
      } else if (*best_bid < *last_bid_ - kTickThreshold) {
        tick_history_.push(-1);
      }
    }
    last_bid_ = best_bid;
  }

  for (std::size_t i = 0; i < tick_history_.size(); ++i) {
    if (tick_history_[i] > 0) ++snapshot.upticks;
    if (tick_history_[i] < 0) ++snapshot.downticks;
  }
  snapshot.cum100 = imbalance_100_.sum;
  snapshot.cum20 = imbalance_20_.sum;
  snapshot.cum5 = imbalance_5_.sum;
  return snapshot;
}

}  // namespace quillmere
