// The program's entry: start-up, choosing the source once, and the symbol loop that runs one
// symbol run after another until the user quits or a run fails.
#pragma once

#include <functional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "config/config.hpp"
#include "core/error.hpp"
#include "tui/action.hpp"

namespace quillmere::app {

enum class SourceMode { Direct, Quic, WebSocket };

// The "direct" flag wins; otherwise the protocol text, compared exactly.
SourceMode choose_mode(const Args& args);

// One symbol run in the chosen mode: the relay URLs are the copies taken at start.
struct RunRequest {
  SourceMode mode;
  const std::string& remote_url;
  const std::string& quic_url;
  const std::string& symbol;
  const Args& args;
};
using RunSymbol = std::function<tl::expected<tui::TuiAction, Error>(const RunRequest&)>;

// Runs symbols until Quit (success) or an error from a run.
tl::expected<void, Error> symbol_loop(Args& args, std::string symbol, SourceMode mode,
                                      const RunSymbol& run);

// Start-up steps after the command line is parsed: settings overlay, the symbol check, the log
// file and filter, the mode and its start line; then the symbol loop. Returns the exit status
// and writes fatal errors to stderr.
int run_program(Args args, const RunSymbol& run);

// Parses the command line (printing help or errors) and then run_program.
int main_entry(const std::vector<std::string>& argv, const RunSymbol& run);

}  // namespace quillmere::app
