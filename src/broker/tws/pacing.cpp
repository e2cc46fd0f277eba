#include "broker/tws/pacing.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere::tws {

TokenBucket::TokenBucket(double per_second, double capacity, Clock::time_point now)
    : per_second_(per_second), capacity_(std::max(1.0, capacity)), tokens_(capacity_), last_(now) {}

TokenBucket::Clock::duration TokenBucket::take(Clock::time_point now) {
  if (now > last_) {
    const std::chrono::duration<double> elapsed = now - last_;
    tokens_ = std::min(capacity_, tokens_ + elapsed.count() * per_second_);
    last_ = now;
  }
  // The tolerance absorbs rounding, so a caller that waited the time we named is never sent
  // back for another nanosecond.
  if (tokens_ >= 1.0 - 1e-9) {
    tokens_ = std::max(0.0, tokens_ - 1.0);
    return Clock::duration::zero();
  }
  const std::chrono::duration<double> wait((1.0 - tokens_) / per_second_);
  // Rounded up, so that waiting exactly this long always yields the token.
  return std::chrono::ceil<Clock::duration>(wait);
}

}  // namespace quillmere::tws
