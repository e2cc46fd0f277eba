// The terminal interface of a symbol run: takes over the terminal, draws the shared cells at
// least ten times a second, handles keys, and says how the run ended.
#pragma once

#include <functional>
#include <system_error>
#include <tl/expected.hpp>

#include "config/config.hpp"
#include "tui/action.hpp"
#include "tui/state.hpp"

namespace quillmere::tui {

struct RunOptions {
  int input_fd = 0;   // a terminal: raw mode is switched on here
  int output_fd = 1;  // where frames go; its window size is the screen size
  // Writes the confirmed settings dialog; its result is ignored. Unset means
  // SavedSettings::save.
  std::function<std::error_code(const SavedSettings&)> save_settings;
};

// Blocks until the user leaves (Quit, SwitchSymbol, or SettingsSaved after the settings were
// written) or the terminal fails. Whatever the way out, the terminal is put back first: raw
// mode off, normal screen, cursor visible. An error while putting it back replaces the
// loop's result.
tl::expected<TuiAction, std::error_code> run(TuiState state, RunOptions options = {});

}  // namespace quillmere::tui
