// Turns decoded relay messages into the feed records of a symbol run and sends them on its
// channels. Shared by the WebSocket and the QUIC relay clients.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "core/async.hpp"
#include "core/feed_health.hpp"
#include "model/feed_records.hpp"
#include "relay/l2_types.hpp"

namespace quillmere {

// Sees every binary payload a relay client receives, before it is decoded (the recorder).
// Called on the client's task: it must not wait.
using PayloadTap = std::function<void(std::span<const std::uint8_t>)>;

// The producing ends of a relay client's channels, and the tap its payloads pass (usually none).
struct L2Senders {
  Sender<DepthUpdate> depth;
  Sender<TradeUpdate> trades;
  Sender<RtVolumeUpdate> rt_volume;
  Sender<CompanyItem> company;
  Sender<std::string> status;
  PayloadTap tap = {};
  SharedHealth health = {};  // the run's feed counters; none in some tests
};

// Sends the records `message` stands for, waiting while a channel is full. Returns true when
// the client must stop because the depth, trades or RT Volume consumer is gone; a vanished
// company or status consumer is not worth ending the feed for. A snapshot whose depth consumer
// goes away mid-way is abandoned without stopping: the next depth message finds out for sure.
Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders);

}  // namespace quillmere
