// The forwarding tasks that move each feed record from its channel into the run's cells. A
// forwarder takes every record waiting at once and applies them in order under one lock (one
// lock at a time), rings `changed` (when given) after each batch so the screen redraws, and ends
// when its producer closes the channel; it never looks at the shutdown signal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run_cells.hpp"
#include "core/async.hpp"
#include "core/change_bell.hpp"
#include "core/feed_health.hpp"
#include "core/locked.hpp"
#include "model/alerts.hpp"
#include "model/feed_records.hpp"
#include "model/heat_history.hpp"
#include "model/ladder.hpp"

namespace quillmere::app {

// What the trade and depth forwarders look out for besides storing each record: big prints and
// the alert rules. Each forwarder evaluates the rules of its own records as it applies them,
// at the records' receive time, so alerts do not wait for the screen and a replay fires them
// at the recorded times. Without rules, a depth update costs one test of an empty vector.
struct FeedWatch {
  std::vector<AlertRule> rules;
  std::optional<std::int64_t> big_trade;           // fixed by the user; else worked out
  SharedAtomic<std::int64_t> big_trade_threshold;  // where the size in force is published
  SharedLocked<RingBuffer<TradeUpdate>> big_trades;
  SharedLocked<AlertBoard> alerts;
  SharedAtomic<std::size_t> depth;  // the levels shown per side, which `level` rules look at
  // The heatmap's history: the depth forwarder closes its 250-ms slices of the records' receive
  // times with the book as it stood at their end, and the trade forwarder puts each trade in
  // its slice. Kept whether the heatmap shows or not, so that turning it on shows the minutes
  // before.
  SharedLocked<HeatmapHistory> heatmap;
  // The ladder's tally: the depth forwarder puts each record's size changes there, the trade
  // forwarder each trade, at the records' receive times.
  SharedLocked<LadderTally> ladder = nullptr;
};
using SharedFeedWatch = std::shared_ptr<const FeedWatch>;

// The watch of a run's cells.
SharedFeedWatch feed_watch(const RunCells& cells);

// With `health`, each update is counted there (a relaxed increment per batch, no lock).
void spawn_depth_forwarder(Executor ex, Receiver<DepthUpdate> rx, SharedLocked<L2Book> book,
                           SharedHealth health = {}, SharedChangeBell changed = nullptr,
                           SharedFeedWatch watch = nullptr);
// The same for a source that can start its book over: a reset empties the book, in its place
// among the rows. Such a source resets only after its connection was lost and made again, so
// a reset also counts as a reconnection, at the reset's own time when it carries one (a replay).
void spawn_depth_forwarder(Executor ex, Receiver<DepthItem> rx, SharedLocked<L2Book> book,
                           SharedHealth health = {}, SharedChangeBell changed = nullptr,
                           SharedFeedWatch watch = nullptr);
// With `health`, each trade is counted there, and the first trade after a reconnection leaves
// a tape break before it. With `heatmap`, each trade goes there in the slice it was received in.
void spawn_trade_forwarder(Executor ex, Receiver<TradeUpdate> rx,
                           SharedLocked<RingBuffer<double>> price_history,
                           SharedLocked<RingBuffer<TradeUpdate>> trades, SharedHealth health = {},
                           SharedChangeBell changed = nullptr, SharedFeedWatch watch = nullptr);
// A 0.0 in a record means that value was not learned (the broker sends volume and VWAP in
// separate records), so it leaves the stored value alone.
void spawn_rt_volume_forwarder(Executor ex, Receiver<RtVolumeUpdate> rx,
                               SharedLocked<double> volume, SharedLocked<double> vwap,
                               SharedChangeBell changed = nullptr);
void spawn_company_forwarder(Executor ex, Receiver<CompanyItem> rx,
                             SharedLocked<CompanyItem> company, SharedChangeBell changed = nullptr);
void spawn_status_forwarder(Executor ex, Receiver<std::string> rx, SharedLocked<std::string> status,
                            SharedChangeBell changed = nullptr);
// The band feed takes no shutdown signal, so this forwarder also ends, dropping the receiving
// end, when the run's signal changes: the band task then finds its receiver gone and ends
// instead of outliving its run.
void spawn_luld_forwarder(Executor ex, Receiver<LuldUpdate> rx, SharedLocked<double> upper,
                          SharedLocked<double> lower, ShutdownReceiver run_ended,
                          SharedChangeBell changed = nullptr);

// The forwarders of one feed's channels into the run's cells: depth, trades, RT Volume and
// company, and status messages where the feed has them (the relay and replay feeds).
template <class Feed>
void spawn_feed_forwarders(Executor ex, Feed& feed, const RunCells& cells) {
  const SharedFeedWatch watch = feed_watch(cells);
  spawn_depth_forwarder(ex, std::move(feed.depth), cells.book, cells.health, cells.changed, watch);
  spawn_trade_forwarder(ex, std::move(feed.trades), cells.price_history, cells.trades, cells.health,
                        cells.changed, watch);
  spawn_rt_volume_forwarder(ex, std::move(feed.rt_volume), cells.volume, cells.vwap, cells.changed);
  spawn_company_forwarder(ex, std::move(feed.company), cells.company, cells.changed);
  if constexpr (requires { feed.status; }) {
    spawn_status_forwarder(ex, std::move(feed.status), cells.status, cells.changed);
  }
}

}  // namespace quillmere::app
