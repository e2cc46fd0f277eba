// Widgets that draw into a cell buffer. They know nothing of what they show: every input
// comes in through an options struct.
#pragma once

#include <span>
#include <utility>
#include <vector>

#include "term/buffer.hpp"

namespace quillmere::term {

struct BlockOptions {
  Line title = {};          // drawn on the top border from one column after the corner
  Style border_style = {};  // of the box-drawing characters
};

// A border on all four sides with a title on the top one; returns the area inside.
Rect draw_block(Buffer& buf, const Rect& area, const BlockOptions& options);

// Lines from the top of `area`, left-aligned and not wrapped: what does not fit is cut at the
// right edge and at the bottom. Cells that no span reaches keep their content.
void draw_paragraph(Buffer& buf, const Rect& area, std::span<const Line> lines);

// Blanks every cell of `area` with the default style.
void clear(Buffer& buf, const Rect& area);

struct ChartOptions {
  std::span<const std::pair<double, double>> points;  // (x, y), joined in order by a line
  double x_min = 0.0;
  double x_max = 1.0;
  double y_min = 0.0;
  double y_max = 1.0;
  // Labels of the vertical axis, bottom to top, spread evenly over the plot's height.
  std::vector<Span> y_labels = {};
  Style axis_style = {};
  Style series_style = {};
};

// A line chart in Braille dots: the vertical-axis labels in a column at the left of `area`, the
// axis line right of them, and the plot filling the rest. Points outside the bounds, and
// points that are not numbers, are not drawn, nor is any segment that touches them.
void draw_line_chart(Buffer& buf, const Rect& area, const ChartOptions& options);

}  // namespace quillmere::term
