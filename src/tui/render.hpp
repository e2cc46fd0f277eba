// Drawing of the main screen (book panel, price chart, tape) and of the overlays into a cell
// buffer. Everything here reads plain values handed in by the frame procedure, which has
// already taken the shared cells' locks; nothing here locks or waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ring_buffer.hpp"
#include "model/book.hpp"
#include "model/feed_records.hpp"
#include "model/metrics.hpp"
#include "model/replay_control.hpp"
#include "term/buffer.hpp"
#include "tui/health.hpp"
#include "tui/heatmap.hpp"
#include "tui/mode.hpp"

namespace quillmere::tui {

// What the book panel shows in one frame.
struct BookPanel {
  std::string_view symbol;
  bool connected = false;
  bool both_sides_empty = true;  // neither side of the book has a row
  std::optional<double> spread;
  std::uint64_t update_count = 0;
  std::size_t depth = 0;
  std::span<const AggregatedLevel> bids;  // highest first, cut to the depth
  std::span<const AggregatedLevel> asks;  // lowest first, cut to the depth
  MetricsSnapshot snapshot;
  std::string_view status;               // depth-status text; empty shows nothing
  const CompanyInfo* company = nullptr;  // absent until the source names the company
  double volume = 0.0;
  double vwap = 0.0;
  bool luld_enabled = false;
  bool luld_connected = false;
  double luld_upper = 0.0;
  double luld_lower = 0.0;
  std::string replay;  // the replay's clock and speed in place of the connection; empty live
  std::optional<HealthReading> health;  // the feed health line under the header, when on
};

// "REPLAY 14:32:05.120 x2", with PAUSED or END as the replay stands.
std::string replay_text(const ReplayControl& replay);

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
};

// Two decimals from 1.0 up, four below (and for NaN): 10.5 → "10.50", 0.0123 → "0.0123".
std::string format_price(double price);
// The price format where the screen shows a price: a value that is not a finite number (which
// the sources already keep out) shows as nothing rather than as "nan" or "inf".
std::string price_text(double price);
// "1.2M", "12K" or "999"; nothing for a value that is not a finite number.
std::string format_volume(double volume);

// The book panel on the left 65 % and the tape (under the chart, when it is on) on the right.
void render(term::Buffer& buf, const term::Rect& area, const MainScreen& screen);
void render_book(term::Buffer& buf, const term::Rect& area, const BookPanel& panel);
// A break line is drawn between the trades it falls between; `trades_total` counts every trade
// stored, the last of which is the newest in `trades`.
void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& trades,
                   std::span<const TapeBreak> breaks = {}, std::uint64_t trades_total = 0);
void render_chart(term::Buffer& buf, const term::Rect& area, const RingBuffer<double>& prices);

// Overlays, each centred on `screen` (the whole terminal) over whatever is drawn there.
void render_help(term::Buffer& buf, const term::Rect& screen);
void render_settings(term::Buffer& buf, const term::Rect& screen, const Settings& settings);
void render_symbol_input(term::Buffer& buf, const term::Rect& screen, std::string_view text);
// The overlay of `mode`, or nothing in Normal mode.
void render_overlay(term::Buffer& buf, const term::Rect& screen, const Mode& mode);

}  // namespace quillmere::tui
