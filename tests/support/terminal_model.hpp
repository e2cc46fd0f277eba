// A minimal terminal for tests: applies the escape sequences the frame writer emits (cursor
// positioning and moves, erase display, SGR colours and attributes) and text, so tests can
// read back what a real terminal would show. Characters take the columns the terminal gives
// them: wide ones two, marks none (they join the character before), and writing over half of a
// wide character erases the other half, as terminals do.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "term/style.hpp"

namespace quillmere::testing {

class TerminalModel {
 public:
  void resize(int width, int height);
  void feed(std::string_view bytes);

  std::string row(int y) const;
  std::string symbol_at(int x, int y) const;
  term::Style style_at(int x, int y) const;
  bool contains(std::string_view text) const;

 private:
  // A wide character's second column is a cell with width 0 and no text.
  struct Cell {
    std::string text = " ";
    int width = 1;
    term::Style style;
  };
  Cell& at(int x, int y) {
    return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                  static_cast<std::size_t>(x)];
  }
  const Cell& at(int x, int y) const {
    return cells_[static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                  static_cast<std::size_t>(x)];
  }
  void print(char32_t c);
  void csi(std::string_view params, char final);
  void sgr(const std::vector<int>& params);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
  int x_ = 0;
  int y_ = 0;
  term::Style pen_;
  std::string partial_;  // an escape sequence cut off at the end of a feed
};

}  // namespace quillmere::testing
