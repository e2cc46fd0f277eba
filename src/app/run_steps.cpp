/*
 * Carries a run from its wired-up cells to the interface's result. The band feed's channel is
 * forwarded into the LULD cells, the cells are gathered into the interface's state, and the
 * calling thread then stays in the interface until it returns. Only after that is the shutdown
 * signal raised, so the feeds keep running while the interface is up.
 */
#include "app/run_steps.hpp"

#include "bands/luld.hpp"
#include "tui/state.hpp"

namespace quillmere::app {

namespace {

// Copies the shared pointers, not the values behind them, so the interface sees what the
// forwarders store later. The list is positional and must follow the member order of TuiState;
// `show` fills in the members left out here.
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
      c.heatmap,
      // A negative row count becomes a very large bound, as a two's-complement widening does.
      static_cast<std::size_t>(static_cast<std::int64_t>(args.ibkr_rows)),
      args.port,
      nullptr,
      c.health,
      args.health,
      args.heatmap,
      c.changed,
  };
}

}  // namespace

// Steps 4 to 6 shared by every mode: the band feed, the interface, and the shutdown signal.
tl::expected<tui::TuiAction, Error> show(const RunEnvironment& env, const RunCells& cells,
                                         SharedAtomic<bool> connected, ShutdownSender shutdown,
                                         const std::string& symbol, const Args& args,
                                         SharedReplay replay, SharedFramePace pace) {
  auto bands = luld::subscribe(env.executor, args.luld_ws_url, symbol, cells.luld_connected,
                               cells.luld_enabled, args.api_key);
  spawn_luld_forwarder(env.executor, std::move(bands), cells.luld_upper, cells.luld_lower,
                       shutdown.subscribe(), cells.changed);

  auto state = make_tui_state(cells, std::move(connected), args);
  state.replay = std::move(replay);
  state.pace = std::move(pace);
  state.big_trade_threshold = cells.big_trade_threshold;
  state.big_trades = cells.big_trades;
  state.big_trade_bold = args.big_trade.has_value();
  state.alerts = cells.alerts;
  state.ladder = cells.ladder;
  // Needs at least one alert rule as well as sound left on: two rules with `no_bell` set give
  // false, and so do no rules at all.
  state.bell = !args.alerts.empty() && !args.no_bell;
  auto result = env.interface(std::move(state));

  // The receivers may be gone already if their tasks ended early, so the value is set only while
  // one is left; the close follows either way.
  if (shutdown.receiver_count() > 0) shutdown.set(true);
  shutdown.close();
  if (!result) return tl::make_unexpected(Error{result.error().message(), {}});
  return std::move(*result);
}

}  // namespace quillmere::app
