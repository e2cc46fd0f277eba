// A recording played as a data source: the channels of a relay client, filled through the same
// decode, sequence check and dispatch, paced by the recorded receive times.
#pragma once

#include <memory>
#include <string>

#include "core/async.hpp"
#include "core/feed_health.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"
#include "model/replay_control.hpp"
#include "record/format.hpp"

namespace quillmere::record {

// A relay client's channels, but for depth: a direct run's recording holds the book resets of
// its broker reconnections, and they come out among the rows, stamped with their recorded time.
struct ReplayChannels {
  Receiver<DepthItem> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
  Receiver<std::string> status;
  SharedAtomic<bool> connected;
  SharedHealth health;  // gaps are counted here, against the recording's own source
};

// Returns at once. `connected` is set while the file plays. At the end (clean or cut off) the
// control's `end` is set and the channels close; the screen keeps what it has.
ReplayChannels replay_subscribe(Executor ex, Reader reader, SharedReplay control,
                                ShutdownReceiver shutdown);

}  // namespace quillmere::record
