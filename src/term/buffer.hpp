// The cell grid a frame is drawn into. Widgets write cells; the terminal writer compares two
// grids and sends only the difference.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/geometry.hpp"
#include "term/style.hpp"

namespace quillmere::term {

// One screen position: a single code point (UTF-8, at most four bytes) and its style. Every
// symbol this program draws is one column wide.
class Cell {
 public:
  Cell() = default;

  std::string_view symbol() const { return {bytes_.data(), len_}; }
  Style style() const { return style_; }

  void set_char(char32_t c);
  void set_symbol(std::string_view utf8_code_point);
  void set_style(Style s) { style_ = s; }
  void reset() { *this = Cell(); }

  bool operator==(const Cell&) const = default;

 private:
  std::array<char, 4> bytes_{' ', 0, 0, 0};
  std::uint8_t len_ = 1;
  Style style_{};
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area) { resize(area); }

  const Rect& area() const { return area_; }
  // Resizes and blanks every cell.
  void resize(Rect area);
  void reset();

  Cell& at(int x, int y) { return cells_[index(x, y)]; }
  const Cell& at(int x, int y) const { return cells_[index(x, y)]; }
  bool contains(int x, int y) const {
    return x >= area_.left() && x < area_.right() && y >= area_.top() && y < area_.bottom();
  }

  // Writes `text` from (x, y) rightwards, one code point per cell, and stops before column
  // `limit` or the buffer's right edge. Control characters take no cell: they would reach the
  // terminal as commands. Returns the column after the last cell written.
  int set_string(int x, int y, std::string_view text, Style style, int limit);

  // The symbols of one row joined, for tests and diagnostics.
  std::string row_text(int y) const;

  const std::vector<Cell>& cells() const { return cells_; }

 private:
  std::size_t index(int x, int y) const {
    return static_cast<std::size_t>(y - area_.top()) * area_.width +
           static_cast<std::size_t>(x - area_.left());
  }

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace quillmere::term
