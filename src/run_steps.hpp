// The steps every symbol run ends with, whatever its source: start the band feed, show the
// interface over the run's cells, then raise and close the shutdown signal.
#pragma once

#include <string>
#include <tl/expected.hpp>

#include "async.hpp"
#include "cells.hpp"
#include "config.hpp"
#include "error.hpp"
#include "forwarders.hpp"
#include "runs.hpp"
#include "tui/action.hpp"

namespace quillmere {

tl::expected<tui::TuiAction, Error> show(const RunEnvironment& env, const RunCells& cells,
                                         SharedAtomic<bool> connected, ShutdownSender shutdown,
                                         const std::string& symbol, const Args& args);

}  // namespace quillmere
