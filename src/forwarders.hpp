// The shared cells of a symbol run and the forwarding tasks that move each feed record from its
// channel into them. A forwarder holds one lock at a time and ends when its producer closes
// the channel; it never looks at the shutdown signal.
#pragma once

#include <string>

#include "async.hpp"
#include "cells.hpp"
#include "config.hpp"
#include "feed_records.hpp"

namespace quillmere {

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
};

// Fresh cells with their initial values: an empty book for `symbol`, the display depth, LULD
// switch and chart switch from the options.
RunCells make_cells(const std::string& symbol, const Args& args);

void spawn_depth_forwarder(Executor ex, Receiver<DepthUpdate> rx, SharedLocked<L2Book> book);
void spawn_trade_forwarder(Executor ex, Receiver<TradeUpdate> rx,
                           SharedLocked<RingBuffer<double>> price_history,
                           SharedLocked<RingBuffer<TradeUpdate>> trades);
// A 0.0 in a record means that value was not learned (the broker sends volume and VWAP in
// separate records), so it leaves the stored value alone.
void spawn_rt_volume_forwarder(Executor ex, Receiver<RtVolumeUpdate> rx,
                               SharedLocked<double> volume, SharedLocked<double> vwap);
void spawn_company_forwarder(Executor ex, Receiver<CompanyItem> rx,
                             SharedLocked<CompanyItem> company);
void spawn_status_forwarder(Executor ex, Receiver<std::string> rx,
                            SharedLocked<std::string> status);
// The band feed takes no shutdown signal, so this forwarder also ends, dropping the receiving
// end, when the run's signal changes: the band task then finds its receiver gone and ends
// instead of outliving its run.
void spawn_luld_forwarder(Executor ex, Receiver<LuldUpdate> rx, SharedLocked<double> upper,
                          SharedLocked<double> lower, ShutdownReceiver run_ended);

}  // namespace quillmere
