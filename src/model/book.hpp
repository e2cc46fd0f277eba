// The Level II table of one symbol run, row by row as the source numbers it, and the price
// levels the screen derives from it once per frame. No locking of its own: the run shares it
// behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model/feed_records.hpp"

namespace quillmere {

// What the book keeps per row, copied from the update that last wrote it.
struct BookEntry {
  std::string market_maker;
  double price = 0.0;
  std::int64_t size = 0;
};

// The rows of one side keyed by position, with the read interface of a std::map and the
// writes the book needs. Sources number their rows 0, 1, 2, ... so small non-negative
// positions live in a vector indexed by position (no hashing, no node allocation once a
// position has been seen); any other position goes to an ordered fallback map. Iteration is
// always in ascending position. Any write invalidates iterators and references.
class BookSide {
 public:
  using key_type = std::int32_t;
  using mapped_type = BookEntry;
  using value_type = std::pair<const std::int32_t, BookEntry>;
  using size_type = std::size_t;

  // Positions from 0 up to this bound (exclusive) are kept in the vector.
  static constexpr std::int32_t kDenseLimit = 1024;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = BookSide::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return dense_ ? side_->dense_[index_].row : *sparse_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      auto before = *this;
      ++*this;
      return before;
    }
    bool operator==(const const_iterator& other) const {
      return dense_ == other.dense_ && (dense_ ? index_ == other.index_ : sparse_ == other.sparse_);
    }

   private:
    friend class BookSide;
    using SparseIter = std::map<std::int32_t, BookEntry>::const_iterator;
    const_iterator(const BookSide* side, SparseIter sparse) : side_(side), sparse_(sparse) {}
    const_iterator(const BookSide* side, std::size_t index)
        : side_(side), index_(index), dense_(true) {}
    // From a vector slot, moves on to the first occupied one, or past the vector to the
    // positions above it.
    void settle();

    const BookSide* side_ = nullptr;
    SparseIter sparse_{};
    std::size_t index_ = 0;
    bool dense_ = false;
  };
  using iterator = const_iterator;

  BookSide() = default;
  BookSide(std::initializer_list<value_type> rows);

  size_type size() const { return dense_count_ + sparse_.size(); }
  bool empty() const { return size() == 0; }

  const_iterator begin() const;
  const_iterator end() const { return const_iterator(this, sparse_.end()); }
  const_iterator find(std::int32_t position) const;
  size_type count(std::int32_t position) const { return find(position) == end() ? 0 : 1; }
  bool contains(std::int32_t position) const { return count(position) != 0; }
  // Throws std::out_of_range for a missing row.
  const BookEntry& at(std::int32_t position) const;

  // Creates a default row when the position has none, like std::map.
  BookEntry& operator[](std::int32_t position);
  void insert_or_assign(std::int32_t position, BookEntry entry);
  // Like std::map: leaves an existing row alone and says whether it inserted.
  std::pair<const_iterator, bool> emplace(std::int32_t position, BookEntry entry);
  std::pair<const_iterator, bool> insert(value_type row) {
    return emplace(row.first, std::move(row.second));
  }
  size_type erase(std::int32_t position);
  void clear();

  // Calls f(position, entry) for every row in ascending position; cheaper than the iterators.
  template <class F>
  void for_each(F&& f) const {
    auto split = sparse_.lower_bound(0);
    for (auto it = sparse_.begin(); it != split; ++it) f(it->first, it->second);
    for (const Slot& slot : dense_) {
      if (slot.present) f(slot.row.first, slot.row.second);
    }
    for (auto it = split; it != sparse_.end(); ++it) f(it->first, it->second);
  }

 private:
  static bool is_dense(std::int32_t position) { return position >= 0 && position < kDenseLimit; }

  struct Slot {
    explicit Slot(std::int32_t position) : row(position, BookEntry{}) {}
    value_type row;
    bool present = false;
  };

  // Index i holds position i; slots are added up to the highest position seen and never
  // removed, so a returning position reuses its slot (and its text's storage).
  std::vector<Slot> dense_;
  std::map<std::int32_t, BookEntry> sparse_;
  std::size_t dense_count_ = 0;
};

// One price level of one side: the rows whose prices round to the same ten-thousandth.
struct AggregatedLevel {
  double price = 0.0;
  std::int64_t total_size = 0;
  std::vector<std::pair<std::string, std::int64_t>> entries;  // largest size first
};

class L2Book {
 public:
  explicit L2Book(std::string symbol);

  // Changes at most one row; never fails. Operation bytes of 2 or more and size 0 delete.
  void apply_update(DepthUpdate update);
  // Drops every row of both sides. Counts as one change in `update_count`, so whoever
  // compares counts to notice changes notices this one too.
  void clear();

  // A price that is not a number ranks below every number on either side, so it is only
  // returned when every row of the side carries one.
  std::optional<double> best_bid() const;
  std::optional<double> best_ask() const;
  // Best ask minus best bid, as computed (crossed books give negative spreads).
  std::optional<double> spread() const;

  // Levels of one side's rows, sorted by price (highest first when `descending`), cut to
  // `max_levels`. Rows are visited in ascending position: the lowest-positioned row of a
  // level gives the level its price, and entries of equal size keep ascending position.
  // Sizes are summed with saturation at the 64-bit limits. A level whose price is not a
  // number comes last in either direction.
  static std::vector<AggregatedLevel> aggregate(const BookSide& rows, std::size_t max_levels,
                                                bool descending);
  // The same over rows kept in a plain hash map; the result does not depend on the container.
  static std::vector<AggregatedLevel> aggregate(
      const std::unordered_map<std::int32_t, BookEntry>& rows, std::size_t max_levels,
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
// 64-bit range; a price that is not a number gives 0.
std::int64_t price_key(double price);

}  // namespace quillmere
