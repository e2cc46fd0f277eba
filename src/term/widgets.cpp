/*
 * Draws borders, text and charts straight into the cells of a Buffer. The drawing functions first
 * clip their area to the buffer, so cell access stays in range and layout follows the visible
 * part, not the requested one. Text goes through set_string, whose returned column is where the
 * next span starts. The chart collects its dots in a BrailleGrid first, because one cell holds
 * eight dots that must be merged before a character can be written.
 */
#include "term/widgets.hpp"

#include <algorithm>

#include "term/utf8.hpp"

namespace quillmere::term {

Rect draw_block(Buffer& buf, const Rect& area, const BlockOptions& options) {
  Rect a = area.intersection(buf.area());
  if (a.empty()) return Rect{a.x, a.y, 0, 0};
  const Style s = options.border_style;
  auto put = [&](int x, int y, char32_t c) {
    Cell& cell = buf.at(x, y);
    cell.set_char(c);
    cell.set_style(s);
  };
  // right() and bottom() are exclusive, hence the - 1. The border follows the clipped area, so a
  // block running past the buffer's edge still gets a closed frame.
  const int l = a.left(), r = a.right() - 1, t = a.top(), b = a.bottom() - 1;
  for (int x = l; x <= r; ++x) {
    put(x, t, U'─');
    put(x, b, U'─');
  }
  for (int y = t; y <= b; ++y) {
    put(l, y, U'│');
    put(r, y, U'│');
  }
  // Corners go last because the edge loops above have already written lines into those cells.
  put(l, t, U'┌');
  put(r, t, U'┐');
  put(l, b, U'└');
  put(r, b, U'┘');

  int x = l + 1;
  const int limit = r;  // the title never covers the right corner
  for (const Span& span : options.title.spans) {
    if (x >= limit) break;
    x = buf.set_string(x, t, span.text, span.style, limit);
  }
  return a.inner();
}

void draw_paragraph(Buffer& buf, const Rect& area, std::span<const Line> lines) {
  Rect a = area.intersection(buf.area());
  if (a.empty()) return;
  int y = a.top();
  for (const Line& line : lines) {
    if (y >= a.bottom()) break;
    int x = a.left();
    for (const Span& span : line.spans) {
      if (x >= a.right()) break;
      x = buf.set_string(x, y, span.text, span.style, a.right());
    }
    // A line without spans still takes up a row, which is how blank lines are made.
    ++y;
  }
}

void clear(Buffer& buf, const Rect& area) {
  Rect a = area.intersection(buf.area());
  for (int y = a.top(); y < a.bottom(); ++y) {
    // Done before the row is blanked, while the cells still show whether a wide character crosses
    // either edge.
    buf.split_wide_at_edges(a.left(), a.right(), y);
    for (int x = a.left(); x < a.right(); ++x) buf.at(x, y).reset();
  }
}

namespace {

// Braille cells hold a 2 × 4 grid of dots; each dot is one bit of the code point's offset from
// U+2800. Rows top to bottom, columns left then right.
constexpr unsigned char kBrailleBits[4][2] = {
    {0x01, 0x08},
    {0x02, 0x10},
    {0x04, 0x20},
    {0x40, 0x80},
};

// A bitmap with one byte per cell, row by row, addressed in dots from the top-left. A 10 × 5 cell
// grid has 20 × 20 dots.
class BrailleGrid {
 public:
  BrailleGrid(int width, int height)
      : width_(width), height_(height), bits_(static_cast<std::size_t>(width) * height, 0) {}

  int dots_wide() const { return width_ * 2; }
  int dots_high() const { return height_ * 4; }

  void set(int dx, int dy) {
    if (dx < 0 || dy < 0 || dx >= dots_wide() || dy >= dots_high()) return;
    // In a grid 10 cells wide, dot (5, 6) falls in cell column 2, row 1, so index 12, and sets bit
    // 0x20. OR keeps dots already set there by other segments.
    bits_[static_cast<std::size_t>(dy / 4) * width_ + dx / 2] |= kBrailleBits[dy % 4][dx % 2];
  }

  // Bresenham between two dots, both ends included.
  void line(int x0, int y0, int x1, int y1) {
    // dy is kept negative so that err balances both axes. From (0, 0) to (4, 2) err starts at 2
    // and the dots are (0, 0), (1, 1), (2, 1), (3, 2), (4, 2).
    int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int err = dx + dy;
    for (;;) {
      set(x0, y0);
      if (x0 == x1 && y0 == y1) break;
      // Computed once so that both tests below see the same error, even after the first has
      // changed err.
      int e2 = 2 * err;
      if (e2 >= dy) err += dy, x0 += sx;
      if (e2 <= dx) err += dx, y0 += sy;
    }
  }

  void draw(Buffer& buf, int left, int top, Style style) const {
    for (int cy = 0; cy < height_; ++cy) {
      for (int cx = 0; cx < width_; ++cx) {
        unsigned char bits = bits_[static_cast<std::size_t>(cy) * width_ + cx];
        // Cells without dots are left alone, so what was there before shows through.
        if (bits == 0) continue;
        Cell& cell = buf.at(left + cx, top + cy);
        cell.set_char(0x2800 + bits);
        cell.set_style(style);
      }
    }
  }

 private:
  int width_;
  int height_;
  std::vector<unsigned char> bits_;
};

}  // namespace

void draw_line_chart(Buffer& buf, const Rect& area, const ChartOptions& o) {
  Rect a = area.intersection(buf.area());
  if (a.empty()) return;

  int label_width = 0;
  for (const Span& label : o.y_labels) {
    label_width = std::max(label_width, static_cast<int>(text_width(label.text)));
  }
  int x = a.left() + label_width;
  int axis_x = -1;
  // The axis is drawn only if at least one plot column remains to its right. With a width of 20
  // and labels 3 wide, labels take columns 0-2, the axis 3 and the plot 4-19.
  if (!o.y_labels.empty() && x + 1 < a.right()) {
    axis_x = x;
    ++x;
  }
  const int plot_left = std::min(x, a.right());
  const int plot_width = a.right() - plot_left;
  const int plot_height = a.height;

  if (!o.y_labels.empty()) {
    const int label_limit = std::min(a.left() + label_width, a.right());
    const int n = static_cast<int>(o.y_labels.size());
    for (int i = 0; i < n; ++i) {
      // Rows up from the bottom: three labels over 10 rows land at 0, 4 and 9. A single label sits
      // on the bottom row, which also avoids dividing by zero.
      int dy = n == 1 ? 0 : i * (plot_height - 1) / (n - 1);
      buf.set_string(a.left(), a.bottom() - 1 - dy, o.y_labels[static_cast<std::size_t>(i)].text,
                     o.y_labels[static_cast<std::size_t>(i)].style, label_limit);
    }
  }
  if (axis_x >= 0) {
    for (int y = a.top(); y < a.bottom(); ++y) {
      Cell& cell = buf.at(axis_x, y);
      cell.set_char(U'│');
      cell.set_style(o.axis_style);
    }
  }
  if (plot_width <= 0 || plot_height <= 0) return;

  const double x_span = o.x_max - o.x_min;
  const double y_span = o.y_max - o.y_min;
  if (!(x_span > 0.0) || !(y_span > 0.0)) return;  // also rejects bounds that are not numbers

  BrailleGrid grid(plot_width, plot_height);
  // Dots are whole, so positions are truncated toward the top-left; the highest value lands on
  // the top row. A point maps to nothing when it lies outside the bounds or when infinite
  // bounds leave its position undefined.
  auto to_dot = [&](const std::pair<double, double>& p, int& dx, int& dy) {
    // Scaled to the last dot index, so both bounds stay inside the grid: with x from 0 to 10 and
    // 20 dots, x = 5 gives 9.5, then dot 9.
    double fx = (p.first - o.x_min) / x_span * (grid.dots_wide() - 1);
    double fy = (o.y_max - p.second) / y_span * (grid.dots_high() - 1);
    // Written as negated ranges so that NaN fails too; this must come before the casts, as
    // converting such values to int is undefined.
    if (!(fx >= 0.0 && fx <= grid.dots_wide() - 1) || !(fy >= 0.0 && fy <= grid.dots_high() - 1)) {
      return false;
    }
    dx = static_cast<int>(fx);
    dy = static_cast<int>(fy);
    return true;
  };
  bool has_previous = false;
  int px = 0, py = 0;
  for (const auto& point : o.points) {
    int dx = 0, dy = 0;
    const bool drawn = to_dot(point, dx, dy);
    if (drawn) {
      // Marks the point itself, so one with no drawable neighbour still shows as a dot.
      grid.set(dx, dy);
      if (has_previous) grid.line(px, py, dx, dy);
    }
    // A skipped point breaks the line on both sides: its neighbours are not joined across the gap,
    // and the px and py it leaves are not used.
    has_previous = drawn;
    px = dx;
    py = dy;
  }
  grid.draw(buf, plot_left, a.top(), o.series_style);
}

}  // namespace quillmere::term
