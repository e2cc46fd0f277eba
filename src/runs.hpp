// Symbol runs: one pass of watching one symbol through one source, from fresh shared cells to
// the terminal interface's result.
#pragma once

#include <tl/expected.hpp>

#include "app.hpp"
#include "async.hpp"
#include "error.hpp"
#include "tui/action.hpp"

namespace quillmere {

// Dispatches to run_symbol_remote, run_symbol_quic or run_symbol_direct by the request's mode.
tl::expected<tui::TuiAction, Error> run_symbol(Executor ex, const app::RunRequest& request);

}  // namespace quillmere
