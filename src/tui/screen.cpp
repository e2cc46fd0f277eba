/*
 * Lays out one frame of the main screen by splitting the area into columns and handing each part
 * to its own view, with the values taken from MainScreen.
 */
#include "tui/screen.hpp"

#include "term/geometry.hpp"
#include "tui/chart_view.hpp"
#include "tui/tape_view.hpp"

namespace quillmere::tui {

void render_screen(term::Buffer& buf, const term::Rect& area, const MainScreen& screen) {
  auto columns = term::split_columns(area, {65, 35});
  render_book(buf, columns[0], screen.book);
  // The views take references, so these empty buffers stand in when a frame brings no trades or
  // prices.
  static const RingBuffer<TradeUpdate> no_trades(1);
  static const RingBuffer<double> no_prices(1);
  const auto& trades = screen.trades ? *screen.trades : no_trades;
  // The heatmap needs both its history and its view; with either missing, the chart setting
  // decides.
  if (screen.heatmap && screen.heatmap_view) {
    auto halves = term::split_rows(columns[1], {50, 50});
    render_heatmap(buf, halves[0], *screen.heatmap, screen.heatmap_slice, screen.color_depth,
                   *screen.heatmap_view);
    render_trades(buf, halves[1], trades, screen.tape_breaks, screen.trades_total, screen.big);
  } else if (screen.chart_enabled) {
    auto halves = term::split_rows(columns[1], {50, 50});
    render_chart(buf, halves[0], screen.prices ? *screen.prices : no_prices);
    render_trades(buf, halves[1], trades, screen.tape_breaks, screen.trades_total, screen.big);
  } else {
    render_trades(buf, columns[1], trades, screen.tape_breaks, screen.trades_total, screen.big);
  }
}

}  // namespace quillmere::tui
