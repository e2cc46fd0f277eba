/*
 * Plots the buffered prices by index inside a bordered block, taking the vertical scale and its
 * labels from the range of the finite ones.
 */
#include "tui/chart_view.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "term/widgets.hpp"
#include "tui/book_view.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Span;

void render_chart(term::Buffer& buf, const term::Rect& area, const RingBuffer<double>& prices) {
  term::Rect inner =
      term::draw_block(buf, area, {.title = Line{{" Price ", kWhiteBold}}, .border_style = kGray});
  if (prices.empty()) {
    Line waiting{{" Waiting for trades...", kGray}};
    term::draw_paragraph(buf, inner, std::span<const Line>(&waiting, 1));
    return;
  }

  // Starting from opposite infinities leaves lo above hi until a finite price arrives, which the
  // later test relies on.
  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, double>> points;
  points.reserve(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i) {
    double p = prices[i];
    points.emplace_back(static_cast<double>(i), p);
    // The point is already stored, so later prices keep their index; only the range ignores it.
    if (!std::isfinite(p)) continue;
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // A single price would otherwise give an axis of zero width.
  const double x_max = std::max(static_cast<double>(prices.size()) - 1.0, 1.0);
  term::ChartOptions chart{
      .points = points, .x_min = 0.0, .x_max = x_max, .axis_style = kGray, .series_style = kCyan};
  // Without a single finite price there is nothing to scale to: no labels and no line.
  if (lo <= hi) {
    const double range = hi - lo;
    // A flat 10.00 is scaled from 9.99 to 10.01, and 10 to 12 from 9.90 to 12.10.
    const double margin = range < 1e-9 ? 0.01 : range * 0.05;
    chart.y_min = lo - margin;
    chart.y_max = hi + margin;
    chart.y_labels = {Span{format_price(lo), kGray}, Span{format_price(hi), kGray}};
  }
  term::draw_line_chart(buf, inner, chart);
}

}  // namespace quillmere::tui
