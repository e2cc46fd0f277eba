// The right-hand column (price chart and time-and-sales tape) and the split of the screen.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "term/geometry.hpp"
#include "term/widgets.hpp"
#include "tui/render.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

using term::Line;
using term::Span;
using term::Style;

// The right column tries three layouts in order: heatmap over tape, chart over tape, tape alone.
// The heatmap needs both its pointers set, and then hides the chart even if chart_enabled is true.
void render(term::Buffer& buf, const term::Rect& area, const MainScreen& screen) {
  auto columns = term::split_columns(area, {65, 35});
  render_book(buf, columns[0], screen.book);
  // Used where screen.trades or screen.prices is null, since the panels take references.
  static const RingBuffer<TradeUpdate> no_trades(1);
  static const RingBuffer<double> no_prices(1);
  const auto& trades = screen.trades ? *screen.trades : no_trades;
  if (screen.heatmap && screen.heatmap_view) {
    auto halves = term::split_rows(columns[1], {50, 50});
    render_heatmap(buf, halves[0], *screen.heatmap, screen.heatmap_slice, screen.color_depth,
                   *screen.heatmap_view);
    render_trades(buf, halves[1], trades, screen.tape_breaks, screen.trades_total);
  } else if (screen.chart_enabled) {
    auto halves = term::split_rows(columns[1], {50, 50});
    render_chart(buf, halves[0], screen.prices ? *screen.prices : no_prices);
    render_trades(buf, halves[1], trades, screen.tape_breaks, screen.trades_total);
  } else {
    render_trades(buf, columns[1], trades, screen.tape_breaks, screen.trades_total);
  }
}

// The two header lines are pushed first, so lines.size() - 2 below is the number of body rows
// used, trades and breaks together.
void render_trades(term::Buffer& buf, const term::Rect& area, const RingBuffer<TradeUpdate>& trades,
                   std::span<const TapeBreak> breaks, std::uint64_t trades_total) {
  std::vector<Line> lines;
  lines.push_back(Line{{" Time     Price     Size    Exch", kGray}});
  lines.push_back(Line{{cat(" ", repeat("─", 33)), kGray}});

  // The number, among all trades stored, of the oldest trade still in the queue.
  const std::uint64_t first_index =
      trades_total >= trades.size() ? trades_total - trades.size() : 0;
  // Breaks newest first; each goes above the first trade after it.
  auto next_break = breaks.rbegin();
  // Runs before trade number `index` is drawn and adds the breaks that came after it. A break with
  // trade_index 5 is added when trade 4 is due, so it stands between those two rows.
  auto break_lines_down_to = [&](std::uint64_t index, std::size_t room) {
    while (next_break != breaks.rend() && next_break->trade_index > index &&
           lines.size() - 2 < room) {
      // A break numbered past trades_total is skipped without a line; one equal to it goes above
      // the newest trade.
      if (next_break->trade_index <= trades_total) {
        lines.push_back(Line{{cat(" ", tape_break_text(next_break->wall_seconds)), kGray}});
      }
      ++next_break;
    }
  };

  if (area.height >= 6 && !trades.empty()) {
    // The height check keeps this unsigned subtraction from wrapping and leaves at least one row:
    // height 6 gives 1, height 20 gives 15.
    const std::size_t room = area.height - 5u;
    const std::size_t shown = std::min<std::size_t>(trades.size(), room);
    // A row's colour compares its price with the trade just before it in the queue, shown or not.
    for (std::size_t k = 0; k < shown; ++k) {
      const std::size_t i = trades.size() - 1 - k;
      if (!breaks.empty()) {
        break_lines_down_to(first_index + i, room);
        // `shown` counts trades alone, but break lines use the same room, so the loop may end
        // sooner.
        if (lines.size() - 2 >= room) break;
      }
      const TradeUpdate& t = trades[i];
      Style style = kWhite;
      // White stays for a price within 1e-5 of the previous one and for the oldest trade, which
      // has none before it.
      if (i > 0) {
        double previous = trades[i - 1].price;
        if (t.price > previous + 1e-5) {
          style = kGreen;
        } else if (t.price < previous - 1e-5) {
          style = kRed;
        }
      }
      lines.push_back(Line{{cat(" ", t.time), style},
                           {fmt::format(" {:>8}", price_text(t.price)), style},
                           {fmt::format(" {:>7}", t.size), style},
                           {cat("  ", t.exchange), kGray}});
    }
  }

  term::Rect inner =
      term::draw_block(buf, area, {.title = Line{{" T&S ", kWhiteBold}}, .border_style = kGray});
  term::draw_paragraph(buf, inner, lines);
}

void render_chart(term::Buffer& buf, const term::Rect& area, const RingBuffer<double>& prices) {
  term::Rect inner =
      term::draw_block(buf, area, {.title = Line{{" Price ", kWhiteBold}}, .border_style = kGray});
  if (prices.empty()) {
    Line waiting{{" Waiting for trades...", kGray}};
    term::draw_paragraph(buf, inner, std::span<const Line>(&waiting, 1));
    return;
  }

  double lo = std::numeric_limits<double>::infinity();
  double hi = -std::numeric_limits<double>::infinity();
  std::vector<std::pair<double, double>> points;
  points.reserve(prices.size());
  for (std::size_t i = 0; i < prices.size(); ++i) {
    double p = prices[i];
    points.emplace_back(static_cast<double>(i), p);
    // A NaN or infinite price keeps its x position in `points` but must not reach lo and hi, or it
    // would spoil the scale.
    if (!std::isfinite(p)) continue;
    lo = std::min(lo, p);
    hi = std::max(hi, p);
  }
  // At least 1, so a single price does not give an x range of zero width.
  const double x_max = std::max(static_cast<double>(prices.size()) - 1.0, 1.0);
  term::ChartOptions chart{
      .points = points, .x_min = 0.0, .x_max = x_max, .axis_style = kGray, .series_style = kCyan};
  // Without a single finite price there is nothing to scale to: no labels and no line.
  if (lo <= hi) {
    const double range = hi - lo;
    // A flat series still needs a y range: 12.50 alone gives 12.49 to 12.51, while 10 to 12 gives
    // 9.9 to 12.1.
    const double margin = range < 1e-9 ? 0.01 : range * 0.05;
    chart.y_min = lo - margin;
    chart.y_max = hi + margin;
    chart.y_labels = {Span{format_price(lo), kGray}, Span{format_price(hi), kGray}};
  }
  term::draw_line_chart(buf, inner, chart);
}

}  // namespace quillmere::tui
