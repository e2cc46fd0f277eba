// Short-term order-flow indicators of the statistics line, advanced once per drawn frame in
// which the book changed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "model/book.hpp"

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

namespace detail {

// A first-in first-out window of at most N values stored inline, so the tracker never
// allocates. Pushing onto a full window hands back the value that fell out.
template <class T, std::size_t N>
class FixedWindow {
 public:
  std::size_t size() const { return count_; }

  std::optional<T> push(T value) {
    if (count_ < N) {
      slots_[wrap(head_ + count_)] = value;
      ++count_;
      return std::nullopt;
    }
    T dropped = slots_[head_];
    slots_[head_] = value;
    head_ = wrap(head_ + 1);
    return dropped;
  }

  // Index 0 is the oldest value.
  T operator[](std::size_t i) const { return slots_[wrap(head_ + i)]; }

 private:
  static std::size_t wrap(std::size_t i) { return i >= N ? i - N : i; }

  std::array<T, N> slots_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace detail

class MetricsTracker {
 public:
  MetricsTracker() = default;

  // `bids` highest first and `asks` lowest first, both cut to the display depth; `best_bid`
  // from the book's rows. Allocates nothing.
  MetricsSnapshot update(const std::vector<AggregatedLevel>& bids,
                         const std::vector<AggregatedLevel>& asks, std::optional<double> best_bid);

 private:
  // Kept as running sums (add the new value, subtract the one that falls out) rather than
  // recomputed, so they carry that scheme's rounding drift on purpose.
  template <std::size_t N>
  struct ImbalanceWindow {
    detail::FixedWindow<double, N> values;
    double sum = 0.0;
    void push(double imbalance) {
      sum += imbalance;
      if (auto dropped = values.push(imbalance)) sum -= *dropped;
    }
  };

  std::optional<double> last_bid_;
  detail::FixedWindow<double, 20> pressure_history_;
  ImbalanceWindow<5> imbalance_5_;
  ImbalanceWindow<20> imbalance_20_;
  ImbalanceWindow<100> imbalance_100_;
  detail::FixedWindow<std::int8_t, 20> tick_history_;
};

}  // namespace quillmere
