// Colours and text attributes of a screen cell, and styled text built from them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::term {

// The 16 colours every ANSI terminal has, plus the terminal's own default. Gray is the
// normal-intensity white and White the bright one; DarkGray is bright black.
enum class Color : std::uint8_t {
  Default,
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

namespace modifier {
inline constexpr std::uint8_t kBold = 1 << 0;
inline constexpr std::uint8_t kDim = 1 << 1;
inline constexpr std::uint8_t kItalic = 1 << 2;
inline constexpr std::uint8_t kUnderlined = 1 << 3;
inline constexpr std::uint8_t kReversed = 1 << 4;
}  // namespace modifier

struct Style {
  Color fg = Color::Default;
  std::uint8_t modifiers = 0;

  constexpr Style bold() const {
    return {fg, static_cast<std::uint8_t>(modifiers | modifier::kBold)};
  }
  bool operator==(const Style&) const = default;
};

constexpr Style fg(Color c) {
  return Style{c, 0};
}

// A run of text in one style.
struct Span {
  std::string text;
  Style style;
};

// One row of a paragraph: spans drawn left to right.
struct Line {
  std::vector<Span> spans;

  Line() = default;
  Line(std::initializer_list<Span> s) : spans(s) {}
  explicit Line(std::vector<Span> s) : spans(std::move(s)) {}
};

}  // namespace quillmere::term
