// The frame procedure: one consistent look at the run's shared cells, drawn into a buffer.
#pragma once

#include <cstdint>

#include "model/metrics.hpp"
#include "term/buffer.hpp"
#include "tui/health.hpp"
#include "tui/heatmap.hpp"
#include "tui/ladder.hpp"
#include "tui/mode.hpp"
#include "tui/state.hpp"

namespace quillmere::tui {

// Kept by the terminal loop from frame to frame: the metrics advance only in frames where the
// book changed, and the last snapshot is shown in between.
struct FrameMemory {
  std::uint64_t last_update_count = 0;
  MetricsSnapshot last_snapshot{};
  // The feed health meter and where the heatmap's axis stands (its history is the run's).
  HealthMeter health;
  HeatmapView heatmap_view;
  // The cursor, grouping and extra columns of the ladder, and their buffers.
  LadderMemory ladder;
};

// The optional views of this frame and what they need from outside.
struct FrameViews {
  bool health = false;   // the feed health line and the tape breaks
  bool heatmap = false;  // the depth heatmap in the chart's place
  term::ColorDepth color_depth = term::ColorDepth::Ansi16;
  std::int64_t now_ns = 0;       // steady clock; 0 reads the clock
  std::int64_t wall_ns = 0;      // wall clock, for a live heatmap's newest column; 0 reads it
  bool big_trades_only = false;  // the tape shows only the big prints
};

// Draws the main screen and the overlay of `mode` over the whole of `buf`. The cells' locks are
// taken in one fixed order (book, trades, company, price history, heatmap history, ladder tally,
// with the short copies in between) and released in reverse, so no producer holding one lock can
// wait on another.
void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buf,
                const FrameViews& views = {});

}  // namespace quillmere::tui
