// Short-term order-flow indicators of the statistics line, advanced once per drawn frame in
// which the book changed.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "book.hpp"

namespace quillmere {

struct MetricsSnapshot {
  std::optional<double> z;  // absent while fewer than 5 pressures are known
  double pressure = 1.0;
  double cum100 = 0.0;
  double cum20 = 0.0;
  double cum5 = 0.0;
  std::uint32_t upticks = 0;
  std::uint32_t downticks = 0;
};

class MetricsTracker {
 public:
  MetricsTracker();

  // `bids` highest first and `asks` lowest first, both cut to the display depth; `best_bid`
  // from the book's rows.
  MetricsSnapshot update(const std::vector<AggregatedLevel>& bids,
                         const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid);

 private:
  // Filled in by the implementation: fixed-capacity queues so that update() allocates
  // nothing once they are full.
  struct State;
  std::optional<double> last_bid_;
  std::vector<double> pressure_history_;  // placeholder layout, see metrics.cpp
};

}  // namespace quillmere
