// The shared cells of one symbol run: the book, the tape, the values on the screen and the
// switches, each behind its own lock or atomic. Nothing is shared between two runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "core/change_bell.hpp"
#include "core/feed_health.hpp"
#include "core/locked.hpp"
#include "core/ring_buffer.hpp"
#include "model/alerts.hpp"
#include "model/big_trades.hpp"
#include "model/book.hpp"
#include "model/feed_records.hpp"
#include "model/heat_history.hpp"
#include "model/ladder.hpp"
#include "model/metrics.hpp"

namespace quillmere::app {

inline constexpr std::size_t kTapeCapacity = 200;
inline constexpr std::size_t kPriceHistoryCapacity = 300;

// Every cell of a run except `connected`, which its source creates.
struct RunCells {
  SharedLocked<L2Book> book;
  SharedLocked<MetricsTracker> metrics;
  SharedAtomic<std::size_t> depth;
  SharedLocked<RingBuffer<TradeUpdate>> trades;
  SharedLocked<double> volume;
  SharedLocked<double> vwap;
  SharedLocked<CompanyItem> company;
  SharedLocked<double> luld_upper;
  SharedLocked<double> luld_lower;
  SharedAtomic<bool> luld_connected;
  SharedAtomic<bool> luld_enabled;
  SharedAtomic<bool> chart_enabled;
  SharedLocked<RingBuffer<double>> price_history;
  SharedLocked<std::string> status;
  SharedChangeBell changed;  // rung by the forwarders after each batch they apply
  // The feed's counters; a relay run puts its client's in their place.
  SharedHealth health = std::make_shared<FeedHealth>();
  // The heatmap's history, kept by the depth and trade forwarders whether the heatmap shows or
  // not, so that turning it on shows the minutes before.
  SharedLocked<HeatmapHistory> heatmap = std::make_shared<Locked<HeatmapHistory>>();
  // Volume at price and size added or pulled per price, for the ladder's extra columns; kept
  // whether they show or not, like the heatmap's history.
  SharedLocked<LadderTally> ladder = std::make_shared<Locked<LadderTally>>();

  // Big prints and alerts: the rules and the fixed size come from the options.
  std::vector<AlertRule> alert_rules = {};
  std::optional<std::int64_t> big_trade = std::nullopt;
  SharedAtomic<std::int64_t> big_trade_threshold =
      std::make_shared<std::atomic<std::int64_t>>(BigTradeThreshold::kFloor);
  SharedLocked<RingBuffer<TradeUpdate>> big_trades =
      std::make_shared<Locked<RingBuffer<TradeUpdate>>>(kTapeCapacity);
  SharedLocked<AlertBoard> alerts = std::make_shared<Locked<AlertBoard>>();
};

// Fresh cells with their initial values: an empty book for `symbol`, the display depth, LULD
// switch and chart switch from the options.
RunCells make_cells(const std::string& symbol, const Args& args);

}  // namespace quillmere::app
