// The Level II table of one symbol run, row by row as the source numbers it, and the price
// levels the screen derives from it once per frame. No locking of its own: the run shares it
// behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "feed_records.hpp"

namespace quillmere {

// What the book keeps per row, copied from the update that last wrote it.
struct BookEntry {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
};

using BookSide = std::unordered_map<std::int32_t, BookEntry>;

// One price level of one side: the rows whose prices round to the same ten-thousandth.
struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> entries;  // largest size first
};

class L2Book {
 public:
  explicit L2Book(std::string symbol);

  // Changes at most one row; never fails.
  void apply_update(DepthUpdate update);

  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;
  // Best ask minus best bid, as computed (crossed books give negative spreads).
  std::optional<double> spread() const;

  // Levels of one side's rows, sorted by price (highest first when `descending`), cut to
  // `max_levels`.
  static std::vector<AggregatedLevel> aggregate(const BookSide& rows, std::size_t max_levels,
                                                bool descending);

  const std::string& symbol() const { return symbol_; }
  std::uint64_t update_count() const { return update_count_; }
  const BookSide& bids() const { return bids_; }
  const BookSide& asks() const { return asks_; }
  bool bids_empty() const { return bids_.empty(); }
  bool asks_empty() const { return asks_.empty(); }

 private:
  std::string symbol_;
  BookSide bids_;
  BookSide asks_;
  std::uint64_t update_count_ = 0;
};

// The grouping key of a price: price × 10000 rounded half away from zero, saturated to the
// 64-bit range.
std::int64_t price_key(double price);

}  // namespace quillmere
