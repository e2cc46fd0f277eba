// What a key press does in each input mode. Pure: the terminal loop applies the result to the
// shared cells and decides whether to leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "model/feed_records.hpp"
#include "term/keys.hpp"
#include "tui/action.hpp"
#include "tui/mode.hpp"

namespace quillmere::tui {

// The level cursor: a side of the ladder and a level on it as shown, 0 at the touch.
struct LevelCursor {
  DepthSide side = DepthSide::Bid;
  std::size_t level = 0;
  bool operator==(const LevelCursor&) const = default;
};

// The ways of reading the ladder, all off until their keys are pressed.
struct LadderControls {
  std::optional<LevelCursor> cursor = std::nullopt;
  int group_ticks = 0;  // 0, or one of kGroupTicks
  bool traded = false;  // the shares traded at each level
  bool flow = false;    // the size added or pulled at each level lately
  bool operator==(const LadderControls&) const = default;
};

// The values keys can read or change, as they are when the key arrives.
struct Controls {
  std::size_t depth = 0;
  std::size_t max_depth = 0;
  bool chart_enabled = false;
  bool luld_enabled = false;
  std::string_view host;  // what the settings dialog opens with
  std::uint16_t port = 0;
  std::string_view api_key;
  bool health_enabled = false;   // the feed health line
  bool heatmap_enabled = false;  // the depth heatmap
  int heatmap_contrast = 0;      // an index into heat_contrasts()
  int heatmap_contrasts = 1;     // how many there are
  bool big_trades_only = false;  // the tape shows only the big prints
  LadderControls ladder = {};
};

// The settings dialog was confirmed with these values: write them, then leave.
struct SaveSettings {
  SavedSettings settings;
  bool operator==(const SaveSettings&) const = default;
};

using KeyOutcome = std::variant<Quit, SwitchSymbol, SaveSettings>;

struct KeyResult {
  Mode mode = Normal{};
  std::size_t depth = 0;
  bool chart_enabled = false;
  bool luld_enabled = false;
  std::optional<KeyOutcome> outcome = std::nullopt;  // present when the loop should leave
  bool health_enabled = false;
  bool heatmap_enabled = false;
  int heatmap_contrast = 0;
  bool big_trades_only = false;
  LadderControls ladder = {};
};

KeyResult handle_key(Mode mode, const term::KeyEvent& key, const Controls& controls);

// An optional "+", then one or more ASCII digits worth at most 65535, and nothing else.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace quillmere::tui
