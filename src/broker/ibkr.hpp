// The direct broker feed's pieces: the connection with client-id fallback, and one task per
// broker request (market depth, tick-by-tick trades, RT Volume, company information), each
// feeding one bounded channel of feed records.
//
// The tasks share one connection. None of them watches the run's shutdown signal: closing the
// connection ends their streams, and that is how a run stops them (ibkr_client does it).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tl/expected.hpp>
#include <utility>

#include "broker/ibkr_convert.hpp"
#include "broker/tws/client.hpp"
#include "core/async.hpp"
#include "core/locked.hpp"
#include "model/feed_records.hpp"

namespace quillmere::ibkr {

// Shared by every task of one run; the connection holder closes it at shutdown.
using Connection = std::shared_ptr<tws::Client>;

inline constexpr std::size_t kDepthCapacity = 1000;
inline constexpr std::size_t kTradesCapacity = 1000;
inline constexpr std::size_t kRtVolumeCapacity = 200;
inline constexpr std::size_t kCompanyCapacity = 4;

// Tries `client_id` and, while the broker answers that the id is taken, the next ids up to ten
// attempts in all. Any other failure ends the attempts at once and is returned unchanged.
Task<tl::expected<Connection, tws::Error>> connect(Executor executor, std::string host,
                                                   std::uint16_t port, std::int32_t client_id);

// Starts the depth task. The flag starts true and is only ever cleared: when the broker will
// not take the request or the stream ends.
std::pair<Receiver<DepthUpdate>, SharedAtomic<bool>> subscribe_depth(Executor executor,
                                                                     Connection connection,
                                                                     std::string symbol,
                                                                     std::int32_t rows);
// Starts the trade task (tick-by-tick "AllLast").
Receiver<TradeUpdate> subscribe_trades(Executor executor, Connection connection,
                                       std::string symbol);
// Starts the RT Volume task (market data with generic tick 233).
Receiver<RtVolumeUpdate> subscribe_rtvolume(Executor executor, Connection connection,
                                            std::string symbol);

// The first contract-details entry's name, industry and category; nothing (and a warning in
// the log) when the broker knows no such stock or the request fails.
Task<CompanyItem> fetch_company_info(Connection connection, std::string symbol);
// The company task: one item on `company`, present or not, then the channel closes.
Task<void> company_task(Connection connection, std::string symbol, Sender<CompanyItem> company);

}  // namespace quillmere::ibkr
