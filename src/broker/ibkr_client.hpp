// The direct broker feed as a symbol run sees it: channels of feed records and a `connected`
// flag, the same shape as the relay clients give, with the broker behind them.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "broker/ibkr.hpp"
#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"

namespace quillmere::ibkr_client {

struct DirectChannels {
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
  SharedAtomic<bool> connected;
};

// Connects (host, port, client id from the options, with the client-id fallback), starts the
// depth, trade, RT Volume and company tasks and the connection holder, and completes once all
// of them are started. Fails only when no connection could be made; the error's message is the
// connection error's text. The holder closes the connection when `shutdown` turns true or its
// sender goes, which ends every task of the feed.
Task<tl::expected<DirectChannels, Error>> subscribe(Executor executor, std::string symbol,
                                                    const Args& args, ShutdownReceiver shutdown);

// The connection holder's work, on its own: waits for the end of the run, clears `connected`
// and closes the connection.
Task<void> hold_connection(std::string symbol, ShutdownReceiver shutdown,
                           SharedAtomic<bool> connected, ibkr::Connection connection);

}  // namespace quillmere::ibkr_client
