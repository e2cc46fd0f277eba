#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tui/chart_view.hpp"
#include "tui/heatmap.hpp"
#include "tui/overlays.hpp"
#include "tui/replay.hpp"
#include "tui/screen.hpp"
#include "tui/tape_view.hpp"

using namespace quillmere;
using namespace quillmere::tui;
using term::Buffer;
using term::Color;
using term::ColorDepth;
using term::Rect;

namespace {

double luminance(Color c) {
  return 0.2126 * c.r() + 0.7152 * c.g() + 0.0722 * c.b();
}

std::string trim(std::string s) {
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

AggregatedLevel lvl(double price, std::int64_t size) {
  return AggregatedLevel{price, size, {}};
}

// A 40x20 heatmap panel at the origin. The newest slice is drawn in the last column inside the
// border; each row is one cent, and the rows are found by the price labels at the left.
struct Panel {
  static constexpr Rect kArea{0, 0, 40, 20};
  Buffer buf{kArea};
  HeatmapHistory history;
  HeatmapView view;

  void draw(std::int64_t now, ColorDepth depth = ColorDepth::TrueColor) {
    buf.reset();
    render_heatmap(buf, kArea, history, now, depth, view);
  }
  // The column of `slice` when the frame is at `now`.
  static int x_of(std::int64_t slice, std::int64_t now) {
    return kArea.right() - 2 - static_cast<int>(now - slice);
  }
  // The row labelled `price`; -1 when no row is.
  int labelled_row(const std::string& price) const {
    for (int y = 1; y < kArea.bottom() - 1; ++y) {
      std::string label;
      for (int x = 1; x < 12; ++x) {
        const std::string_view c = buf.at(x, y).symbol();
        if (c.size() != 1 || (c[0] != ' ' && c[0] != '.' && (c[0] < '0' || c[0] > '9'))) break;
        label += c;
      }
      if (trim(label) == price) return y;
    }
    return -1;
  }
  // The row of `price` from the row labelled `anchor` (`anchor_price`), one row per cent.
  int row_of(double price, const std::string& anchor, double anchor_price) const {
    return labelled_row(anchor) - static_cast<int>(std::lround((price - anchor_price) / 0.01));
  }
  Color bg(int x, int y) const { return buf.at(x, y).style().bg; }
};

}  // namespace

TEST(Heatmap, RampIsMonotoneInSize) {
  double previous = -1.0;
  for (int i = 0; i <= 100; ++i) {
    const double l = luminance(heat_color(i / 100.0));
    EXPECT_GE(l, previous) << "level " << i;
    previous = l;
  }
  EXPECT_GT(luminance(heat_color(1.0)), luminance(heat_color(0.0)) + 150);

  // Sizes a decade apart on the bid side, one column: brighter with every decade.
  Panel p;
  const std::vector<AggregatedLevel> bids{lvl(100.00, 10), lvl(99.99, 100), lvl(99.98, 1000),
                                          lvl(99.97, 10000)};
  const std::vector<AggregatedLevel> asks{lvl(100.02, 1)};
  p.history.record_book(50, bids, asks);
  p.draw(50);
  const int x = Panel::x_of(50, 50);
  std::vector<double> by_size;
  for (const auto& level : bids) {
    const Color c = p.bg(x, p.row_of(level.price, "100.01", 100.01));
    ASSERT_EQ(c.kind(), Color::Kind::Rgb) << level.price;
    by_size.push_back(luminance(c));
  }
  for (std::size_t i = 1; i < by_size.size(); ++i) EXPECT_GT(by_size[i], by_size[i - 1]) << i;
  // The scale runs from the 20th to the 99th percentile of the five cells: 10 to 10,000.
  EXPECT_NE(p.buf.row_text(0).find(" Heatmap 10-10K "), std::string::npos) << p.buf.row_text(0);
}

TEST(Heatmap, ColumnsShiftLeftAsTimePasses) {
  Panel p;
  for (std::int64_t s = 100; s <= 105; ++s) {
    p.history.record_book(s,
                          std::vector<AggregatedLevel>{lvl(100.00, 100 * (s - 99)), lvl(99.99, 5)},
                          std::vector<AggregatedLevel>{lvl(100.02, 50)});
  }
  p.draw(105);
  Buffer before = p.buf;
  p.draw(106);  // a quarter second later, nothing new recorded
  const int y = p.row_of(100.00, "100.01", 100.01);
  for (std::int64_t s = 100; s <= 105; ++s) {
    EXPECT_EQ(p.bg(Panel::x_of(s, 106), y), before.at(Panel::x_of(s, 105), y).style().bg) << s;
    EXPECT_EQ(Panel::x_of(s, 106), Panel::x_of(s, 105) - 1);
  }
  // No record has closed the slice of 106 yet: the book of 105 still stands in it.
  EXPECT_EQ(p.bg(Panel::x_of(106, 106), y), p.bg(Panel::x_of(105, 106), y));
  EXPECT_NE(p.bg(Panel::x_of(105, 106), y), Color::Default);
  // Before the first book there is nothing to show.
  EXPECT_EQ(p.bg(Panel::x_of(99, 106), y), Color::Default);
}

TEST(Heatmap, RecentresWhenTheMidLeavesTheMiddleThird) {
  Panel p;
  auto book = [&](std::int64_t slice, double bid) {
    p.history.record_book(slice, std::vector<AggregatedLevel>{lvl(bid, 100), lvl(bid - 0.01, 100)},
                          std::vector<AggregatedLevel>{lvl(bid + 0.02, 100)});
  };
  book(1, 100.00);  // mid 100.01
  p.draw(1);
  const int centre = p.labelled_row("100.01");
  ASSERT_GT(centre, 0);
  book(2, 100.01);  // mid 100.02: one row up, still in the middle third
  p.draw(2);
  EXPECT_EQ(p.labelled_row("100.01"), centre);
  book(3, 100.02);  // mid 100.03: two rows up, still in the middle third
  p.draw(3);
  EXPECT_EQ(p.labelled_row("100.01"), centre);
  book(4, 100.05);  // mid 100.06: five rows up, out of the middle third of 18 rows
  p.draw(4);
  EXPECT_EQ(p.labelled_row("100.06"), centre);
  book(5, 99.90);  // far below
  p.draw(5);
  EXPECT_EQ(p.labelled_row("99.91"), centre);
}

TEST(Heatmap, ExtremeSizesAreClampedToTheTopOfTheRamp) {
  Panel p;
  const std::int64_t huge = std::numeric_limits<std::int64_t>::max();
  std::vector<AggregatedLevel> bids{lvl(100.00, 100), lvl(99.99, 200), lvl(99.98, 400),
                                    lvl(99.97, 800), lvl(99.96, 1600)};
  // Thirty columns of ordinary sizes, then one with a huge order and a negative size.
  for (std::int64_t s = 1; s < 30; ++s) {
    p.history.record_book(s, bids, std::vector<AggregatedLevel>{lvl(100.02, 300)});
  }
  bids.push_back(lvl(99.95, huge));
  bids.push_back(lvl(99.94, -5));
  p.history.record_book(30, bids, std::vector<AggregatedLevel>{lvl(100.02, 300)});
  p.draw(30);
  const int x = Panel::x_of(30, 30);
  auto at = [&](double price) { return p.bg(x, p.row_of(price, "100.01", 100.01)); };
  EXPECT_EQ(at(99.95), heat_color(1.0));
  std::set<double> normal;
  for (double price : {100.00, 99.99, 99.98, 99.97, 99.96}) normal.insert(luminance(at(price)));
  EXPECT_GE(normal.size(), 4u);          // the huge order does not squash the others together
  EXPECT_EQ(at(99.94), Color::Default);  // a negative size shows as none
  EXPECT_NE(p.buf.row_text(0).find(" Heatmap 200-2K "), std::string::npos) << p.buf.row_text(0);
}

TEST(Heatmap, TradesAreMarkedBySizeAndTheBestPricesTraced) {
  Panel p;
  p.history.record_book(20, std::vector<AggregatedLevel>{lvl(100.00, 100), lvl(99.99, 100)},
                        std::vector<AggregatedLevel>{lvl(100.02, 100)});
  p.history.record_trade(20, 100.03, 100);
  p.history.record_trade(20, 100.04, 500);
  p.history.record_trade(20, 100.05, 600);
  p.history.record_trade(20, 100.05, 400);  // the same price adds up: 1000
  p.draw(20);
  const int x = Panel::x_of(20, 20);
  auto symbol = [&](double price) {
    return std::string(p.buf.at(x, p.row_of(price, "100.01", 100.01)).symbol());
  };
  EXPECT_EQ(symbol(100.03), "·");
  EXPECT_EQ(symbol(100.04), "•");
  EXPECT_EQ(symbol(100.05), "●");
  EXPECT_EQ(symbol(100.00), "━");
  EXPECT_EQ(symbol(100.02), "━");
  EXPECT_EQ(p.buf.at(x, p.row_of(100.00, "100.01", 100.01)).style().fg, Color::LightGreen);
  EXPECT_EQ(p.buf.at(x, p.row_of(100.02, "100.01", 100.01)).style().fg, Color::LightRed);
  // The trace keeps the resting size behind it.
  EXPECT_EQ(p.bg(x, p.row_of(100.00, "100.01", 100.01)).kind(), Color::Kind::Rgb);
}

TEST(Heatmap, WithoutColoursShadesStandInForTheRamp) {
  Panel p;
  // From 1 to 1,000 shares: the lightest shade for the lower half of the log scale (up to 31),
  // then a quarter each (to 177, to 1,000), the full block from the top.
  const std::vector<AggregatedLevel> bids{lvl(100.00, 1000), lvl(99.99, 1), lvl(99.98, 100),
                                          lvl(99.97, 500), lvl(99.96, 1000)};
  const std::vector<AggregatedLevel> asks{lvl(100.02, 1000)};
  p.history.record_book(9, bids, asks);
  p.history.record_book(10, bids, asks);
  p.view.contrast = 0;  // the flattest scale: from the smallest size to the largest
  p.draw(10, ColorDepth::Ansi16);
  const int x = Panel::x_of(9, 10);
  std::vector<std::string> shades;
  for (double price : {99.99, 99.98, 99.97, 99.96}) {
    shades.emplace_back(p.buf.at(x, p.row_of(price, "100.01", 100.01)).symbol());
  }
  EXPECT_EQ(shades, (std::vector<std::string>{"░", "▒", "▓", "█"}));
  for (const auto& cell : p.buf.cells()) {
    EXPECT_EQ(cell.style().bg, Color::Default);
    EXPECT_EQ(cell.style().fg.kind(), Color::Kind::Named);
  }
}

TEST(Heatmap, HistoryKeepsTenMinutesInBoundedMemory) {
  HeatmapHistory h;
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  for (int i = 0; i < 60; ++i) {  // deeper than kept: 40 a side
    bids.push_back(lvl(100.00 - 0.01 * i, 100 + i));
    asks.push_back(lvl(100.02 + 0.01 * i, 100 + i));
  }
  const auto n = static_cast<std::int64_t>(kHeatColumns);
  std::size_t bytes_after_one_ring = 0;
  for (std::int64_t s = 0; s < 3 * n; ++s) {
    h.record_book(s, bids, asks);
    for (int t = 0; t < 50; ++t) h.record_trade(s, 100.0 + 0.01 * t, 100);
    if (s == n - 1) bytes_after_one_ring = h.capacity_bytes();
  }
  EXPECT_EQ(h.capacity_bytes(), bytes_after_one_ring);
  // At most 2,400 x (80 levels x 8 bytes + 32 trades x 16 bytes), plus the ring itself.
  EXPECT_LT(h.capacity_bytes(), 3u << 20);
  ASSERT_NE(h.column(3 * n - 1), nullptr);
  EXPECT_EQ(h.column(3 * n - 1)->levels.size(), 2 * kHeatLevelsPerSide);
  EXPECT_EQ(h.column(3 * n - 1)->trades.size(), kHeatTradesPerColumn);
  EXPECT_NE(h.column(2 * n), nullptr);
  EXPECT_EQ(h.column(2 * n - 1), nullptr);  // older than ten minutes
}

// Levels are kept in 8 bytes: prices exact from the first one kept, sizes capped at 2^32 - 1;
// a price too far from the first for that is left out, and a side's best is its first level
// kept.
TEST(Heatmap, HistoryKeepsPricesExactAndCapsSizes) {
  HeatmapHistory h;
  h.record_book(
      1,
      std::vector<AggregatedLevel>{lvl(12.3456, 5'000'000'000), lvl(0.0001, 7), lvl(250'000.00, 9)},
      std::vector<AggregatedLevel>{lvl(30'000.00, 3), lvl(12.3457, -4)});
  const HeatColumn* c = h.column(1);
  ASSERT_NE(c, nullptr);
  std::vector<std::pair<std::int64_t, std::int64_t>> kept;
  for (const auto& l : c->levels) kept.emplace_back(l.price, l.size);
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{
      {123'456, 4'294'967'295}, {1, 7}, {300'000'000, 3}, {123'457, 0}};
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(c->best_bid, 123'456);
  EXPECT_EQ(c->best_ask, 300'000'000);
}

// The book recorded for a slice is the book at its end: the slices between two books saw no
// change, so they hold the later one. Trades land in the slice they were received in, before or
// after that slice's book, which is how two forwarders running in either order keep the same
// history.
TEST(Heatmap, HistoryFillsQuietSlicesAndPlacesTradesByTheirOwnSlice) {
  HeatmapHistory gaps;
  gaps.record_book(10, std::vector<AggregatedLevel>{lvl(50.00, 7)}, {});
  gaps.record_trade(10, 50.00, 3);
  gaps.record_trade(12, 50.00, 4);  // before the book that closes slice 12
  gaps.record_book(13, std::vector<AggregatedLevel>{lvl(50.01, 9)}, {});
  gaps.record_trade(11, 50.01, 5);  // after it
  for (std::int64_t s : {11, 12, 13}) {
    ASSERT_NE(gaps.column(s), nullptr);
    ASSERT_EQ(gaps.column(s)->levels.size(), 1u);
    EXPECT_EQ(gaps.column(s)->levels[0].size, 9) << s;
  }
  EXPECT_EQ(gaps.column(10)->levels[0].size, 7);
  ASSERT_EQ(gaps.column(11)->trades.size(), 1u);
  EXPECT_EQ(gaps.column(11)->trades[0].size, 5);
  ASSERT_EQ(gaps.column(12)->trades.size(), 1u);
  EXPECT_EQ(gaps.column(12)->trades[0].size, 4);
  gaps.record_book(12, std::vector<AggregatedLevel>{lvl(1.0, 1)}, {});  // the past stays
  EXPECT_EQ(gaps.column(12)->levels[0].size, 9);

  // A slice past the last book has that book; one before the first has none.
  gaps.record_trade(20, 50.02, 1);
  EXPECT_EQ(gaps.latest_slice(), 20);
  ASSERT_NE(gaps.book_column(20), nullptr);
  EXPECT_EQ(gaps.book_column(20)->slice, 13);
  EXPECT_EQ(gaps.book_column(9), nullptr);
  EXPECT_FALSE(gaps.column(20)->has_book);
}

// The usual level is dark and the size that stands out bright, whatever the sizes are: the
// scale follows the cells in view, and "]" makes it starker.
TEST(Heatmap, ScaleFollowsTheSizesInView) {
  for (std::int64_t typical : {100, 5'000}) {
    Panel p;
    for (std::int64_t s = 1; s <= 20; ++s) {
      std::vector<AggregatedLevel> bids;
      for (int i = 0; i < 10; ++i) bids.push_back(lvl(100.00 - 0.01 * i, typical + 10 * i));
      bids[6].total_size = 20 * typical;  // a wall at 99.94
      p.history.record_book(s, bids, std::vector<AggregatedLevel>{lvl(100.02, typical)});
    }
    p.draw(20);
    const int x = Panel::x_of(15, 20);
    auto at = [&](double price) { return p.bg(x, p.row_of(price, "100.01", 100.01)); };
    EXPECT_EQ(at(99.94), heat_color(1.0)) << typical;
    EXPECT_LT(luminance(at(99.99)), luminance(heat_color(0.5))) << typical;
    EXPECT_LT(luminance(at(100.00)), 40.0) << typical;  // the smallest: near black
    // Starker: the ordinary sizes go darker, the wall stays at the top.
    const double before = luminance(at(99.97));
    p.view.contrast = static_cast<int>(heat_contrasts().size()) - 1;
    p.draw(20);
    EXPECT_LE(luminance(at(99.97)), before) << typical;
    EXPECT_EQ(at(99.94), heat_color(1.0)) << typical;
  }
}

// In the main screen the heatmap takes the chart's place, whether the chart is on or not.
TEST(Heatmap, WaitsForTheFirstLevel) {
  Panel p;
  p.draw(3);
  EXPECT_NE(p.buf.row_text(1).find(" Waiting for depth..."), std::string::npos);
  p.history.record_book(3, {}, {});  // connected, book still empty
  p.history.record_trade(3, 100.0, 10);
  p.draw(3);
  EXPECT_NE(p.buf.row_text(1).find(" Waiting for depth..."), std::string::npos);
  p.history.record_book(4, std::vector<AggregatedLevel>{lvl(100.00, 10), lvl(99.99, 10)}, {});
  p.draw(4);
  EXPECT_EQ(p.buf.row_text(1).find(" Waiting for depth..."), std::string::npos);
  EXPECT_GT(p.labelled_row("100.00"), 0);
}

TEST(Heatmap, TakesThePlaceOfTheChart) {
  RingBuffer<TradeUpdate> trades(10);
  RingBuffer<double> prices(10);
  prices.push_back(100.0);
  HeatmapHistory history;
  HeatmapView view;
  history.record_book(5, std::vector<AggregatedLevel>{lvl(100.00, 10)},
                      std::vector<AggregatedLevel>{lvl(100.02, 10)});
  for (bool chart : {false, true}) {
    MainScreen screen;
    screen.book.symbol = "ABAT";
    screen.trades = &trades;
    screen.prices = &prices;
    screen.chart_enabled = chart;
    screen.heatmap = &history;
    screen.heatmap_view = &view;
    screen.heatmap_slice = 5;
    Buffer buf(Rect{0, 0, 120, 30});
    render_screen(buf, buf.area(), screen);
    std::string all;
    for (int y = 0; y < 30; ++y) all += buf.row_text(y);
    EXPECT_NE(all.find("┌ Heatmap "), std::string::npos);
    EXPECT_EQ(all.find("┌ Price "), std::string::npos);
    EXPECT_NE(all.find(" T&S "), std::string::npos);
  }
}
