// The cell grid a frame is drawn into. Widgets write cells; the terminal writer compares two
// grids and sends only the difference.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "term/geometry.hpp"
#include "term/style.hpp"

namespace quillmere::term {

// One screen column: a character with the zero-width marks drawn over it (UTF-8), and its
// style. A wide character takes two cells: the first holds it with width 2, the second is a
// continuation that holds nothing and is never printed on its own.
//
// Cells are copied, filled and compared by the screenful, so they are kept small: a character
// of up to four bytes is stored in the cell itself; a character with marks, which is rare, is
// stored once in a process-wide table and the cell holds its number there. Equal texts get the
// same number, so equal cells have equal bytes.
class Cell {
 public:
  // Room for a character and a few combining marks; further marks are dropped.
  static constexpr std::size_t kCapacity = 12;

  Cell() = default;

  std::string_view symbol() const {
    return len_ <= kInline ? std::string_view(bytes_.data(), len_) : interned(bytes_);
  }
  Style style() const { return style_; }
  // 1, 2 for the first half of a wide character, 0 for its continuation.
  int width() const { return width_; }
  bool is_continuation() const { return width_ == 0; }

  // A character one column wide (box drawing, Braille, ASCII).
  void set_char(char32_t c) { set_char(c, 1); }
  void set_char(char32_t c, int width);
  // Draws a zero-width mark over the character; false when there is no room for it.
  bool append_mark(char32_t mark);
  void set_continuation(Style s);
  void set_style(Style s) { style_ = s; }
  // A space in the cell's current style: what remains of a wide character cut in half.
  void blank() { set_char(U' '); }
  void reset() { *this = Cell(); }

  bool operator==(const Cell& other) const { return std::memcmp(this, &other, sizeof(Cell)) == 0; }

 private:
  static constexpr std::size_t kInline = 4;
  static std::string_view interned(const std::array<char, kInline>& number);

  std::array<char, kInline> bytes_{' '};  // the text, or its number in the table
  std::uint8_t len_ = 1;                  // of the text
  std::uint8_t width_ = 1;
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

  // Writes `text` from (x, y) rightwards and stops before column `limit` or the buffer's right
  // edge. Each character takes as many cells as the terminal gives it columns; zero-width marks
  // join the character before them. A wide character that does not fit whole leaves a space
  // in the column it would have started in. Control characters take no cell: they would reach
  // the terminal as commands. Returns the column after the last cell written.
  int set_string(int x, int y, std::string_view text, Style style, int limit);

  // Blanks whatever half of a wide character lies outside columns [from, to) of row `y`,
  // before those columns are overwritten.
  void split_wide_at_edges(int from, int to, int y);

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
