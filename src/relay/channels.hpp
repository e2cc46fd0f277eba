// The channels a relay client (WebSocket or QUIC) hands to its symbol run.
#pragma once

#include <string>
#include <utility>

#include "core/async.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"
#include "relay/l2_dispatch.hpp"

namespace quillmere {

struct RelayChannels {
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
  Receiver<std::string> status;
  SharedAtomic<bool> connected;
  SharedHealth health;  // the same counters the senders update
  // The frame clock the reader keeps to once the screen tells it its frames.
  SharedFramePace pace;
};

// The five channels with the relay's capacities (depth 1000, trades 1000, RT Volume 200,
// company 4, status 16), a `connected` flag that starts false, and a frame clock that no screen
// has told a frame yet.
std::pair<L2Senders, RelayChannels> make_relay_channels();

// Second producing ends of the same five channels.
L2Senders clone_senders(const L2Senders& senders);

}  // namespace quillmere
