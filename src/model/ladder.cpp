/*
 * Turns book rows and trades into price keys and sums shares over them in integers that saturate
 * instead of wrapping. group_key is the rule LevelGrouper and sweep_to share, so a grouped level
 * and a sweep down to it agree on which rows belong; level_key_range turns a level's key back into
 * the inclusive range that traded and net take. For the flow, flow_changes needs the row as it
 * stood before the update replaces it, and LadderTally credits a trade by the touch last given to
 * set_touch, so that call has to come before the trade.
 */
#include "model/ladder.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/saturating.hpp"

namespace quillmere {

namespace {

using Int128 = WideSum;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();

std::int64_t saturate(Int128 v) {
  if (v > kInt64Max) return kInt64Max;
  if (v < kInt64Min) return kInt64Min;
  return static_cast<std::int64_t>(v);
}

// a / b rounded to the nearest integer, halves away from zero; b > 0.
Int128 divide_rounded(Int128 a, Int128 b) {
  // Integer division cuts toward zero, so a negative value is rounded as its positive twin: 5 / 2
  // gives 12 / 4 = 3, and -5 / 2 gives -3.
  return a >= 0 ? (2 * a + b) / (2 * b) : -((-2 * a + b) / (2 * b));
}

using KeyedSizes = std::vector<std::pair<std::int64_t, std::int64_t>>;

auto key_less = [](const std::pair<std::int64_t, std::int64_t>& e, std::int64_t key) {
  return e.first < key;
};

// Both ends are included; a range with `lo` above `hi` sums to 0.
std::int64_t sum_range(const KeyedSizes& sizes, std::int64_t lo, std::int64_t hi) {
  std::int64_t sum = 0;
  for (auto it = std::lower_bound(sizes.begin(), sizes.end(), lo, key_less);
       it != sizes.end() && it->first <= hi; ++it) {
    sum = saturating_add(sum, it->second);
  }
  return sum;
}

}  // namespace

std::int64_t group_key(std::int64_t key, int ticks, DepthSide side) {
  if (ticks <= 0) return key;
  const Int128 width = static_cast<Int128>(ticks) * kKeysPerCent;
  // With 5 ticks the width is 500: key 1,000,300 becomes 1,000,000 for a bid and 1,000,500 for an
  // ask. Division cuts toward zero, which is already down for a positive bid and up for a negative
  // ask, so only the other two cases need a step: a bid of -300 goes from 0 to -500.
  Int128 q = key / width;
  const bool exact = key % width == 0;
  if (!exact && side == DepthSide::Bid && key < 0) --q;
  if (!exact && side == DepthSide::Ask && key > 0) ++q;
  return saturate(q * width);
}

std::pair<std::int64_t, std::int64_t> level_key_range(std::int64_t key, int ticks, DepthSide side) {
  if (ticks <= 0) return {key, key};
  const Int128 width = static_cast<Int128>(ticks) * kKeysPerCent;
  // With 5 ticks a bid level at 1,000,000 covers 1,000,000 to 1,000,499, and an ask level at
  // 1,000,500 covers 1,000,001 to 1,000,500.
  if (side == DepthSide::Bid) return {key, saturate(key + width - 1)};
  return {saturate(key - width + 1), key};
}

std::size_t LevelGrouper::group(const BookSide& rows, int ticks, DepthSide side,
                                std::size_t max_levels, std::vector<AggregatedLevel>& out) {
  refs_.clear();
  rows.for_each([&](std::int32_t, const BookEntry& row) {
    if (!std::isfinite(row.price)) return;
    // The maker's name is pointed to, not copied; the pointers are read only during this call.
    refs_.push_back(Ref{group_key(price_key(row.price), ticks, side), &row.market_maker, row.size});
  });
  const bool descending = side == DepthSide::Bid;
  // Best group first. The order within a group does not matter: its makers are merged and then
  // ordered by size and name.
  std::sort(refs_.begin(), refs_.end(), [descending](const Ref& a, const Ref& b) {
    return descending ? a.key > b.key : a.key < b.key;
  });

  std::size_t count = 0;
  for (auto group = refs_.begin(); group != refs_.end() && count < max_levels; ++count) {
    if (count == out.size()) out.emplace_back();
    AggregatedLevel& level = out[count];
    level.price = static_cast<double>(group->key) / 10'000.0;
    level.total_size = 0;
    std::size_t makers = 0;
    auto it = group;
    for (; it != refs_.end() && it->key == group->key; ++it) {
      // Only the first `makers` entries belong to this group. Those behind them are left from an
      // earlier call and are overwritten one by one, so that their strings' storage is used again.
      level.total_size = saturating_add(level.total_size, it->size);
      // A group holds a few makers, so a look along them beats sorting the rows by name.
      auto same = std::find_if(level.entries.begin(), level.entries.begin() + makers,
                               [&](const auto& e) { return e.first == *it->maker; });
      if (same != level.entries.begin() + makers) {
        same->second = saturating_add(same->second, it->size);
        continue;
      }
      if (makers == level.entries.size()) {
        level.entries.emplace_back(*it->maker, it->size);
      } else {
        level.entries[makers].first.assign(*it->maker);
        level.entries[makers].second = it->size;
      }
      ++makers;
    }
    // Leftover entries have to go before the sort, or makers of an earlier call would mix with
    // this group's.
    level.entries.resize(makers);
    // The name decides between equal sizes, so makers do not swap places from one call to the
    // next.
    std::sort(level.entries.begin(), level.entries.end(), [](const auto& a, const auto& b) {
      if (a.second != b.second) return a.second > b.second;
      return a.first < b.first;
    });
    group = it;
  }
  // Levels in `out` from `count` on still hold an earlier call's data and must not be read.
  return count;
}

std::int64_t Sweep::average_key() const {
  if (shares <= 0) return 0;
  return saturate(divide_rounded(notional, shares));
}

std::int64_t Sweep::value_cents() const {
  // 100 shares at key 100,000 ($10.00) make 10,000,000, which is 100,000 cents.
  return saturate(divide_rounded(notional, kKeysPerCent));
}

Sweep sweep_to(const BookSide& rows, DepthSide side, std::int64_t limit_key, int ticks) {
  Sweep sweep;
  rows.for_each([&](std::int32_t, const BookEntry& row) {
    if (!std::isfinite(row.price)) return;
    const std::int64_t key = price_key(row.price);
    const std::int64_t level = group_key(key, ticks, side);
    // The row's group is compared, not its own key, so `limit_key` must be a group key for the
    // same `ticks`. With 5 ticks and a bid limit of 1,000,000, a row at 1,000,300 counts and one
    // at 999,900, whose group is 999,500, does not.
    if (side == DepthSide::Bid ? level < limit_key : level > limit_key) return;
    sweep.shares = saturating_add(sweep.shares, row.size);
    // The fill is at the row's own price, also when the ladder shows its group.
    sweep.notional += static_cast<Int128>(key) * row.size;
  });
  return sweep;
}

void VolumeAtPrice::add(std::int64_t key, std::int64_t shares) {
  if (shares <= 0) return;
  auto it = std::lower_bound(prices_.begin(), prices_.end(), key, key_less);
  if (it == prices_.end() || it->first != key) {
    if (prices_.size() >= kMaxPrices) {
      // With prices kept from 900,000 to 1,100,000, a new 1,050,000 is 150,000 from the front and
      // 50,000 from the back, so the front goes. A key past either end drops the opposite end.
      const bool drop_front = key - prices_.front().first > prices_.back().first - key;
      const std::int64_t dropped = drop_front ? prices_.front().first : prices_.back().first;
      prices_.erase(drop_front ? prices_.begin() : prices_.end() - 1);
      // The running maximum only ever rises, so losing its price takes a full scan to find the
      // next one.
      if (dropped == busiest_key_) find_busiest();
      // The erase invalidated the iterator and may have shifted the place to insert at.
      it = std::lower_bound(prices_.begin(), prices_.end(), key, key_less);
    }
    it = prices_.insert(it, {key, 0});
  }
  it->second = saturating_add(it->second, shares);
  // Strictly greater, so a price that only draws level does not take over.
  if (it->second > busiest_shares_) {
    busiest_shares_ = it->second;
    busiest_key_ = key;
  }
}

void VolumeAtPrice::find_busiest() {
  busiest_shares_ = 0;
  busiest_key_ = 0;
  for (const auto& [key, shares] : prices_) {
    if (shares > busiest_shares_) {
      busiest_shares_ = shares;
      busiest_key_ = key;
    }
  }
}

std::int64_t VolumeAtPrice::traded(std::int64_t lo, std::int64_t hi) const {
  return sum_range(prices_, lo, hi);
}

std::optional<std::int64_t> VolumeAtPrice::busiest() const {
  if (busiest_shares_ <= 0) return std::nullopt;
  return busiest_key_;
}

namespace {

// Adds `delta` at `key` to a sorted vector, dropping an entry that comes to nothing; a new key is
// let in only below `cap` entries. False when it was not.
bool add_at(KeyedSizes& sizes, std::int64_t key, std::int64_t delta, std::size_t cap) {
  auto it = std::lower_bound(sizes.begin(), sizes.end(), key, key_less);
  if (it != sizes.end() && it->first == key) {
    it->second = saturating_add(it->second, delta);
    if (it->second == 0) sizes.erase(it);
    return true;
  }
  // The cap stops new keys only; a key already held is still updated above.
  if (sizes.size() >= cap) return false;
  sizes.insert(it, {key, delta});
  return true;
}

}  // namespace

void LevelFlow::add(std::int64_t at_ns, std::int64_t key, std::int64_t delta) {
  if (delta == 0) return;
  // Keeps the bucket from being negative, as it becomes an array index below.
  at_ns = std::max<std::int64_t>(at_ns, 0);
  const std::int64_t bucket = at_ns / kBucketNs;
  const auto slots = static_cast<std::int64_t>(kSlots);
  // With the latest bucket at 100, bucket 80 is dropped and 81 still counts.
  if (bucket + slots <= latest_ns_ / kBucketNs) return;
  // Old slots must leave before this one is written: going from bucket 100 to 101 expires 81,
  // which shares its slot.
  if (bucket > latest_ns_ / kBucketNs) expire_before(bucket - slots + 1);
  latest_ns_ = std::max(latest_ns_, at_ns);
  // Every slot still held is in the window, so this one is free or already this bucket's.
  Slot& slot = slots_[static_cast<std::size_t>(bucket % slots)];
  slot.bucket = bucket;
  // The window takes a change only if the slot did, so that expiring the slot later takes out what
  // it had put in.
  if (add_at(slot.net, key, delta, kMaxKeysPerSlot)) {
    add_at(window_, key, delta, kSlots * kMaxKeysPerSlot);
  }
}

void LevelFlow::expire_before(std::int64_t first_bucket) {
  for (Slot& slot : slots_) {
    if (slot.bucket < 0 || slot.bucket >= first_bucket) continue;
    for (const auto& [key, net] : slot.net) add_at(window_, key, -net, kSlots * kMaxKeysPerSlot);
    slot.net.clear();
    slot.bucket = -1;
  }
}

std::int64_t LevelFlow::net(std::int64_t lo, std::int64_t hi, std::int64_t now_ns) const {
  const std::int64_t now_bucket = std::max<std::int64_t>(now_ns, 0) / kBucketNs;
  // The window of the latest record is kept summed; a frame between records (a quiet live
  // market) looks at the slots still in its own window.
  if (now_bucket == latest_ns_ / kBucketNs) return sum_range(window_, lo, hi);
  std::int64_t sum = 0;
  for (const Slot& slot : slots_) {
    // With the latest record in bucket 100 and now in 103, buckets 84 to 100 are summed.
    if (slot.bucket < 0 || slot.bucket > now_bucket ||
        slot.bucket + static_cast<std::int64_t>(kSlots) <= now_bucket) {
      continue;
    }
    sum = saturating_add(sum, sum_range(slot.net, lo, hi));
  }
  return sum;
}

void flow_changes(const DepthUpdate& update, const BookEntry* row, std::int64_t at_ns,
                  std::vector<FlowChange>& out) {
  // A row without size or with an unusable price added nothing when it came, so nothing is taken
  // out when it goes. The same test on the update below keeps the two sides of the sum even.
  const bool removes = row != nullptr && row->size != 0 && std::isfinite(row->price);
  const bool adds = static_cast<std::uint8_t>(update.operation) <=
                        static_cast<std::uint8_t>(DepthOperation::Update) &&
                    update.size != 0 && std::isfinite(update.price);
  const std::int64_t old_key = removes ? price_key(row->price) : 0;
  const std::int64_t new_key = adds ? price_key(update.price) : 0;
  // Negating the smallest size would overflow.
  const std::int64_t removed = removes ? -std::max(row->size, -kInt64Max) : 0;
  // At an unchanged price only the difference counts: 500 shares becoming 300 give a single -200,
  // and an equal size gives no change.
  if (removes && adds && old_key == new_key) {
    if (update.size != row->size) {
      out.push_back({at_ns, new_key, saturating_add(update.size, removed), update.side});
    }
    return;
  }
  // A row of 300 at 1,000,000 replaced by 200 at 1,000,100 gives -300 at the first key and +200 at
  // the second.
  if (removes) out.push_back({at_ns, old_key, removed, update.side});
  if (adds) out.push_back({at_ns, new_key, update.size, update.side});
}

void LadderTally::set_touch(std::optional<double> best_bid, std::optional<double> best_ask) {
  const auto key = [](std::optional<double> p) -> std::optional<std::int64_t> {
    // Without a usable best price that side gets no trades credited until a later call supplies
    // one.
    if (!p || !std::isfinite(*p)) return std::nullopt;
    return price_key(*p);
  };
  best_bid_ = key(best_bid);
  best_ask_ = key(best_ask);
}

void LadderTally::on_trade(const TradeUpdate& trade, std::int64_t at_ns) {
  if (!std::isfinite(trade.price) || trade.size <= 0) return;
  const std::int64_t key = price_key(trade.price);
  traded.add(key, trade.size);
  // A trade of 200 at the best bid adds 200 here, which cancels the -200 of the depth update that
  // shows the size gone. The bid is tested first, so a trade that meets both conditions goes to
  // the bid alone.
  if (best_bid_ && key <= *best_bid_) {
    bid_flow_.add(at_ns, key, trade.size);
  } else if (best_ask_ && key >= *best_ask_) {
    ask_flow_.add(at_ns, key, trade.size);
  }
}

}  // namespace quillmere
