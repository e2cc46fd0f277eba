// The steps every symbol run ends with, whatever its source: start the band feed, show the
// interface over the run's cells, then raise and close the shutdown signal.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "app/forwarders.hpp"
#include "app/runs.hpp"
#include "config/config.hpp"
#include "core/async.hpp"
#include "core/error.hpp"
#include "core/frame_pace.hpp"
#include "core/locked.hpp"
#include "model/replay_control.hpp"
#include "tui/action.hpp"

namespace quillmere::app {

tl::expected<tui::TuiAction, Error> show(const RunEnvironment& env, const RunCells& cells,
                                         SharedAtomic<bool> connected, ShutdownSender shutdown,
                                         const std::string& symbol, const Args& args,
                                         SharedReplay replay = nullptr,
                                         SharedFramePace pace = nullptr);

}  // namespace quillmere::app
