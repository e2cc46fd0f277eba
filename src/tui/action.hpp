// How a symbol run ended: what the symbol loop does next.
#pragma once

#include <string>
#include <variant>

namespace quillmere::tui {

struct Quit {};
// The new symbol, already trimmed and upper-cased, never empty.
struct SwitchSymbol {
  std::string symbol;
};
// The settings file was written: reload it and run the same symbol again.
struct SettingsSaved {};

using TuiAction = std::variant<Quit, SwitchSymbol, SettingsSaved>;

}  // namespace quillmere::tui
