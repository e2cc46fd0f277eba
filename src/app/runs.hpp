// Symbol runs: one pass of watching one symbol through one source, from fresh shared cells to
// the terminal interface's result.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <system_error>
#include <tl/expected.hpp>

#include "app/app.hpp"
#include "broker/ibkr_client.hpp"
#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "tui/action.hpp"
#include "tui/state.hpp"

namespace quillmere::app {

// What a run needs from outside: the worker pool, and the terminal interface (replaceable so
// a run can be driven without a terminal). The broker's reconnect pause is here only so that a
// run can be driven without waiting it out.
struct RunEnvironment {
  Executor executor;
  std::function<tl::expected<tui::TuiAction, std::error_code>(tui::TuiState)> interface;
  std::chrono::steady_clock::duration broker_reconnect_delay = ibkr_client::kReconnectDelay;
};

// The default environment: the real terminal interface on stdin/stdout.
RunEnvironment terminal_environment(Executor ex);

tl::expected<tui::TuiAction, Error> run_symbol_remote(const RunEnvironment& env,
                                                      const std::string& url,
                                                      const std::string& symbol, const Args& args);
tl::expected<tui::TuiAction, Error> run_symbol_quic(const RunEnvironment& env,
                                                    const std::string& url,
                                                    const std::string& symbol, const Args& args);
tl::expected<tui::TuiAction, Error> run_symbol_direct(const RunEnvironment& env, const Args& args,
                                                      const std::string& symbol);

// A recording played instead of a live source (the symbol is the recording's).
tl::expected<tui::TuiAction, Error> run_symbol_replay(const RunEnvironment& env,
                                                      const std::string& path,
                                                      const std::string& symbol, const Args& args);

// Calls the run operation of the request's mode, or the replay while one is asked for.
tl::expected<tui::TuiAction, Error> run_symbol(const RunEnvironment& env,
                                               const app::RunRequest& request);

}  // namespace quillmere::app
