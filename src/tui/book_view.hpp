// The book panel: header, company, statistics, volume and band lines over the two-sided ladder,
// and the price and volume formats the whole screen shares. Reads plain values handed in by
// the frame procedure, which has already taken the shared cells' locks; nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "model/book.hpp"
#include "model/feed_records.hpp"
#include "model/ladder.hpp"
#include "model/metrics.hpp"
#include "term/buffer.hpp"
#include "tui/health.hpp"

namespace quillmere::tui {

// The extra columns of one shown level.
struct LevelColumns {
  std::int64_t traded = 0;  // shares traded at the level's price (or in its group)
  bool busiest = false;     // the price traded most holds the level
  std::int64_t flow = 0;    // size added minus size pulled over the last seconds
};

// The level cursor as the frame placed it, and the sweep from the touch down to it.
struct CursorLine {
  DepthSide side = DepthSide::Bid;
  std::size_t level = 0;  // index in the side's shown levels
  double price = 0.0;
  Sweep sweep;
};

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
  std::span<const std::string> alerts;  // alerts still shown, oldest first, under the header
  // Reading the ladder; with all of these at their defaults the panel is as it always was.
  int group_ticks = 0;  // the levels are groups of this many cents; 0: single prices
  std::optional<CursorLine> cursor = std::nullopt;
  bool traded_column = false;
  bool flow_column = false;
  std::span<const LevelColumns> bid_columns = {};  // one per shown level while a column is on
  std::span<const LevelColumns> ask_columns = {};
};

// Two decimals from 1.0 up, four below (and for NaN): 10.5 → "10.50", 0.0123 → "0.0123".
std::string format_price(double price);
// The price format where the screen shows a price: a value that is not a finite number (which
// the sources already keep out) shows as nothing rather than as "nan" or "inf".
std::string price_text(double price);
// "1.2M", "12K" or "999"; nothing for a value that is not a finite number.
std::string format_volume(double volume);

void render_book(term::Buffer& buf, const term::Rect& area, const BookPanel& panel);

}  // namespace quillmere::tui
