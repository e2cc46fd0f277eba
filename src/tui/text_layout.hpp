// Small text helpers shared by the screens: padding counted in terminal columns, so that a wide
// character counts two and a combining mark none.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "term/style.hpp"
#include "term/utf8.hpp"

namespace quillmere::tui {

inline constexpr term::Style kGray = term::fg(term::Color::Gray);
inline constexpr term::Style kWhite = term::fg(term::Color::White);
inline constexpr term::Style kWhiteBold = term::fg(term::Color::White).bold();
inline constexpr term::Style kGreen = term::fg(term::Color::Green);
inline constexpr term::Style kRed = term::fg(term::Color::Red);
inline constexpr term::Style kYellow = term::fg(term::Color::Yellow);
inline constexpr term::Style kMagenta = term::fg(term::Color::Magenta);
inline constexpr term::Style kCyan = term::fg(term::Color::Cyan);

// `text` followed by spaces up to `width` columns; longer texts stay whole.
inline std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  std::size_t n = term::text_width(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Spaces up to `width` columns followed by `text`; longer texts stay whole.
inline std::string pad_left(std::string_view text, std::size_t width) {
  std::size_t n = term::text_width(text);
  std::string out(n < width ? width - n : 0, ' ');
  out += text;
  return out;
}

// The parts joined. (Also keeps GCC 12 from a false -Wrestrict on `"literal" + std::string`.)
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  out.reserve((std::string_view(parts).size() + ...));
  (out.append(std::string_view(parts)), ...);
  return out;
}

inline std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  out.reserve(unit.size() * count);
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

}  // namespace quillmere::tui
