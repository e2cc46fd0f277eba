// Reading the ladder: prices grouped into coarser levels, what a sweep from the touch down to a
// level takes and costs, the shares traded at each price, and the size added or pulled at each
// price over the last seconds. All in exact integers of price keys (ten-thousandths of a dollar,
// see price_key) and shares; pure, no clock: times come in with the records.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/book.hpp"
#include "model/feed_records.hpp"

namespace quillmere {

// Sums of key × shares: a thousand levels of a billion shares at $10,000 would overflow 64 bits.
__extension__ typedef __int128 WideSum;

// Price keys per tick of $0.01.
inline constexpr std::int64_t kKeysPerCent = 100;

// The group sizes the ladder offers, in ticks of $0.01.
inline constexpr std::array<int, 6> kGroupTicks{2, 5, 10, 25, 50, 100};

// The key of the group a price key falls in: bids to the multiple at or below, asks to the
// multiple at or above, so a group never reaches across the touch. `ticks` 0 leaves the key alone.
std::int64_t group_key(std::int64_t key, int ticks, DepthSide side);

// The price keys a level of `side` covers, both ends included: the level's own key when
// `ticks` is 0, else its whole group.
std::pair<std::int64_t, std::int64_t> level_key_range(std::int64_t key, int ticks, DepthSide side);

// Levels grouped by `ticks` (greater than 0), best first, at most `max_levels`, written into
// `out` from its start; returns how many were written. `out` only grows, and its levels keep
// their storage from one call to the next, so a frame that groups allocates nothing once the
// buffers have their size. A group's size is the sum of its rows and a maker with several rows
// in it appears once with their sum, largest first. Rows whose price is not a finite number have
// no group and are left out.
class LevelGrouper {
 public:
  std::size_t group(const BookSide& rows, int ticks, DepthSide side, std::size_t max_levels,
                    std::vector<AggregatedLevel>& out);

 private:
  struct Ref {
    std::int64_t key;
    const std::string* maker;
    std::int64_t size;
  };
  std::vector<Ref> refs_;
};

// What taking every level from the touch down to a limit amounts to: the shares and the sum of
// key × shares, from which the average price and the value follow exactly.
struct Sweep {
  std::int64_t shares = 0;
  WideSum notional = 0;  // key × shares, in ten-thousandths of a dollar × shares

  // The size-weighted average price in keys, rounded half up; 0 with no shares.
  std::int64_t average_key() const;
  // The value in cents, rounded half up.
  std::int64_t value_cents() const;
};

// The rows of `side` at or better than the level whose key (group key, with `ticks`) is
// `limit_key`: a bid at or above it, an ask at or below it.
Sweep sweep_to(const BookSide& rows, DepthSide side, std::int64_t limit_key, int ticks);

// Shares traded at each price key since the run began. A sorted vector: a trade at a price seen
// before (nearly all of them) is a binary search and an add. At most kMaxPrices prices are kept;
// a new price beyond that drops the kept price farthest from it, which is far off the ladder.
class VolumeAtPrice {
 public:
  static constexpr std::size_t kMaxPrices = 4096;

  void add(std::int64_t key, std::int64_t shares);
  // Shares traded at keys from `lo` to `hi`, both included.
  std::int64_t traded(std::int64_t lo, std::int64_t hi) const;
  // The key with the most shares so far (the first to reach it on a tie); none before a trade.
  std::optional<std::int64_t> busiest() const;
  std::size_t size() const { return prices_.size(); }

 private:
  void find_busiest();

  std::vector<std::pair<std::int64_t, std::int64_t>> prices_;  // by key
  std::int64_t busiest_key_ = 0;
  std::int64_t busiest_shares_ = 0;
};

// Size added minus size removed at each price key over the last kWindowNs of record times, with
// what trades took counted back in, so that what is left is size placed or pulled. Kept in
// kSlots buckets of kBucketNs: the window moves in half-second steps, and memory is bounded by
// kSlots × kMaxKeysPerSlot keys (twice: by slot and summed) whatever the message rate.
class LevelFlow {
 public:
  static constexpr std::int64_t kBucketNs = 500'000'000;
  static constexpr std::size_t kSlots = 20;
  static constexpr std::int64_t kWindowNs = kBucketNs * static_cast<std::int64_t>(kSlots);
  static constexpr std::size_t kMaxKeysPerSlot = 2048;

  // A change of resting size at `key` in a record received at `at_ns`. A record older than the
  // window the flow has reached is dropped.
  void add(std::int64_t at_ns, std::int64_t key, std::int64_t delta);
  // Net added size at keys `lo` to `hi` (both included) over the window ending at `now_ns`,
  // which is no earlier than the latest record (a window before it may miss what has left
  // the latest one).
  std::int64_t net(std::int64_t lo, std::int64_t hi, std::int64_t now_ns) const;
  // The latest record time seen; 0 before any.
  std::int64_t latest_ns() const { return latest_ns_; }

 private:
  struct Slot {
    std::int64_t bucket = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> net;  // by key
  };
  // Takes the slots of buckets before `first_bucket` out of the window.
  void expire_before(std::int64_t first_bucket);

  std::array<Slot, kSlots> slots_{};
  // The sum of the slots in the latest record's window, so that a frame reads each level with
  // one search instead of one per slot.
  std::vector<std::pair<std::int64_t, std::int64_t>> window_;
  std::int64_t latest_ns_ = 0;
};

// One change of resting size at one price key of one side.
struct FlowChange {
  std::int64_t at_ns = 0;
  std::int64_t key = 0;
  std::int64_t delta = 0;
  DepthSide side = DepthSide::Bid;
};

// The size changes `update` makes when it replaces `row` (none when its position is empty),
// appended to `out`: the old row's size leaves its price, the new row's arrives at its own. A row
// that moves price is a pull at one price and an add at the other.
void flow_changes(const DepthUpdate& update, const BookEntry* row, std::int64_t at_ns,
                  std::vector<FlowChange>& out);

// What the data path keeps for the ladder's extra columns, fed whether they show or not so that
// turning one on shows the run so far.
class LadderTally {
 public:
  VolumeAtPrice traded;

  void on_change(const FlowChange& change) {
    (change.side == DepthSide::Bid ? bid_flow_ : ask_flow_)
        .add(change.at_ns, change.key, change.delta);
  }
  // The book's best prices after the depth records so far: a trade at or through one of them
  // took that side's size.
  void set_touch(std::optional<double> best_bid, std::optional<double> best_ask);
  // The shares go to the volume at the trade's price, and back into the flow of the side it
  // took them from (by the touch as the depth records left it), so that the size a trade took
  // is not counted as pulled. A trade inside the spread took no shown size.
  void on_trade(const TradeUpdate& trade, std::int64_t at_ns);

  const LevelFlow& flow(DepthSide side) const {
    return side == DepthSide::Bid ? bid_flow_ : ask_flow_;
  }
  std::int64_t latest_ns() const { return std::max(bid_flow_.latest_ns(), ask_flow_.latest_ns()); }

 private:
  LevelFlow bid_flow_;
  LevelFlow ask_flow_;
  std::optional<std::int64_t> best_bid_;
  std::optional<std::int64_t> best_ask_;
};

}  // namespace quillmere
