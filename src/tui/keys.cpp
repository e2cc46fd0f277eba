/*
 * Turns one key press into a KeyResult. handle_key copies the current controls into the result,
 * then hands it to the routine for the active mode, which edits that copy in place. The outcome is
 * set only for quitting, switching symbol or saving settings; other keys change at most the mode
 * or the view values. Nothing is kept between calls, so text typed so far travels inside the Mode
 * that the caller passes back with the next key.
 */
#include "tui/keys.hpp"

#include <algorithm>
#include <string>

#include "core/text.hpp"
#include "model/ladder.hpp"
#include "term/utf8.hpp"

namespace quillmere::tui {

using term::KeyCode;
using term::KeyEvent;
namespace mods = term::key_modifier;

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value at 65535 or less before the next multiplication,
    // so at most 655359 is ever held and 32 bits cannot overflow, however long the text. Leading
    // zeros are accepted.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

namespace {

// Removes a whole code point, not a byte, so the text stays valid UTF-8. The size returned must
// not exceed the text's, and must be 0 for an empty one, or the subtraction wraps.
void pop_code_point(std::string& text) {
  text.resize(text.size() - term::last_code_point_size(text));
}

// Text that is blank after trimming becomes nullopt, so a cleared field is told apart from a
// value.
std::optional<std::string> trimmed_or_absent(std::string_view text) {
  std::string_view t = trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// One level away from the touch on `away`'s side; on the other side one level toward the touch,
// and from the touch on through it to the first level of `away`'s side.
void move_cursor(std::optional<LevelCursor>& cursor, DepthSide away) {
  // With `away` = Bid, a cursor at ask level 2 goes to ask 1, ask 0, bid 0, then bid 1. The first
  // press with no cursor lands on the touch of `away`'s side.
  if (!cursor) {
    cursor = LevelCursor{away, 0};
  } else if (cursor->side == away) {
    // No upper bound here, since the number of levels shown isn't known; place_cursor clamps it.
    ++cursor->level;
  } else if (cursor->level == 0) {
    cursor = LevelCursor{away, 0};
  } else {
    --cursor->level;
  }
}

// Relies on kGroupTicks being in ascending order; past the largest it returns 0, which turns
// grouping off and closes the cycle.
int next_group(int ticks) {
  for (int t : kGroupTicks) {
    if (t > ticks) return t;
  }
  return 0;
}

// The first preset above the depth now (each capped at the bound), or back to the first.
std::size_t next_depth_preset(std::size_t depth, std::size_t max_depth) {
  // With max_depth 30, repeated presses give 5, 10, 20, 30 and 5 again; a depth of 7 goes to 10.
  constexpr std::size_t kPresets[] = {5, 10, 20, 50};
  for (std::size_t p : kPresets) {
    if (std::min(p, max_depth) > depth) return std::min(p, max_depth);
  }
  // A bound of 0 leaves the depth as it is rather than setting it to 0.
  return std::min(kPresets[0], max_depth) > 0 ? std::min(kPresets[0], max_depth) : depth;
}

void normal_key(KeyResult& r, const KeyEvent& key, const Controls& c) {
  switch (key.code) {
    case KeyCode::Down:
      move_cursor(r.ladder.cursor, DepthSide::Bid);
      return;
    case KeyCode::Up:
      move_cursor(r.ladder.cursor, DepthSide::Ask);
      return;
    case KeyCode::Esc:
      r.ladder.cursor.reset();
      return;
    default:
      break;
  }
  if (key.code != KeyCode::Char) return;
  const bool control = (key.modifiers & mods::kControl) != 0;
  switch (key.ch) {
    case U'+':
    case U'=':
      if (r.depth < c.max_depth) ++r.depth;
      break;
    case U'-':
      // Stops at 1, so this key can't bring the depth to 0.
      if (r.depth >= 2) --r.depth;
      break;
    case U'/':
    case U's':
      r.mode = SymbolInput{};
      break;
    case U'?':
    case U'h':
      r.mode = Help{};
      break;
    case U'c':
      if (!control) {
        // Control alone with c quits; Control together with another modifier does nothing, not
        // even toggling the chart.
        r.chart_enabled = !r.chart_enabled;
      } else if (key.modifiers == mods::kControl) {
        r.outcome = Quit{};
      }
      break;
    case U'l':
      r.luld_enabled = !r.luld_enabled;
      break;
    case U'f':
      r.health_enabled = !r.health_enabled;
      break;
    case U'm':
      r.heatmap_enabled = !r.heatmap_enabled;
      break;
    // The heatmap's contrast, while it shows: "]" darkens all but the largest sizes, "[" the
    // other way.
    case U'[':
      if (r.heatmap_enabled && r.heatmap_contrast > 0) --r.heatmap_contrast;
      break;
    case U']':
      // Keeps the contrast a valid index: with 6 settings it stops at 5.
      if (r.heatmap_enabled && r.heatmap_contrast + 1 < c.heatmap_contrasts) ++r.heatmap_contrast;
      break;
    case U'b':
      r.big_trades_only = !r.big_trades_only;
      break;
    case U'j':
      move_cursor(r.ladder.cursor, DepthSide::Bid);
      break;
    case U'k':
      move_cursor(r.ladder.cursor, DepthSide::Ask);
      break;
    case U'g':
      r.ladder.group_ticks = next_group(r.ladder.group_ticks);
      break;
    case U'd':
      r.depth = next_depth_preset(r.depth, c.max_depth);
      break;
    case U'v':
      r.ladder.traded = !r.ladder.traded;
      break;
    case U'p':
      r.ladder.flow = !r.ladder.flow;
      break;
    case U'o':
      // The views in Controls are copied into strings because the dialog edits them and outlives
      // this call.
      r.mode = Settings{std::string(c.host), std::to_string(c.port), std::string(c.api_key),
                        Settings::kHost};
      break;
    case U'q':
      if (!control) r.outcome = Quit{};
      break;
    default:
      break;
  }
}

// `input` lives inside r.mode, so assigning r.mode destroys it; nothing may touch `input` after
// that.
void symbol_key(KeyResult& r, SymbolInput& input, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Backspace:
      pop_code_point(input.text);
      break;
    case KeyCode::Enter: {
      std::string symbol = to_upper(trim(input.text));
      if (symbol.empty()) {
        r.mode = Normal{};
      } else {
        r.outcome = SwitchSymbol{std::move(symbol)};
      }
      break;
    }
    case KeyCode::Esc:
      r.mode = Normal{};
      break;
    case KeyCode::Char:
      // The limit counts bytes, not characters, and is tested before appending.
      if (input.text.size() < 10) {
        char32_t ch = key.ch >= U'a' && key.ch <= U'z' ? key.ch - U'a' + U'A' : key.ch;
        term::append_utf8(input.text, ch);
      }
      break;
    default:
      break;
  }
}

void settings_key(KeyResult& r, Settings& s, const KeyEvent& key) {
  // `active` is bound before the key is handled, so a Tab affects where the next key goes. Like
  // `s`, it refers into r.mode and is dead once the mode is replaced.
  std::string& active = s.field == Settings::kHost   ? s.host
                        : s.field == Settings::kPort ? s.port
                                                     : s.api_key;
  switch (key.code) {
    case KeyCode::Backspace:
      pop_code_point(active);
      break;
    case KeyCode::Tab:
      s.field = (s.field + 1) % 3;
      break;
    case KeyCode::BackTab:
      // Adding 2 modulo 3 steps back one field without going negative: 0 goes to 2, 2 to 1.
      s.field = (s.field + 2) % 3;
      break;
    case KeyCode::Char:
      if (active.size() <= 63) term::append_utf8(active, key.ch);
      break;
    case KeyCode::Esc:
      r.mode = Normal{};
      break;
    case KeyCode::Enter:
      // A port that doesn't parse leaves the dialog open with its text untouched. Host and key are
      // trimmed, but the port is not, so a space in it counts as invalid.
      if (auto port = parse_port(s.port)) {
        r.outcome = SaveSettings{
            SavedSettings{trimmed_or_absent(s.host), *port, trimmed_or_absent(s.api_key)}};
      }
      break;
    default:
      break;
  }
}

}  // namespace

KeyResult handle_key(Mode mode, const KeyEvent& key, const Controls& controls) {
  // Initialised by position: the order must match KeyResult's fields, as two swapped bools would
  // still compile.
  KeyResult r{std::move(mode),
              controls.depth,
              controls.chart_enabled,
              controls.luld_enabled,
              std::nullopt,
              controls.health_enabled,
              controls.heatmap_enabled,
              controls.heatmap_contrast,
              controls.big_trades_only,
              controls.ladder};
  if (std::holds_alternative<Normal>(r.mode)) {
    normal_key(r, key, controls);
  } else if (std::holds_alternative<Help>(r.mode)) {
    // Whatever key closes the help is used up by doing so and does not also act as a command.
    r.mode = Normal{};
  } else if (auto* input = std::get_if<SymbolInput>(&r.mode)) {
    symbol_key(r, *input, key);
  } else if (auto* settings = std::get_if<Settings>(&r.mode)) {
    settings_key(r, *settings, key);
  }
  return r;
}

}  // namespace quillmere::tui
