// The depth heatmap's memory: resting size by price over time, one column per 250 ms of the
// feed's own clock (the time each record was received, live or as recorded), for ten minutes,
// whatever the feed rate. The feed's data path writes it as records arrive, so what it holds
// depends on the records and their times only: a live run and a replay of its recording, at any
// speed, keep the same columns, and a screen that stops drawing misses none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "model/book.hpp"

namespace quillmere {

inline constexpr std::int64_t kHeatSliceNs = 250'000'000;
inline constexpr std::size_t kHeatColumns = 2400;        // ten minutes of slices
inline constexpr std::size_t kHeatLevelsPerSide = 40;    // book levels kept per side and slice
inline constexpr std::size_t kHeatTradesPerColumn = 32;  // trade prices kept per slice
inline constexpr double kHeatPriceUnit = 1e-4;           // prices are kept in ten-thousandths

// The slice a time (nanoseconds since 1970) falls in.
inline std::int64_t heat_slice(std::int64_t time_ns) {
  return time_ns / kHeatSliceNs;
}

struct HeatLevel {
  std::int64_t price = 0;  // in kHeatPriceUnit
  std::int64_t size = 0;
};

// A slice's book levels in 8 bytes each, half of a HeatLevel's, as ten minutes of them add up:
// a price is kept as its distance from the first price kept, a size capped at 2^32 - 1
// shares (more than a day's volume of the whole market). They read back as HeatLevel values.
class HeatLevels {
  struct Packed {
    std::int32_t offset = 0;  // from base_, in kHeatPriceUnit
    std::uint32_t size = 0;
  };

 public:
  static constexpr std::size_t kBytesPerLevel = sizeof(Packed);

  class const_iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = HeatLevel;
    using difference_type = std::ptrdiff_t;
    using reference = HeatLevel;
    using pointer = void;

    const_iterator() = default;
    HeatLevel operator*() const { return HeatLevel{base_ + it_->offset, it_->size}; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++it_;
      return before;
    }
    bool operator==(const const_iterator& other) const { return it_ == other.it_; }

   private:
    friend class HeatLevels;
    const_iterator(std::int64_t base, std::vector<Packed>::const_iterator it)
        : base_(base), it_(it) {}
    std::int64_t base_ = 0;
    std::vector<Packed>::const_iterator it_;
  };

  // Keeps `level` after the others; false, keeping nothing, for a price more than 2^31 - 1
  // units ($214,748) from the first one kept, which no view of this book could show with it.
  bool push_back(HeatLevel level);
  void clear() { packed_.clear(); }
  void reserve(std::size_t n) { packed_.reserve(n); }
  std::size_t size() const { return packed_.size(); }
  bool empty() const { return packed_.empty(); }
  std::size_t capacity() const { return packed_.capacity(); }
  HeatLevel operator[](std::size_t i) const { return unpack(packed_[i]); }
  const_iterator begin() const { return {base_, packed_.begin()}; }
  const_iterator end() const { return {base_, packed_.end()}; }

 private:
  HeatLevel unpack(const Packed& p) const { return HeatLevel{base_ + p.offset, p.size}; }

  std::int64_t base_ = 0;
  std::vector<Packed> packed_;
};

// The book at the end of one slice and the trades within it.
struct HeatColumn {
  std::int64_t slice = -1;        // which slice this is; -1 for none
  bool has_book = false;          // false: only trades so far, the slice is still open
  HeatLevels levels;              // both sides
  std::vector<HeatLevel> trades;  // volume by price
  std::int64_t best_bid = 0;      // 0: no bid
  std::int64_t best_ask = 0;      // 0: no ask
};

// A ring of kHeatColumns columns indexed by slice number, so a column older than ten minutes is
// simply overwritten; the columns' vectors keep their capacity, which the per-slice caps bound.
class HeatmapHistory {
 public:
  // The book as it stood at the end of `slice`. The slices since the last book recorded had no
  // change of their own (the book changed in none of them), so they get it too. A slice at or
  // before the last book recorded is ignored.
  void record_book(std::int64_t slice, std::span<const AggregatedLevel> bids,
                   std::span<const AggregatedLevel> asks);
  // A trade received in `slice`; ignored when that slice has left the ring.
  void record_trade(std::int64_t slice, double price, std::int64_t size);

  // The column of `slice`, or nothing when it was never written or has been overwritten.
  const HeatColumn* column(std::int64_t slice) const;
  // The column whose book stood in `slice`: its own, or past the last book recorded, that one
  // (no change has closed a slice since). Nothing before the first book.
  const HeatColumn* book_column(std::int64_t slice) const;
  // The newest slice a book or a trade was recorded in; -1 before any.
  std::int64_t latest_slice() const { return latest_; }
  std::int64_t book_slice() const { return book_latest_; }
  // Bytes held by the columns, for the memory bound.
  std::size_t capacity_bytes() const;

 private:
  // The column of `slice`, emptied when it held an older slice; nothing when it holds a newer.
  HeatColumn* claim(std::int64_t slice);

  std::vector<HeatColumn> ring_;
  std::int64_t latest_ = -1;
  std::int64_t book_latest_ = -1;
};

}  // namespace quillmere
