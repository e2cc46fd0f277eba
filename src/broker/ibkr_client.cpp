#include "broker/ibkr_client.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "core/logging.hpp"

namespace quillmere::ibkr_client {

namespace {

constexpr std::string_view kTarget = "quillmere::ibkr_client";

Task<tl::expected<DirectChannels, Error>> start_feed(Executor executor, std::string symbol,
                                                     BrokerAddress broker, std::int32_t rows,
                                                     ShutdownReceiver shutdown,
                                                     std::chrono::steady_clock::duration delay) {
  auto connecting =
      ibkr::connect(executor, broker.host, broker.port, broker.client_id, broker.pace);
  auto connected = co_await std::move(connecting);
  if (!connected) co_return tl::unexpected(Error{connected.error().text(), {}});
  ibkr::Connection connection = std::move(*connected);

  auto [publish, connections] = watch<ibkr::Connection>(connection);
  auto [depth, flag] = ibkr::subscribe_depth(executor, connections, symbol, rows);
  auto trades = ibkr::subscribe_trades(executor, connections, symbol);
  auto rt_volume = ibkr::subscribe_rtvolume(executor, connections, symbol);
  auto [company_tx, company_rx] = channel<CompanyItem>(ibkr::kCompanyCapacity);
  spawn(executor, ibkr::company_task(std::move(connections), symbol, std::move(company_tx)),
        "ibkr company");
  auto pace = broker.pace;
  spawn(executor,
        hold_connection(executor, std::move(broker), symbol, std::move(shutdown), flag,
                        std::move(connection), std::move(publish), delay),
        "ibkr connection holder");

  DirectChannels channels{std::move(depth),      std::move(trades), std::move(rt_volume),
                          std::move(company_rx), std::move(flag),   std::move(pace)};
  co_return std::move(channels);
}

// Completes when the run ends: the signal true, or its sender gone. A change that leaves it
// false is no reason to let go. (The awaited result goes into a named local: GCC 12 resumes a
// garbled frame when it is awaited inside the condition.)
Task<void> run_ended(ShutdownReceiver& shutdown) {
  for (;;) {
    if (shutdown.value()) co_return;
    const bool new_value = co_await shutdown.changed();
    if (!new_value) co_return;
  }
}

std::string seconds_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{:g}s", std::chrono::duration<double>(d).count());
}

// Never completes: whenever `current` closes, connects again after the delay, as often as it
// takes, and publishes the new connection. Ends only by losing the race against the run's end;
// `current` then holds whichever connection is open, if any.
Task<void> keep_connected(Executor executor, const BrokerAddress& broker, const std::string& symbol,
                          ibkr::Connection& current, WatchSender<ibkr::Connection>& connections,
                          std::chrono::steady_clock::duration delay) {
  for (;;) {
    co_await current->closed();
    // The tasks see their streams end and say so; the depth task clears the flag.
    logging::info(kTarget, "IBKR direct connection lost for {}, reconnecting in {}...", symbol,
                  seconds_text(delay));
    for (;;) {
      co_await sleep_for(delay);
      auto connecting =
          ibkr::connect(executor, broker.host, broker.port, broker.client_id, broker.pace);
      auto attempt = co_await std::move(connecting);
      if (attempt) {
        current = std::move(*attempt);
        connections.set(current);
        break;
      }
      logging::warn(kTarget, "IBKR reconnect failed for {}: {}; retrying in {}", symbol,
                    attempt.error().text(), seconds_text(delay));
    }
  }
}

}  // namespace

Task<tl::expected<DirectChannels, Error>> subscribe(Executor executor, std::string symbol,
                                                    const Args& args, ShutdownReceiver shutdown,
                                                    std::chrono::steady_clock::duration delay) {
  // The options are read here, before the first suspension, so the caller's Args need not
  // outlive the operation.
  return start_feed(
      std::move(executor), std::move(symbol),
      BrokerAddress{args.host, args.port, args.client_id, std::make_shared<FramePace>()},
      args.ibkr_rows, std::move(shutdown), delay);
}

Task<void> hold_connection(Executor executor, BrokerAddress broker, std::string symbol,
                           ShutdownReceiver shutdown, SharedAtomic<bool> connected,
                           ibkr::Connection connection, WatchSender<ibkr::Connection> connections,
                           std::chrono::steady_clock::duration reconnect_delay) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever branch loses is cancelled on the spot: a pause or a connection attempt under way
  // ends with the run, not after it.
  co_await (keep_connected(executor, broker, symbol, connection, connections, reconnect_delay) ||
            run_ended(shutdown));
  connected->store(false);
  if (connection) connection->close();
  // The tasks finish their streams on the closed connection and then find no next one.
  connections.set(nullptr);
  connections.close();
  logging::info(kTarget, "IBKR direct connection released for {}", symbol);
}

}  // namespace quillmere::ibkr_client
