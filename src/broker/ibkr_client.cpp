#include "broker/ibkr_client.hpp"

#include <utility>

#include "core/logging.hpp"

namespace quillmere::ibkr_client {

namespace {

constexpr std::string_view kTarget = "quillmere::ibkr_client";

Task<tl::expected<DirectChannels, Error>> start_feed(Executor executor, std::string symbol,
                                                     std::string host, std::uint16_t port,
                                                     std::int32_t client_id, std::int32_t rows,
                                                     ShutdownReceiver shutdown) {
  auto connecting = ibkr::connect(executor, std::move(host), port, client_id);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return tl::unexpected(Error{connected.error().text(), {}});
  ibkr::Connection connection = std::move(*connected);

  auto [depth, flag] = ibkr::subscribe_depth(executor, connection, symbol, rows);
  auto trades = ibkr::subscribe_trades(executor, connection, symbol);
  auto rt_volume = ibkr::subscribe_rtvolume(executor, connection, symbol);
  auto [company_tx, company_rx] = channel<CompanyItem>(ibkr::kCompanyCapacity);
  spawn(executor, ibkr::company_task(connection, symbol, std::move(company_tx)), "ibkr company");
  spawn(executor, hold_connection(symbol, std::move(shutdown), flag, std::move(connection)),
        "ibkr connection holder");

  DirectChannels channels{std::move(depth), std::move(trades), std::move(rt_volume),
                          std::move(company_rx), std::move(flag)};
  co_return std::move(channels);
}

}  // namespace

Task<tl::expected<DirectChannels, Error>> subscribe(Executor executor, std::string symbol,
                                                    const Args& args, ShutdownReceiver shutdown) {
  // The options are read here, before the first suspension, so the caller's Args need not
  // outlive the operation.
  return start_feed(std::move(executor), std::move(symbol), args.host, args.port, args.client_id,
                    args.ibkr_rows, std::move(shutdown));
}

Task<void> hold_connection(std::string symbol, ShutdownReceiver shutdown,
                           SharedAtomic<bool> connected, ibkr::Connection connection) {
  // A change that leaves the signal false is no reason to let go. (The awaited result goes into
  // a named local: GCC 12 resumes a garbled frame when it is awaited inside the condition.)
  for (;;) {
    if (shutdown.value()) break;
    const bool new_value = co_await shutdown.changed();
    if (!new_value) break;  // the run dropped its end
  }
  connected->store(false);
  connection->close();
  logging::info(kTarget, "IBKR direct connection released for {}", symbol);
}

}  // namespace quillmere::ibkr_client
