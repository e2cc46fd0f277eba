// The direct run: the broker feed instead of a relay. Unlike the relay clients, its subscribe
// completes only once the broker has taken a connection, so an unreachable broker fails the
// run before the interface is shown; a connection lost later is made again by the feed itself.
#include <fmt/format.h>

#include "app/forwarders.hpp"
#include "app/recording.hpp"
#include "app/run_steps.hpp"
#include "app/runs.hpp"
#include "broker/ibkr_client.hpp"

namespace quillmere::app {

tl::expected<tui::TuiAction, Error> run_symbol_direct(const RunEnvironment& env, const Args& args,
                                                      const std::string& symbol) {
  auto cells = make_cells(symbol, args);
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = block_on(env.executor,
                       ibkr_client::subscribe(env.executor, symbol, args, std::move(shutdown_rx),
                                              env.broker_reconnect_delay));
  if (!feed) {
    shutdown.close();
    return tl::make_unexpected(std::move(feed.error()));
  }
  auto recorder =
      start_recording(args, symbol, "direct", fmt::format("tws://{}:{}", args.host, args.port));
  auto records = tee_direct_feed(env.executor,
                                 {std::move(feed->depth), std::move(feed->trades),
                                  std::move(feed->rt_volume), std::move(feed->company)},
                                 recorder, symbol);
  cells.health->transport.store(FeedTransport::Direct, std::memory_order_relaxed);
  spawn_feed_forwarders(env.executor, records, cells);
  // A recording keeps the time each record came, so its reader does not wait for the frames.
  auto pace = recorder ? nullptr : feed->pace;
  auto result = show(env, cells, feed->connected, std::move(shutdown), symbol, args, nullptr,
                     std::move(pace));
  if (recorder) recorder->finish();
  return result;
}

}  // namespace quillmere::app
