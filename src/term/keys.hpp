// Key events as the terminal input decoder reports them.
#pragma once

#include <cstdint>

namespace quillmere::term {

enum class KeyCode : std::uint8_t {
  Char,  // a character; see KeyEvent::ch
  Enter,
  Backspace,
  Tab,
  BackTab,
  Esc,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  PageUp,
  PageDown,
  Insert,
  Delete,
  Function,  // F1 to F20; the number is in KeyEvent::ch
};

namespace key_modifier {
inline constexpr std::uint8_t kShift = 1 << 0;
inline constexpr std::uint8_t kControl = 1 << 1;
inline constexpr std::uint8_t kAlt = 1 << 2;
}  // namespace key_modifier

struct KeyEvent {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character of a Char key, the number of a Function key
  std::uint8_t modifiers = 0;

  static constexpr KeyEvent character(char32_t c, std::uint8_t mods = 0) {
    return {KeyCode::Char, c, mods};
  }
  static constexpr KeyEvent key(KeyCode code, std::uint8_t mods = 0) { return {code, 0, mods}; }
  bool operator==(const KeyEvent&) const = default;
};

}  // namespace quillmere::term
