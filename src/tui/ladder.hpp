// The ladder's reading aids between the keys and the book panel: the cursor that follows its
// price from frame to frame, the grouped levels, and the extra columns of each shown level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "model/book.hpp"
#include "model/ladder.hpp"
#include "tui/book_view.hpp"
#include "tui/keys.hpp"

namespace quillmere::tui {

// Kept by the terminal loop from frame to frame, with the buffers each frame reuses so that
// grouping and the columns allocate nothing once they have their size.
struct LadderMemory {
  LadderControls controls;
  // The key (the group's while grouping) of the level the cursor was on in the last frame: the
  // cursor follows it. None after a key moved the cursor, which then goes by its level.
  std::optional<std::int64_t> cursor_key;

  LevelGrouper grouper;
  std::vector<AggregatedLevel> grouped_bids;
  std::vector<AggregatedLevel> grouped_asks;
  std::vector<LevelColumns> bid_columns;
  std::vector<LevelColumns> ask_columns;

  // What the keys left; a cursor they moved is placed by its level in the next frame.
  void set(const LadderControls& next);
};

// Where the cursor goes among `levels` (best first): by its key when it has one, to the level at
// that price or else to the nearest one toward the touch; by its level otherwise, no deeper than
// the last. Writes the place back into `memory`; none when the side shows no level.
std::optional<std::size_t> place_cursor(LadderMemory& memory,
                                        std::span<const AggregatedLevel> levels, int group_ticks);

// Sets the panel's reading aids from `memory`: the levels grouped (from the book's rows, cut to
// `depth`), the cursor and its sweep, and, with `tally`, the extra columns of at most `max_rows`
// levels a side, their flow over the window ending at `flow_now_ns`. The book's lock is held
// throughout, and the tally's when given.
void read_ladder(LadderMemory& memory, const L2Book& book, std::size_t depth,
                 const LadderTally* tally, std::int64_t flow_now_ns, std::size_t max_rows,
                 BookPanel& panel);

}  // namespace quillmere::tui
