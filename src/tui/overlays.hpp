// The overlays drawn over the main screen: the key help, the settings dialog and the
// change-symbol prompt, each centred on the whole terminal.
#pragma once

#include <string_view>

#include "term/buffer.hpp"
#include "tui/mode.hpp"

namespace quillmere::tui {

void render_help(term::Buffer& buf, const term::Rect& screen);
void render_settings(term::Buffer& buf, const term::Rect& screen, const Settings& settings);
void render_symbol_input(term::Buffer& buf, const term::Rect& screen, std::string_view text);
// The overlay of `mode`, or nothing in Normal mode.
void render_overlay(term::Buffer& buf, const term::Rect& screen, const Mode& mode);

}  // namespace quillmere::tui
