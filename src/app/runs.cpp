/*
 * Takes a run request to the source it names and drives that run to its end. The relay and replay
 * runs share one shape: make cells, subscribe with the receiving end of a shutdown signal, adopt
 * the feed's health counters, spawn the forwarders, then hand the sending end to `show`, which
 * blocks until the interface is done. The order matters because the forwarders take copies of the
 * cell pointers when they are spawned.
 */
#include "app/runs.hpp"

#include "app/forwarders.hpp"
#include "app/recording.hpp"
#include "app/run_steps.hpp"
#include "record/replay_source.hpp"
#include "relay/channels.hpp"
#include "relay/quic_client.hpp"
#include "relay/ws_client.hpp"
#include "tui/run.hpp"

namespace quillmere::app {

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
  // Null when no recording was asked for or its file could not be made; the run then goes on with
  // an empty tap.
  auto recorder = start_recording(args, symbol, source, url);
  auto feed = subscribe(env.executor, url, symbol, args.api_key, std::move(shutdown_rx),
                        recording_tap(recorder));
  // Must come before the forwarders are spawned: they copy this pointer, and would otherwise count
  // into the counters made with the cells while the client used its own.
  cells.health = feed.health;
  // Moves the record channels out of `feed`; `connected` and `pace` stay in place and are still
  // read below.
  spawn_feed_forwarders(env.executor, feed, cells);
  // A recording keeps the time each message came, so its reader does not wait for the frames.
  auto pace = recorder ? nullptr : feed.pace;
  auto result =
      show(env, cells, feed.connected, std::move(shutdown), symbol, args, nullptr, std::move(pace));
  // Comes after `show` has raised the shutdown signal, and runs whether the interface returned an
  // action or an error.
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
  // Opened before any task is spawned, so a file that cannot be read fails the run with nothing to
  // wind down.
  auto reader = record::Reader::open_file(path);
  if (!reader) return tl::make_unexpected(Error{reader.error().message, {}});
  auto cells = make_cells(symbol, args);
  auto [shutdown, shutdown_rx] = watch(false);
  auto control = std::make_shared<ReplayControl>();
  // Set before the replay is subscribed, so that playback does not begin at the control's default
  // speed.
  control->speed.store(args.replay_speed);
  auto feed =
      record::replay_subscribe(env.executor, std::move(*reader), control, std::move(shutdown_rx));
  cells.health = feed.health;
  spawn_feed_forwarders(env.executor, feed, cells);
  // The replay task and the interface hold the same control, which is how a change made on the
  // screen reaches the playback. No frame pace is passed, so the state's stays null.
  return show(env, cells, feed.connected, std::move(shutdown), symbol, args, std::move(control));
}

tl::expected<tui::TuiAction, Error> run_symbol(const RunEnvironment& env,
                                               const app::RunRequest& request) {
  // Tested before the mode, so a replay wins whatever source the request names.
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
  // Reached only when `mode` holds a value outside the three cases above.
  return tl::make_unexpected(Error{"unknown source mode", {}});
}

}  // namespace quillmere::app
