/*
 * Works out what the ladder panel shows from the book: grouped levels, the cursor with its sweep,
 * and the traded and flow columns. read_ladder runs these in that order, because the cursor and
 * columns are placed on the levels as grouped. LadderMemory carries the controls and the cursor's
 * price from one call to the next and owns the buffers for grouped levels, which the panel only
 * views, so it must outlive the panel's use of them.
 */
#include "tui/ladder.hpp"

#include <algorithm>

namespace quillmere::tui {

// A moved cursor drops the remembered price, so the next place_cursor goes by level number.
// Changing only the grouping or columns keeps the price, and the cursor stays with it.
void LadderMemory::set(const LadderControls& next) {
  if (next.cursor != controls.cursor) cursor_key.reset();
  controls = next;
}

std::optional<std::size_t> place_cursor(LadderMemory& memory,
                                        std::span<const AggregatedLevel> levels, int group_ticks) {
  auto& cursor = memory.controls.cursor;
  // An empty side leaves the level and price untouched, so the cursor finds its place again when
  // levels return.
  if (!cursor || levels.empty()) return std::nullopt;
  std::size_t at = std::min(cursor->level, levels.size() - 1);
  if (memory.cursor_key) {
    // The levels at or better than the cursor's price lead the side; the cursor takes the last
    // of them, its own level while it stands.
    const bool bid = cursor->side == DepthSide::Bid;
    // The remembered price is mapped to its group, so it still matches after the grouping changes.
    const std::int64_t target = group_key(*memory.cursor_key, group_ticks, cursor->side);
    at = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
      const std::int64_t key = price_key(levels[i].price);
      // Needs levels ordered best first. With bids 10.03, 10.02, 10.01 and the cursor on 10.02, a
      // new 10.04 moves it from level 1 to 2; if 10.02 vanishes instead, it takes 10.03. When no
      // level is as good as the target, it falls to the touch.
      if (bid ? key < target : key > target) break;
      at = i;
    }
  }
  cursor->level = at;
  // From here on the cursor follows the price it landed on, not the one it lost.
  memory.cursor_key = price_key(levels[at].price);
  return at;
}

namespace {

void fill_columns(std::vector<LevelColumns>& out, std::span<const AggregatedLevel> levels,
                  DepthSide side, int ticks, const LadderTally& tally, std::int64_t now_ns,
                  std::size_t max_rows) {
  out.resize(std::min(levels.size(), max_rows));
  const std::optional<std::int64_t> busiest = tally.traded.busiest();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // A grouped row covers a range of price keys, both ends included, so its figures span the
    // whole group.
    const auto [lo, hi] = level_key_range(price_key(levels[i].price), ticks, side);
    out[i] = LevelColumns{
        .traded = tally.traded.traded(lo, hi),
        .busiest = busiest && *busiest >= lo && *busiest <= hi,
        .flow = tally.flow(side).net(lo, hi, now_ns),
    };
  }
}

}  // namespace

// With grouping off, panel.bids and panel.asks are used as they come in, so the caller must have
// filled them beforehand.
void read_ladder(LadderMemory& memory, const L2Book& book, std::size_t depth,
                 const LadderTally* tally, std::int64_t flow_now_ns, std::size_t max_rows,
                 BookPanel& panel) {
  const LadderControls& c = memory.controls;
  const int ticks = c.group_ticks;
  if (ticks > 0) {
    const std::size_t bids =
        memory.grouper.group(book.bids(), ticks, DepthSide::Bid, depth, memory.grouped_bids);
    const std::size_t asks =
        memory.grouper.group(book.asks(), ticks, DepthSide::Ask, depth, memory.grouped_asks);
    panel.bids = std::span<const AggregatedLevel>(memory.grouped_bids).first(bids);
    panel.asks = std::span<const AggregatedLevel>(memory.grouped_asks).first(asks);
    panel.group_ticks = ticks;
  }
  if (c.cursor) {
    const bool bid = c.cursor->side == DepthSide::Bid;
    const auto levels = bid ? panel.bids : panel.asks;
    if (const auto at = place_cursor(memory, levels, ticks)) {
      const AggregatedLevel& level = levels[*at];
      // The level comes from the rows shown, but the sweep is computed over the ungrouped book.
      panel.cursor = CursorLine{
          .side = c.cursor->side,
          .level = *at,
          .price = level.price,
          .sweep = sweep_to(bid ? book.bids() : book.asks(), c.cursor->side, price_key(level.price),
                            ticks),
      };
    }
  }
  if (c.traded || c.flow) {
    // A run without a tally (a test's state) shows the columns empty.
    static const LadderTally kNothingYet;
    const LadderTally& t = tally ? *tally : kNothingYet;
    fill_columns(memory.bid_columns, panel.bids, DepthSide::Bid, ticks, t, flow_now_ns, max_rows);
    fill_columns(memory.ask_columns, panel.asks, DepthSide::Ask, ticks, t, flow_now_ns, max_rows);
    panel.bid_columns = memory.bid_columns;
    panel.ask_columns = memory.ask_columns;
    panel.traded_column = c.traded;
    panel.flow_column = c.flow;
  }
}

}  // namespace quillmere::tui
