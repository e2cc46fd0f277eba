// Recording hooks of a symbol run: the relay runs tap their client's payloads, the direct run
// passes each broker record through a tee that stores it as a relay envelope (and a book reset
// as a frame of its own).
#pragma once

#include <memory>
#include <string>

#include "config/config.hpp"
#include "core/async.hpp"
#include "model/feed_records.hpp"
#include "record/recorder.hpp"
#include "relay/l2_dispatch.hpp"

namespace quillmere::app {

// A recorder for this run when --record is given and the file could be made; nothing otherwise.
std::shared_ptr<record::Recorder> start_recording(const Args& args, const std::string& symbol,
                                                  const std::string& source,
                                                  const std::string& url);

// The relay client's tap into `recorder`; an empty tap without one.
PayloadTap recording_tap(std::shared_ptr<record::Recorder> recorder);

// The broker's channels with a tee in front of each that records what passes.
struct DirectTees {
  Receiver<DepthItem> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
};
DirectTees tee_direct_feed(Executor ex, DirectTees feed, std::shared_ptr<record::Recorder> recorder,
                           std::string symbol);

}  // namespace quillmere::app
