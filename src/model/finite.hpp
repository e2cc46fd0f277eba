// Numbers from outside (a broker field left unset, a relay float, a band message) can be NaN
// or infinite, and none of those means anything on the screen. Sources pass every record
// through these where they make it, so no consumer has to care.
#pragma once

#include <cmath>

#include "model/feed_records.hpp"

namespace quillmere {

// A row written with a price that is not a number cannot be shown, and the row it replaces is
// out of date: the update removes the row at its position instead.
inline void keep_finite(DepthUpdate& u) {
  if (std::isfinite(u.price)) return;
  u.price = 0.0;
  u.operation = DepthOperation::Delete;
}

// A trade print without a usable price says nothing for the tape or the chart.
inline bool has_finite_price(const TradeUpdate& t) {
  return std::isfinite(t.price);
}

// 0.0 already means "no number here" to the consumers of these records.
inline void keep_finite(RtVolumeUpdate& u) {
  if (!std::isfinite(u.total_volume)) u.total_volume = 0.0;
  if (!std::isfinite(u.vwap)) u.vwap = 0.0;
}

inline void keep_finite(LuldUpdate& u) {
  if (!std::isfinite(u.limit_up)) u.limit_up = 0.0;
  if (!std::isfinite(u.limit_down)) u.limit_down = 0.0;
}

}  // namespace quillmere
