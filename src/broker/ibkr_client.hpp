// The direct broker feed as a symbol run sees it: channels of feed records and a `connected`
// flag, the same shape as the relay clients give, with the broker behind them.
//
// The broker folder, along the road from the socket to the run (one name per step):
//   tws/wire         bytes <-> length-prefixed frames <-> NUL-terminated fields (no I/O)
//   tws/messages     fields <-> the requests we send and the messages we read (no I/O)
//   tws/connection   one socket: handshake, paced writer, reader routing messages by request
//                    id to each tws::Subscription (tws/connection_core is its inside)
//   ibkr             one task per request turning a subscription's messages into feed records
//                    (ibkr_convert: the pure conversions); client-id fallback
//   ibkr_client      this file: the tasks' channels, `connected`, reconnects, the run's end
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <tl/expected.hpp>

#include "broker/ibkr.hpp"
#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/frame_pace.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"

namespace quillmere::ibkr_client {

// The pause after a lost broker connection, and after each failed attempt to get it back.
inline constexpr std::chrono::seconds kReconnectDelay{5};

struct DirectChannels {
  Receiver<DepthItem> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
  SharedAtomic<bool> connected;
  // The frame clock the connection's reader keeps to once the screen tells it its frames.
  SharedFramePace pace;
};

// Connects (host, port, client id from the options, with the client-id fallback), starts the
// depth, trade, RT Volume and company tasks and the connection holder, and completes once all
// of them are started. Fails only when this first connection cannot be made; the error's
// message is the connection error's text. A connection lost later is made again by the holder,
// `reconnect_delay` after the loss and after every failed attempt, and the tasks place their
// requests on it anew. The holder closes the connection when `shutdown` turns true or its
// sender goes, which ends every task of the feed.
Task<tl::expected<DirectChannels, Error>> subscribe(
    Executor executor, std::string symbol, const Args& args, ShutdownReceiver shutdown,
    std::chrono::steady_clock::duration reconnect_delay = kReconnectDelay);

// Where the holder connects again: the same broker, starting again from the configured id.
struct BrokerAddress {
  std::string host;
  std::uint16_t port = 0;
  std::int32_t client_id = 0;
  SharedFramePace pace = nullptr;  // the frame clock every connection's reader keeps to
};

// The connection holder's work, on its own: keeps the run connected, publishing each new
// connection on `connections`, until the end of the run; then clears `connected`, closes the
// connection and publishes a null one, which lets the tasks end.
Task<void> hold_connection(Executor executor, BrokerAddress broker, std::string symbol,
                           ShutdownReceiver shutdown, SharedAtomic<bool> connected,
                           ibkr::Connection connection, WatchSender<ibkr::Connection> connections,
                           std::chrono::steady_clock::duration reconnect_delay);

}  // namespace quillmere::ibkr_client
