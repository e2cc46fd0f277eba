// Colours and text attributes of a screen cell, and styled text built from them.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::term {

// A colour of the terminal: one of the 16 every ANSI terminal has, or the terminal's own
// default, or (on terminals that have them) one of the 256 indexed colours or a 24-bit colour.
// Gray is the normal-intensity white and White the bright one; DarkGray is bright black.
// Four bytes without padding, so cells holding colours compare with memcmp.
class Color {
 public:
  enum Named : std::uint8_t {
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
  enum class Kind : std::uint8_t { Named, Indexed, Rgb };

  constexpr Color() = default;
  constexpr Color(Named n) : value_{n, 0, 0} {}  // NOLINT: Color::Red is a colour

  static constexpr Color indexed(std::uint8_t index) {
    Color c;
    c.kind_ = Kind::Indexed;
    c.value_[0] = index;
    return c;
  }
  static constexpr Color rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Color c;
    c.kind_ = Kind::Rgb;
    c.value_[0] = r;
    c.value_[1] = g;
    c.value_[2] = b;
    return c;
  }

  constexpr Kind kind() const { return kind_; }
  // For Named colours.
  constexpr Named named() const { return static_cast<Named>(value_[0]); }
  // For Indexed colours.
  constexpr std::uint8_t index() const { return value_[0]; }
  // For Rgb colours.
  constexpr std::uint8_t r() const { return value_[0]; }
  constexpr std::uint8_t g() const { return value_[1]; }
  constexpr std::uint8_t b() const { return value_[2]; }

  constexpr bool operator==(const Color&) const = default;

 private:
  Kind kind_ = Kind::Named;
  std::uint8_t value_[3] = {0, 0, 0};
};

// How many colours the terminal shows: the 16 ANSI ones, the 256 indexed ones, or 24-bit.
enum class ColorDepth : std::uint8_t { Ansi16, Indexed256, TrueColor };

// From the environment's COLORTERM and TERM (either may be null): "truecolor" or "24bit" in
// COLORTERM means 24-bit, a TERM naming "256color" (or "direct") the 256 colours, anything
// else the 16.
ColorDepth detect_color_depth(const char* colorterm, const char* term);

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
  Color bg = Color::Default;

  constexpr Style bold() const {
    return {fg, static_cast<std::uint8_t>(modifiers | modifier::kBold), bg};
  }
  constexpr Style on(Color background) const { return {fg, modifiers, background}; }
  bool operator==(const Style&) const = default;
};

constexpr Style fg(Color c) {
  return Style{c, 0, Color::Default};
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
