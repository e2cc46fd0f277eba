// The depth heatmap: resting size by price over time. The history keeps one column per 250 ms
// slice for ten minutes, whatever the feed rate; drawing reads it into the panel where the price
// chart goes.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/book.hpp"
#include "term/buffer.hpp"
#include "term/style.hpp"

namespace quillmere::tui {

inline constexpr std::int64_t kHeatSliceNs = 250'000'000;
inline constexpr std::size_t kHeatColumns = 2400;        // ten minutes of slices
inline constexpr std::size_t kHeatLevelsPerSide = 40;    // book levels kept per side and slice
inline constexpr std::size_t kHeatTradesPerColumn = 32;  // trade prices kept per slice
inline constexpr double kHeatPriceUnit = 1e-4;           // prices are kept in ten-thousandths

struct HeatLevel {
  std::int64_t price = 0;  // in kHeatPriceUnit
  std::int64_t size = 0;
};

// The book and the trades of one slice.
struct HeatColumn {
  std::int64_t slice = -1;        // which slice this is; -1 for none
  std::vector<HeatLevel> levels;  // both sides
  std::vector<HeatLevel> trades;  // volume by price
  std::int64_t best_bid = 0;      // 0: no bid
  std::int64_t best_ask = 0;      // 0: no ask
};

// A ring of kHeatColumns columns indexed by slice number, so a column older than ten minutes is
// simply overwritten; the columns' vectors keep their capacity, which the per-slice caps bound.
class HeatmapHistory {
 public:
  // The book as it stands in `slice`; slices skipped since the last one keep the book of the
  // last (nothing drew, so nothing was seen to change). A slice before the latest is ignored.
  void record_book(std::int64_t slice, std::span<const AggregatedLevel> bids,
                   std::span<const AggregatedLevel> asks);
  // A trade seen in `slice` (the latest recorded slice or a later one).
  void record_trade(std::int64_t slice, double price, std::int64_t size);

  // The column of `slice`, or nothing when it was never recorded or has been overwritten.
  const HeatColumn* column(std::int64_t slice) const;
  std::int64_t latest_slice() const { return latest_; }
  // Bytes held by the columns, for the memory bound.
  std::size_t capacity_bytes() const;

 private:
  HeatColumn& start(std::int64_t slice);

  std::vector<HeatColumn> ring_;
  std::int64_t latest_ = -1;
};

// Kept from frame to frame: where the price axis is centred and its step.
struct HeatmapView {
  std::int64_t centre = 0;  // in kHeatPriceUnit
  std::int64_t step = 0;
  std::vector<double> grid;     // scratch, reused
  std::vector<double> scratch;  // scratch, reused
};

// The colour of a resting size on the ramp: `level` in [0, 1] (the log of the size against the
// log of the scale's top), dark violet to yellow, perceptually even.
term::Color heat_color(double level);
// The same as a shade character and colour for terminals with only 16 colours.
struct HeatShade {
  char32_t ch;
  term::Color color;
};
HeatShade heat_shade(double level);

// The heatmap panel over `area` at slice `now_slice` (the newest column at the right).
void render_heatmap(term::Buffer& buf, const term::Rect& area, const HeatmapHistory& history,
                    std::int64_t now_slice, term::ColorDepth depth, HeatmapView& view);

}  // namespace quillmere::tui
