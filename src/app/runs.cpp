#include "app/runs.hpp"

#include "app/forwarders.hpp"
#include "app/run_steps.hpp"
#include "bands/luld.hpp"
#include "relay/channels.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "tui/run.hpp"

namespace quillmere {

namespace {

tui::TuiState make_tui_state(const RunCells& c, SharedAtomic<bool> connected, const Args& args) {
  return tui::TuiState{
      args.host,
      args.api_key.value_or(""),
      c.book,
      c.metrics,
      c.depth,
      std::move(connected),
      c.trades,
      c.volume,
      c.vwap,
      c.company,
      c.luld_upper,
      c.luld_lower,
      c.luld_connected,
      c.luld_enabled,
      c.chart_enabled,
      c.price_history,
      c.status,
      // A negative row count becomes a very large bound, as a two's-complement widening does.
      static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows)),
      args.port,
  };
}

}  // namespace

// Steps 4 to 6 shared by every mode: the band feed, the interface, and the shutdown signal.
tl::expected<tui::TuiAction, Error> show(const RunEnvironment& env, const RunCells& cells,
                                         SharedAtomic<bool> connected, ShutdownSender shutdown,
                                         const std::string& symbol, const Args& args) {
  auto bands = luld::subscribe(env.executor, args.luld_ws_url, symbol, cells.luld_connected,
                               cells.luld_enabled, args.api_key);
  spawn_luld_forwarder(env.executor, std::move(bands), cells.luld_upper, cells.luld_lower,
                       shutdown.subscribe());

  auto result = env.interface(make_tui_state(cells, std::move(connected), args));

  if (shutdown.receiver_count() > 0) shutdown.set(true);
  shutdown.close();
  if (!result) return tl::make_unexpected(Error{result.error().message(), {}});
  return std::move(*result);
}

RunEnvironment terminal_environment(Executor ex) {
  return RunEnvironment{std::move(ex),
                        [](tui::TuiState state) { return tui::run(std::move(state)); }};
}

namespace {

using RelaySubscribe = RelayChannels (*)(Executor, std::string, std::string,
                                         std::optional<std::string>, ShutdownReceiver);

// The relay run, the same over WebSocket and QUIC but for the client.
tl::expected<tui::TuiAction, Error> run_relay(const RunEnvironment& env, RelaySubscribe subscribe,
                                              const std::string& url, const std::string& symbol,
                                              const Args& args) {
  auto cells = make_cells(symbol, args);
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = subscribe(env.executor, url, symbol, args.api_key, std::move(shutdown_rx));
  spawn_depth_forwarder(env.executor, std::move(feed.depth), cells.book);
  spawn_trade_forwarder(env.executor, std::move(feed.trades), cells.price_history, cells.trades);
  spawn_rt_volume_forwarder(env.executor, std::move(feed.rt_volume), cells.volume, cells.vwap);
  spawn_company_forwarder(env.executor, std::move(feed.company), cells.company);
  spawn_status_forwarder(env.executor, std::move(feed.status), cells.status);
  return show(env, cells, feed.connected, std::move(shutdown), symbol, args);
}

}  // namespace

tl::expected<tui::TuiAction, Error> run_symbol_remote(const RunEnvironment& env,
                                                      const std::string& url,
                                                      const std::string& symbol, const Args& args) {
  return run_relay(env, &ws_client::subscribe, url, symbol, args);
}

tl::expected<tui::TuiAction, Error> run_symbol_quic(const RunEnvironment& env,
                                                    const std::string& url,
                                                    const std::string& symbol, const Args& args) {
  return run_relay(env, &quic_client::subscribe, url, symbol, args);
}

tl::expected<tui::TuiAction, Error> run_symbol(const RunEnvironment& env,
                                               const app::RunRequest& request) {
  switch (request.mode) {
    case app::SourceMode::WebSocket:
      return run_symbol_remote(env, request.remote_url, request.symbol, request.args);
    case app::SourceMode::Quic:
      return run_symbol_quic(env, request.quic_url, request.symbol, request.args);
    case app::SourceMode::Direct:
      return run_symbol_direct(env, request.args, request.symbol);
  }
  return tl::make_unexpected(Error{"unknown source mode", {}});
}

}  // namespace quillmere
