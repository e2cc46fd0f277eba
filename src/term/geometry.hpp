// Rectangles of the screen and their division into columns and rows by percentages.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillmere::term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr int left() const { return x; }
  constexpr int top() const { return y; }
  constexpr int right() const { return x + width; }    // one past the last column
  constexpr int bottom() const { return y + height; }  // one past the last row
  constexpr bool empty() const { return width == 0 || height == 0; }
  // The area inside a one-cell border; empty when there is no inside.
  Rect inner() const;
  Rect intersection(const Rect& other) const;
  bool operator==(const Rect&) const = default;
};

// Splits `area` left to right (columns) or top to bottom (rows) by percentages of its width
// or height. The cut after each part lies at the cumulative percentage of the size rounded to
// the nearest cell, halves rounding up: 65/35 of 200 columns gives 130 and 70, of 101 gives 66
// and 35, and halves of 5 rows give 3 and 2. The last part ends where `area` ends when the
// percentages add up to 100; parts never overlap and never leave `area`.
std::vector<Rect> split_columns(const Rect& area, std::initializer_list<unsigned> percents);
std::vector<Rect> split_rows(const Rect& area, std::initializer_list<unsigned> percents);

// A box of the given size centred in `area`, its offsets rounded down; where `area` is smaller
// than the box in one direction, the box takes all of `area` in that direction.
Rect centered(const Rect& area, std::uint16_t width, std::uint16_t height);

}  // namespace quillmere::term
