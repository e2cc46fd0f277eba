// The direct broker feed's pieces: the connection with client-id fallback, and one task per
// broker request (market depth, tick-by-tick trades, RT Volume, company information), each
// feeding one bounded channel of feed records.
//
// The tasks share one connection at a time. None of them watches the run's shutdown signal:
// closing the connection ends their streams, and that is how a run stops them (ibkr_client does
// it). After a lost connection each task waits for the next one and places its request again,
// so every channel keeps its one producer, and its order, for the whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "broker/ibkr_convert.hpp"
#include "broker/tws/connection.hpp"
#include "core/async.hpp"
#include "core/frame_pace.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"

namespace quillmere::ibkr {

// Shared by every task of one run; the connection holder closes it at shutdown.
using Connection = std::shared_ptr<tws::Connection>;

// The connections of one run, one after another, as the connection holder publishes them: the
// current one, a new one after a reconnect, and a null one (or the holder's end gone) when the
// run is over. A task serves the current connection until its stream there ends, then waits
// here for the next; it never sees a connection twice.
using Connections = WatchReceiver<Connection>;

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kCompanyCapacity = 4;

// Tries `client_id` and, while the broker answers that the id is taken, the next ids up to ten
// attempts in all. Any other failure ends the attempts at once and is returned unchanged.
// With `pace`, the connection's reader keeps to the screen's frames while the broker sends
// little.
Task<tl::expected<Connection, tws::Error>> connect(Executor executor, std::string host,
                                                   std::uint16_t port, std::int32_t client_id,
                                                   SharedFramePace pace = nullptr);

// Starts the depth task. The flag starts true; the task clears it when the broker will not take
// the request or the stream ends, and sets it again when it places its request on a new
// connection. On every connection after the first it sends a BookReset before any row.
std::pair<Receiver<DepthItem>, SharedAtomic<bool>> subscribe_depth(Executor executor,
                                                                   Connections connections,
                                                                   std::string symbol,
                                                                   std::int32_t rows);
// Starts the trade task (tick-by-tick "AllLast").
Receiver<TradeUpdate> subscribe_trades(Executor executor, Connections connections,
                                       std::string symbol);
// Starts the RT Volume task (market data with generic tick 233).
Receiver<RtVolumeUpdate> subscribe_rtvolume(Executor executor, Connections connections,
                                            std::string symbol);

// The first contract-details entry's name, industry and category; nothing (and a warning in
// the log) when the broker knows no such stock or the request fails.
Task<CompanyItem> fetch_company_info(Connection connection, std::string symbol);
// The company task: one item on `company` per connection, present or not; the channel closes
// when the connections end.
Task<void> company_task(Connections connections, std::string symbol, Sender<CompanyItem> company);

}  // namespace quillmere::ibkr
