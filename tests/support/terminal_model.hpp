// A minimal terminal for tests: applies the escape sequences the frame writer emits (cursor
// positioning and moves, erase display, SGR colours and attributes) and text, so tests can
// read back what a real terminal would show.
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
  struct Cell {
    char32_t ch = U' ';
    term::Style style;
  };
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
