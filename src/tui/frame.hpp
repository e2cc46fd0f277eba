// The frame procedure: one consistent look at the run's shared cells, drawn into a buffer.
#pragma once

#include <cstdint>

#include "model/metrics.hpp"
#include "term/buffer.hpp"
#include "tui/mode.hpp"
#include "tui/state.hpp"

namespace quillmere::tui {

// Kept by the terminal loop from frame to frame: the metrics advance only in frames where the
// book changed, and the last snapshot is shown in between.
struct FrameMemory {
  std::uint64_t last_update_count = 0;
  MetricsSnapshot last_snapshot{};
};

// Draws the main screen and the overlay of `mode` over the whole of `buf`. The cells' locks are
// taken in one fixed order (book, trades, company, price history, with the short copies in
// between) and released in reverse, so no producer holding one lock can wait on another.
void draw_frame(TuiState& state, FrameMemory& memory, const Mode& mode, term::Buffer& buf);

}  // namespace quillmere::tui
