// The main screen composed: the book panel on the left 65 %, and on the right the tape, under
// the price chart or the depth heatmap when one is on.
#pragma once

#include <cstdint>
#include <span>

#include "core/feed_health.hpp"
#include "core/ring_buffer.hpp"
#include "model/feed_records.hpp"
#include "term/buffer.hpp"
#include "tui/book_view.hpp"
#include "tui/heatmap.hpp"
#include "tui/tape_view.hpp"

namespace quillmere::tui {

// Everything the main screen shows in one frame.
struct MainScreen {
  BookPanel book;
  const RingBuffer<TradeUpdate>* trades = nullptr;  // oldest first
  const RingBuffer<double>* prices = nullptr;       // oldest first
  bool chart_enabled = false;
  // Tape breaks to show among the trades (while the health line is on), and how many trades the
  // run has stored in all, which places them.
  std::span<const TapeBreak> tape_breaks;
  std::uint64_t trades_total = 0;
  // The depth heatmap, when on: it takes the chart's place, whether the chart is on or not.
  const HeatmapHistory* heatmap = nullptr;
  HeatmapView* heatmap_view = nullptr;
  std::int64_t heatmap_slice = 0;
  term::ColorDepth color_depth = term::ColorDepth::Ansi16;
  BigPrints big;  // with `only`, `trades` holds the big prints
};

void render_screen(term::Buffer& buf, const term::Rect& area, const MainScreen& screen);

}  // namespace quillmere::tui
