// Turns frames into the bytes that bring a terminal from the previous frame to the next: only
// changed cells are sent, as cursor moves, SGR attributes and UTF-8 text.
#pragma once

#include <string>
#include <string_view>

#include "term/buffer.hpp"

namespace quillmere::term {

class FrameWriter {
 public:
  // The bytes for `next`, valid until the next call; empty when nothing changed. The first
  // frame, and the first after a change of size or invalidate(), clear the screen and paint
  // everything.
  std::string_view encode(const Buffer& next);

  // What the terminal can show; colours beyond it are sent as the nearest it has. 24-bit until
  // set.
  void set_color_depth(ColorDepth depth) { depth_ = depth; }
  ColorDepth color_depth() const { return depth_; }

  // Forgets what the terminal shows, so the next frame is painted in full.
  void invalidate() { valid_ = false; }

 private:
  // Writes the cell at (x, y) of `next` (both halves of a wide character) and returns the
  // column after what it wrote.
  int put_cell(const Buffer& next, int x, int y);
  void bridge_gap(const Buffer& next, int x, int y);
  void move_to(int x, int y);
  void set_style(Style style);

  Buffer shown_;
  bool valid_ = false;
  std::string out_;
  std::string scratch_;
  std::string scratch2_;
  // Where the terminal's cursor is, when known, and the attributes it will write with.
  int cursor_x_ = -1;
  int cursor_y_ = -1;
  Style style_{};
  ColorDepth depth_ = ColorDepth::TrueColor;
};

}  // namespace quillmere::term
