#include "app/runs.hpp"

#include "app/forwarders.hpp"
#include "app/recording.hpp"
#include "app/run_steps.hpp"
#include "bands/luld.hpp"
#include "record/replay_source.hpp"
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
                                         SharedReplay replay) {
  auto bands = luld::subscribe(env.executor, args.luld_ws_url, symbol, cells.luld_connected,
                               cells.luld_enabled, args.api_key);
  spawn_luld_forwarder(env.executor, std::move(bands), cells.luld_upper, cells.luld_lower,
                       shutdown.subscribe(), cells.changed);

  auto state = make_tui_state(cells, std::move(connected), args);
  state.replay = std::move(replay);
  auto result = env.interface(std::move(state));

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
                                         std::optional<std::string>, ShutdownReceiver, PayloadTap);

// The relay run, the same over WebSocket and QUIC but for the client.
tl::expected<tui::TuiAction, Error> run_relay(const RunEnvironment& env, RelaySubscribe subscribe,
                                              const char* source, const std::string& url,
                                              const std::string& symbol, const Args& args) {
  auto cells = make_cells(symbol, args);
  auto [shutdown, shutdown_rx] = watch(false);
  auto recorder = start_recording(args, symbol, source, url);
  auto feed = subscribe(env.executor, url, symbol, args.api_key, std::move(shutdown_rx),
                        recording_tap(recorder));
  cells.health = feed.health;
  spawn_feed_forwarders(env.executor, feed, cells);
  auto result = show(env, cells, feed.connected, std::move(shutdown), symbol, args);
  if (recorder) recorder->finish();
  return result;
}

}  // namespace

tl::expected<tui::TuiAction, Error> run_symbol_remote(const RunEnvironment& env,
                                                      const std::string& url,
                                                      const std::string& symbol, const Args& args) {
  return run_relay(env, &ws_client::subscribe, "ws", url, symbol, args);
}

tl::expected<tui::TuiAction, Error> run_symbol_quic(const RunEnvironment& env,
                                                    const std::string& url,
                                                    const std::string& symbol, const Args& args) {
  return run_relay(env, &quic_client::subscribe, "quic", url, symbol, args);
}

tl::expected<tui::TuiAction, Error> run_symbol_replay(const RunEnvironment& env,
                                                      const std::string& path,
                                                      const std::string& symbol, const Args& args) {
  auto reader = record::Reader::open_file(path);
  if (!reader) return tl::make_unexpected(Error{reader.error().message, {}});
  auto cells = make_cells(symbol, args);
  auto [shutdown, shutdown_rx] = watch(false);
  auto control = std::make_shared<ReplayControl>();
  control->speed.store(args.replay_speed);
  auto feed =
      record::replay_subscribe(env.executor, std::move(*reader), control, std::move(shutdown_rx));
  cells.health = feed.health;
  spawn_feed_forwarders(env.executor, feed, cells);
  return show(env, cells, feed.connected, std::move(shutdown), symbol, args, std::move(control));
}

tl::expected<tui::TuiAction, Error> run_symbol(const RunEnvironment& env,
                                               const app::RunRequest& request) {
  if (request.args.replay) {
    return run_symbol_replay(env, *request.args.replay, request.symbol, request.args);
  }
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
