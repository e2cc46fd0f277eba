// The whole program as `main` runs it.
#pragma once

#include <functional>

#include "app/runs.hpp"

namespace quillmere::app {

// Watches signals, builds the runtime, runs the command line's symbols, and gives the last
// run's tasks a moment to wind down. Returns the exit status; when a signal ended the run, the
// process ends here with that signal instead. `adjust` may change what the runs are given
// (a test build wraps the interface).
int viewer_main(int argc, char** argv, const std::function<void(RunEnvironment&)>& adjust = {});

}  // namespace quillmere::app
