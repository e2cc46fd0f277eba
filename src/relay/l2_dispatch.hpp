// Turns decoded relay messages into the feed records of a symbol run and sends them on its
// channels. Shared by the WebSocket and the QUIC relay clients.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/async.hpp"
#include "core/feed_health.hpp"
#include "core/frame_pace.hpp"
#include "model/feed_records.hpp"
#include "relay/l2_types.hpp"

namespace quillmere {

// Sees every binary payload a relay client receives, before it is decoded (the recorder), with
// the time it was received (nanoseconds since 1970), which its records carry too. Called on the
// client's task: it must not wait.
using PayloadTap = std::function<void(std::span<const std::uint8_t>, std::int64_t)>;

// The producing ends of a relay client's channels, and the tap its payloads pass (usually none).
struct L2Senders {
  Sender<DepthUpdate> depth;
  Sender<TradeUpdate> trades;
  Sender<RtVolumeUpdate> rt_volume;
  Sender<CompanyItem> company;
  Sender<std::string> status;
  PayloadTap tap = {};
  SharedHealth health = {};  // the run's feed counters; none in some tests
  // The screen's frame clock, which a quiet feed's reader keeps to; none: read as it comes.
  SharedFramePace pace = {};
};

// Sends the records `message` stands for, waiting while a channel is full: a batch of one
// message. Returns true when the client must stop because the depth, trades or RT Volume
// consumer is gone; a vanished company or status consumer is not worth ending the feed for. A
// snapshot whose depth consumer goes away mid-way is abandoned without stopping: the next depth
// message finds out for sure.
Task<bool> dispatch_l2_message(L2Message message, L2Senders& senders);

// The records of many messages, gathered channel by channel and sent with one channel
// operation each: a client takes every message a read brought, adds each in turn, and flushes
// before it reads again. Within a channel the records keep the order of their messages.
class L2Batch {
 public:
  // Appends the records `message` stands for, as dispatch_l2_message would send them; its depth
  // rows and trades carry `received_ns`.
  void add(L2Message message, std::int64_t received_ns = 0);
  // Records gathered and not yet flushed.
  std::size_t size() const {
    return depth_.size() + trades_.size() + rt_volume_.size() + company_.size() + status_.size();
  }
  // Sends everything gathered, waiting while a channel is full, and empties the batch. True
  // when the client must stop, as dispatch_l2_message decides it: the depth (for a depth
  // message, not only snapshot rows), trades or RT Volume consumer is gone.
  Task<bool> flush(L2Senders& senders);
  // The same for a source whose depth channel also carries book resets (a replay): the depth
  // rows go to `depth`, the other records to `senders`, whose depth channel is left alone.
  Task<bool> flush(L2Senders& senders, Sender<DepthItem>& depth);

 private:
  template <class DepthRecord>
  Task<bool> flush_to(L2Senders& senders, Sender<DepthRecord>& depth);

  std::vector<DepthUpdate> depth_;
  std::vector<TradeUpdate> trades_;
  std::vector<RtVolumeUpdate> rt_volume_;
  std::vector<CompanyItem> company_;
  std::vector<std::string> status_;
  bool depth_message_ = false;          // a depth message (not a snapshot) is among the depth rows
  std::vector<DepthItem> depth_items_;  // the depth rows on their way to a channel of items
};

}  // namespace quillmere
