#include "model/book.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "model/saturating.hpp"

namespace quillmere {

namespace {

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

// One row as aggregation sees it; sorting these instead of the rows keeps the texts still.
struct RowRef {
  std::int64_t key;
  std::int64_t size;
  std::int32_t position;
  const BookEntry* entry;
};

AggregatedLevel make_level(double price, const RowRef* first, const RowRef* last) {
  AggregatedLevel level;
  level.price = price;
  level.entries.reserve(static_cast<std::size_t>(last - first));
  for (const RowRef* r = first; r != last; ++r) {
    level.total_size = saturating_add(level.total_size, r->size);
    level.entries.emplace_back(r->entry->market_maker, r->size);
  }
  return level;
}

// NaN compares false with everything, so it never displaces a number; it is only the answer
// when the side holds nothing else.
template <bool kHighest>
std::optional<double> best_price(const BookSide& rows) {
  if (rows.empty()) return std::nullopt;
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double best = kHighest ? -kInf : kInf;
  bool any_number = false;
  rows.for_each([&](std::int32_t, const BookEntry& row) {
    const double price = row.price;
    any_number |= !std::isnan(price);
    if (kHighest ? price > best : price < best) best = price;
  });
  return any_number ? best : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::int64_t price_key(double price) {
  const double scaled = std::round(price * 10000.0);
  if (std::isnan(scaled)) return 0;
  // 2^63 is exact in a double; anything at or beyond ±2^63 does not fit (or is the minimum).
  constexpr double kTwoPow63 = 9223372036854775808.0;
  if (scaled >= kTwoPow63) return kInt64Max;
  if (scaled <= -kTwoPow63) return kInt64Min;
  return static_cast<std::int64_t>(scaled);
}

// ---- BookSide ----

BookSide::BookSide(std::initializer_list<value_type> rows) {
  // Like std::map: the first of two rows with one position wins.
  for (const auto& [position, entry] : rows) {
    if (!contains(position)) insert_or_assign(position, entry);
  }
}

void BookSide::const_iterator::settle() {
  const auto& slots = side_->dense_;
  while (index_ < slots.size() && !slots[index_].present) ++index_;
  if (index_ == slots.size()) {
    dense_ = false;
    index_ = 0;
    sparse_ = side_->sparse_.lower_bound(0);
  }
}

BookSide::const_iterator& BookSide::const_iterator::operator++() {
  if (dense_) {
    ++index_;
    settle();
    return *this;
  }
  const bool was_negative = sparse_->first < 0;
  ++sparse_;
  if (was_negative && (sparse_ == side_->sparse_.end() || sparse_->first >= 0)) {
    dense_ = true;
    index_ = 0;
    settle();
  }
  return *this;
}

BookSide::const_iterator BookSide::begin() const {
  if (!sparse_.empty() && sparse_.begin()->first < 0) return const_iterator(this, sparse_.begin());
  const_iterator it(this, std::size_t{0});
  it.settle();
  return it;
}

BookSide::const_iterator BookSide::find(std::int32_t position) const {
  if (!is_dense(position)) return const_iterator(this, sparse_.find(position));
  const auto index = static_cast<std::size_t>(position);
  if (index < dense_.size() && dense_[index].present) return const_iterator(this, index);
  return end();
}

const BookEntry& BookSide::at(std::int32_t position) const {
  auto it = find(position);
  if (it == end()) throw std::out_of_range("no book row at this position");
  return it->second;
}

BookEntry& BookSide::operator[](std::int32_t position) {
  if (!is_dense(position)) return sparse_[position];
  const auto index = static_cast<std::size_t>(position);
  while (dense_.size() <= index) dense_.emplace_back(static_cast<std::int32_t>(dense_.size()));
  Slot& slot = dense_[index];
  if (!slot.present) {
    slot.present = true;
    slot.row.second = BookEntry{};
    ++dense_count_;
  }
  return slot.row.second;
}

void BookSide::insert_or_assign(std::int32_t position, BookEntry entry) {
  if (!is_dense(position)) {
    sparse_.insert_or_assign(position, std::move(entry));
    return;
  }
  const auto index = static_cast<std::size_t>(position);
  while (dense_.size() <= index) dense_.emplace_back(static_cast<std::int32_t>(dense_.size()));
  Slot& slot = dense_[index];
  if (!slot.present) {
    slot.present = true;
    ++dense_count_;
  }
  slot.row.second = std::move(entry);
}

std::pair<BookSide::const_iterator, bool> BookSide::emplace(std::int32_t position,
                                                            BookEntry entry) {
  if (auto it = find(position); it != end()) return {it, false};
  insert_or_assign(position, std::move(entry));
  return {find(position), true};
}

BookSide::size_type BookSide::erase(std::int32_t position) {
  if (!is_dense(position)) return sparse_.erase(position);
  const auto index = static_cast<std::size_t>(position);
  if (index >= dense_.size() || !dense_[index].present) return 0;
  dense_[index].present = false;
  --dense_count_;
  return 1;
}

void BookSide::clear() {
  dense_.clear();
  sparse_.clear();
  dense_count_ = 0;
}

// ---- L2Book ----

L2Book::L2Book(std::string symbol) : symbol_(std::move(symbol)) {}

void L2Book::apply_update(DepthUpdate update) {
  BookSide& side = update.side == DepthSide::Bid ? bids_ : asks_;
  const auto operation = static_cast<std::uint8_t>(update.operation);
  if (operation <= static_cast<std::uint8_t>(DepthOperation::Update) && update.size != 0) {
    // Written field by field into the row itself rather than built and moved in.
    BookEntry& row = side[update.position];
    row.market_maker = std::move(update.market_maker);
    row.price = update.price;
    row.size = update.size;
  } else {
    side.erase(update.position);
  }
  ++update_count_;
}

void L2Book::clear() {
  bids_.clear();
  asks_.clear();
  ++update_count_;
}

std::optional<double> L2Book::best_bid() const {
  return best_price<true>(bids_);
}

std::optional<double> L2Book::best_ask() const {
  return best_price<false>(asks_);
}

std::optional<double> L2Book::spread() const {
  auto bid = best_bid();
  auto ask = best_ask();
  if (!bid || !ask) return std::nullopt;
  return *ask - *bid;
}

namespace {

std::vector<AggregatedLevel> aggregate_refs(std::vector<RowRef>& refs, std::size_t max_levels,
                                            bool descending) {
  std::vector<AggregatedLevel> levels;
  if (max_levels == 0 || refs.empty()) return levels;
  // One sort does all the ordering at once, whatever order the rows came in: levels by key
  // in display direction, within a level largest size first, equal sizes by ascending
  // position (the visiting order). Positions are unique, so the order is total and no stable
  // sort is needed. Distinct keys mean distinct level prices in the same order, so sorting by
  // key is sorting by price.
  std::sort(refs.begin(), refs.end(), [descending](const RowRef& a, const RowRef& b) {
    if (a.key != b.key) return descending ? a.key > b.key : a.key < b.key;
    if (a.size != b.size) return a.size > b.size;
    return a.position < b.position;
  });

  levels.reserve(std::min(max_levels, refs.size()));
  // NaN prices all share one key; such a level is held back and goes last.
  const RowRef* nan_first = nullptr;
  const RowRef* nan_last = nullptr;
  const RowRef* const end = refs.data() + refs.size();
  for (const RowRef* group = refs.data(); group != end && levels.size() < max_levels;) {
    const RowRef* price_row = group;  // the first row visited, i.e. the lowest position
    const RowRef* group_end = group + 1;
    for (; group_end != end && group_end->key == group->key; ++group_end) {
      if (group_end->position < price_row->position) price_row = group_end;
    }
    if (std::isnan(price_row->entry->price)) {
      nan_first = group;
      nan_last = group_end;
    } else {
      levels.push_back(make_level(price_row->entry->price, group, group_end));
    }
    group = group_end;
  }
  if (nan_first != nullptr && levels.size() < max_levels) {
    levels.push_back(make_level(std::numeric_limits<double>::quiet_NaN(), nan_first, nan_last));
  }
  return levels;
}

}  // namespace

std::vector<AggregatedLevel> L2Book::aggregate(const BookSide& rows, std::size_t max_levels,
                                               bool descending) {
  if (max_levels == 0) return {};
  std::vector<RowRef> refs;
  refs.reserve(rows.size());
  rows.for_each([&](std::int32_t position, const BookEntry& row) {
    refs.push_back(RowRef{price_key(row.price), row.size, position, &row});
  });
  return aggregate_refs(refs, max_levels, descending);
}

std::vector<AggregatedLevel> L2Book::aggregate(
    const std::unordered_map<std::int32_t, BookEntry>& rows, std::size_t max_levels,
    bool descending) {
  if (max_levels == 0) return {};
  std::vector<RowRef> refs;
  refs.reserve(rows.size());
  for (const auto& [position, row] : rows) {
    refs.push_back(RowRef{price_key(row.price), row.size, position, &row});
  }
  return aggregate_refs(refs, max_levels, descending);
}

}  // namespace quillmere
