// The shared cells of a symbol run as the terminal loop and the frame procedure take them.
#pragma once

#include <cstddef>
#include <string>

#include "tui/state.hpp"

namespace quillmere::testing {

// Every cell a frame reads, as a symbol run starts them: an empty book for `symbol`, `depth`
// levels shown, the tape and price history at the run's capacities, no bands, no chart. The
// optional views (health, heatmap, alerts, the ladder's tally) are left out: a test adds those
// it draws.
tui::TuiState tui_state(const std::string& symbol, std::size_t depth, bool connected);

}  // namespace quillmere::testing
