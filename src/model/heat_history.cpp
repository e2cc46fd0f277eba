/*
 * Keeps books and trades as fixed-point columns in a ring addressed by slice number modulo
 * kHeatColumns. Both writers go through claim, which hands out a slice's column and refuses one
 * that already holds a newer slice; the readers compare the stored slice number, since many slices
 * share a column. Books must come in rising slice order, while a trade may come late as long as
 * its slice is still within the ring.
 */
#include "model/heat_history.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quillmere {

namespace {

// Price in kHeatPriceUnit; nothing for a price that is not a positive finite number in range.
std::optional<std::int64_t> to_units(double price) {
  // The upper bound keeps llround within 64 bits: 1e12 comes to 1e16 units.
  if (!std::isfinite(price) || price <= 0.0 || price > 1e12) return std::nullopt;
  return std::llround(price / kHeatPriceUnit);
}

}  // namespace

bool HeatLevels::push_back(HeatLevel level) {
  // clear leaves base_ as it was, so the first level after it sets a new one. With 1,000,000 kept
  // first, 999,900 is stored as -100.
  if (packed_.empty()) base_ = level.price;
  const std::int64_t offset = level.price - base_;
  if (offset < std::numeric_limits<std::int32_t>::min() ||
      offset > std::numeric_limits<std::int32_t>::max()) {
    return false;
  }
  const std::int64_t size =
      std::clamp<std::int64_t>(level.size, 0, std::numeric_limits<std::uint32_t>::max());
  packed_.push_back(Packed{static_cast<std::int32_t>(offset), static_cast<std::uint32_t>(size)});
  return true;
}

HeatColumn* HeatmapHistory::claim(std::int64_t slice) {
  if (ring_.empty()) ring_.resize(kHeatColumns);
  HeatColumn& column = ring_[static_cast<std::size_t>(slice) % kHeatColumns];
  if (column.slice > slice) return nullptr;
  if (column.slice < slice) {
    column.slice = slice;
    column.has_book = false;
    column.levels.clear();
    column.trades.clear();
    // Room for the most a slice's book keeps, once: the vector never grows past it. Trades
    // grow their vector as they come (most slices see a few prices, if any), up to the cap.
    column.levels.reserve(2 * kHeatLevelsPerSide);
    column.best_bid = column.best_ask = 0;
  }
  return &column;
}

void HeatmapHistory::record_book(std::int64_t slice, std::span<const AggregatedLevel> bids,
                                 std::span<const AggregatedLevel> asks) {
  if (slice < 0 || slice <= book_latest_) return;
  HeatColumn* column = claim(slice);
  if (!column) return;
  column->has_book = true;
  column->levels.clear();
  column->best_bid = column->best_ask = 0;
  auto add = [&](std::span<const AggregatedLevel> side, std::int64_t& best) {
    // A row skipped for its price still uses up one of the side's places. The first price kept
    // becomes the best, so each side has to come best first.
    for (std::size_t i = 0; i < side.size() && i < kHeatLevelsPerSide; ++i) {
      const auto price = to_units(side[i].price);
      if (!price) continue;
      if (!column->levels.push_back(HeatLevel{*price, side[i].total_size})) continue;
      if (best == 0) best = *price;
    }
  };
  add(bids, column->best_bid);
  add(asks, column->best_ask);
  // The slices in between had this book all through; at most one ring's worth is written.
  if (book_latest_ >= 0) {
    // After a book in slice 10, one in slice 13 also fills 11 and 12. After a jump from 10 to 5000
    // the filling starts at 2601, so it never comes round to the column just written for 5000.
    const std::int64_t first =
        std::max(book_latest_ + 1, slice - static_cast<std::int64_t>(kHeatColumns) + 1);
    for (std::int64_t s = first; s < slice; ++s) {
      HeatColumn* gap = claim(s);
      if (!gap) continue;
      gap->has_book = true;
      gap->levels = column->levels;
      gap->best_bid = column->best_bid;
      gap->best_ask = column->best_ask;
    }
  }
  book_latest_ = slice;
  latest_ = std::max(latest_, slice);
}

void HeatmapHistory::record_trade(std::int64_t slice, double price, std::int64_t size) {
  const auto units = to_units(price);
  if (!units || size <= 0 || slice < 0) return;
  // With latest_ at 2405, slices up to 5 are dropped. claim would not refuse them all: a column no
  // newer slice has used would take the old one.
  if (latest_ >= 0 && slice <= latest_ - static_cast<std::int64_t>(kHeatColumns)) return;
  HeatColumn* column = claim(slice);
  if (!column) return;
  latest_ = std::max(latest_, slice);
  for (auto& t : column->trades) {
    if (t.price == *units) {
      t.size += size;
      return;
    }
  }
  // At the cap a new price is dropped, while prices already kept go on adding size.
  if (column->trades.size() < kHeatTradesPerColumn)
    column->trades.push_back(HeatLevel{*units, size});
}

const HeatColumn* HeatmapHistory::column(std::int64_t slice) const {
  if (ring_.empty() || slice < 0 || slice > latest_) return nullptr;
  const HeatColumn& column = ring_[static_cast<std::size_t>(slice) % kHeatColumns];
  return column.slice == slice ? &column : nullptr;
}

const HeatColumn* HeatmapHistory::book_column(std::int64_t slice) const {
  if (book_latest_ < 0) return nullptr;
  const HeatColumn* c = column(std::min(slice, book_latest_));
  return c && c->has_book ? c : nullptr;
}

std::size_t HeatmapHistory::capacity_bytes() const {
  std::size_t bytes = ring_.capacity() * sizeof(HeatColumn);
  // Capacities count here, not sizes, as clear keeps the storage.
  for (const auto& c : ring_) {
    bytes +=
        c.levels.capacity() * HeatLevels::kBytesPerLevel + c.trades.capacity() * sizeof(HeatLevel);
  }
  return bytes;
}

}  // namespace quillmere
