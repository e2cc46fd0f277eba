// What the terminal interface works on during one symbol run: the run's shared cells plus a
// few plain values taken from the options when the run started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/change_bell.hpp"
#include "core/feed_health.hpp"
#include "core/frame_pace.hpp"
#include "core/locked.hpp"
#include "core/ring_buffer.hpp"
#include "model/alerts.hpp"
#include "model/book.hpp"
#include "model/feed_records.hpp"
#include "model/heat_history.hpp"
#include "model/ladder.hpp"
#include "model/metrics.hpp"
#include "model/replay_control.hpp"

namespace quillmere::tui {

struct TuiState {
  std::string host;     // initial text of the settings dialog's host field
  std::string api_key;  // initial text of the settings dialog's API key field
  SharedLocked<L2Book> book;
  SharedLocked<MetricsTracker> metrics;
  SharedAtomic<std::size_t> depth;
  SharedAtomic<bool> connected;
  SharedLocked<RingBuffer<TradeUpdate>> trades;  // oldest first, at most 200
  SharedLocked<double> volume;
  SharedLocked<double> vwap;
  SharedLocked<CompanyItem> company;
  SharedLocked<double> luld_upper;
  SharedLocked<double> luld_lower;
  SharedAtomic<bool> luld_connected;
  SharedAtomic<bool> luld_enabled;
  SharedAtomic<bool> chart_enabled;
  SharedLocked<RingBuffer<double>> price_history;  // oldest first, at most 300
  SharedLocked<std::string> status;
  // Resting size by price over time, kept by the data path for the heatmap; none: no heatmap.
  SharedLocked<HeatmapHistory> heatmap;
  std::size_t max_depth = 0;     // upper bound for the "+" key
  std::uint16_t port = 0;        // initial text of the settings dialog's port field
  SharedReplay replay;           // set only when a recording plays instead of a live source
  SharedHealth health;           // the feed's counters; none shows zeros
  bool health_enabled = false;   // the feed health line from the start
  bool heatmap_enabled = false;  // the depth heatmap from the start
  SharedChangeBell changed;      // rung when a cell above changed; none: the screen polls

  // Big prints and alerts. Without the cells the tape has no big prints and the book panel no
  // alerts.
  SharedAtomic<std::int64_t> big_trade_threshold = nullptr;    // the size in force, in shares
  SharedLocked<RingBuffer<TradeUpdate>> big_trades = nullptr;  // oldest first, big when they came
  bool big_trade_bold = false;  // big prints bold in the whole tape (the size was given)
  SharedLocked<AlertBoard> alerts = nullptr;
  bool bell = false;  // the terminal bell rings when an alert fires

  // Volume at price and the size added or pulled per price, kept by the data path for the
  // ladder's extra columns; without it they show empty.
  SharedLocked<LadderTally> ladder = nullptr;

  // Told each frame's time, for a feed reader that keeps to the screen's frames; none: no reader
  // does.
  SharedFramePace pace = nullptr;
};

}  // namespace quillmere::tui
