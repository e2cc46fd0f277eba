#include "tui/heatmap.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "term/widgets.hpp"
#include "tui/book_view.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

namespace {

// Price in kHeatPriceUnit; nothing for a price that is not a positive finite number in range.
std::optional<std::int64_t> to_units(double price) {
  if (!std::isfinite(price) || price <= 0.0 || price > 1e12) return std::nullopt;
  return std::llround(price / kHeatPriceUnit);
}

double from_units(std::int64_t units) {
  return static_cast<double>(units) * kHeatPriceUnit;
}

// Sixteen samples of viridis: dark violet through blue and green to yellow, even in lightness.
constexpr std::array<std::array<std::uint8_t, 3>, 16> kRamp = {{
    {0x44, 0x01, 0x54},
    {0x48, 0x1a, 0x6c},
    {0x47, 0x2f, 0x7d},
    {0x41, 0x44, 0x87},
    {0x39, 0x56, 0x8c},
    {0x31, 0x68, 0x8e},
    {0x2a, 0x78, 0x8e},
    {0x23, 0x88, 0x8e},
    {0x1f, 0x98, 0x8b},
    {0x22, 0xa8, 0x84},
    {0x35, 0xb7, 0x79},
    {0x54, 0xc5, 0x68},
    {0x7a, 0xd1, 0x51},
    {0xa5, 0xdb, 0x36},
    {0xd2, 0xe2, 0x1b},
    {0xfd, 0xe7, 0x25},
}};

std::size_t ramp_index(double level, std::size_t steps) {
  if (!(level > 0.0)) return 0;
  if (level >= 1.0) return steps - 1;
  return std::min(steps - 1, static_cast<std::size_t>(level * static_cast<double>(steps)));
}

// Rounds `value / step` to the nearest whole number, halves away from zero.
std::int64_t div_round(std::int64_t value, std::int64_t step) {
  return value >= 0 ? (value + step / 2) / step : -((-value + step / 2) / step);
}

// The smallest gap between two of the column's prices: the book's price step. A cent when the
// column tells nothing.
std::int64_t price_step(const HeatColumn& column, std::vector<double>& scratch) {
  scratch.clear();
  for (const auto& l : column.levels) scratch.push_back(static_cast<double>(l.price));
  std::sort(scratch.begin(), scratch.end());
  double step = 0.0;
  for (std::size_t i = 1; i < scratch.size(); ++i) {
    const double d = scratch[i] - scratch[i - 1];
    if (d > 0.0 && (step == 0.0 || d < step)) step = d;
  }
  return step > 0.0 ? static_cast<std::int64_t>(step) : std::llround(0.01 / kHeatPriceUnit);
}

}  // namespace

term::Color heat_color(double level) {
  const auto& c = kRamp[ramp_index(level, kRamp.size())];
  return term::Color::rgb(c[0], c[1], c[2]);
}

HeatShade heat_shade(double level) {
  static constexpr std::array<HeatShade, 4> kShades = {{
      {U'░', term::Color::Blue},
      {U'▒', term::Color::Cyan},
      {U'▓', term::Color::LightCyan},
      {U'█', term::Color::LightYellow},
  }};
  return kShades[ramp_index(level, kShades.size())];
}

HeatColumn& HeatmapHistory::start(std::int64_t slice) {
  if (ring_.empty()) ring_.resize(kHeatColumns);
  HeatColumn& column = ring_[static_cast<std::size_t>(slice) % kHeatColumns];
  column.slice = slice;
  column.levels.clear();
  column.trades.clear();
  // Room for the most a slice keeps, once: the vectors never grow past it.
  column.levels.reserve(2 * kHeatLevelsPerSide);
  column.trades.reserve(kHeatTradesPerColumn);
  column.best_bid = column.best_ask = 0;
  return column;
}

void HeatmapHistory::record_book(std::int64_t slice, std::span<const AggregatedLevel> bids,
                                 std::span<const AggregatedLevel> asks) {
  if (slice < 0 || slice < latest_) return;
  if (slice > latest_ && latest_ >= 0) {
    // Slices nobody drew in keep the book last seen; at most one ring's worth is written.
    const std::int64_t first =
        std::max(latest_ + 1, slice - static_cast<std::int64_t>(kHeatColumns) + 1);
    const std::size_t from = static_cast<std::size_t>(latest_) % kHeatColumns;
    for (std::int64_t s = first; s < slice; ++s) {
      const std::size_t to = static_cast<std::size_t>(s) % kHeatColumns;
      if (to == from) break;
      HeatColumn& column = ring_[to];
      const HeatColumn& last = ring_[from];
      column.levels.reserve(2 * kHeatLevelsPerSide);
      column.slice = s;
      column.levels.assign(last.levels.begin(), last.levels.end());
      column.trades.clear();
      column.best_bid = last.best_bid;
      column.best_ask = last.best_ask;
    }
  }
  HeatColumn* column = nullptr;
  if (slice == latest_) {
    column = &ring_[static_cast<std::size_t>(slice) % kHeatColumns];
    column->levels.clear();
    column->best_bid = column->best_ask = 0;
  } else {
    column = &start(slice);
  }
  latest_ = slice;
  auto add = [&](std::span<const AggregatedLevel> side, std::int64_t& best) {
    for (std::size_t i = 0; i < side.size() && i < kHeatLevelsPerSide; ++i) {
      const auto price = to_units(side[i].price);
      if (!price) continue;
      if (best == 0) best = *price;
      column->levels.push_back(HeatLevel{*price, std::max<std::int64_t>(side[i].total_size, 0)});
    }
  };
  add(bids, column->best_bid);
  add(asks, column->best_ask);
}

void HeatmapHistory::record_trade(std::int64_t slice, double price, std::int64_t size) {
  const auto units = to_units(price);
  if (!units || size <= 0 || slice < 0) return;
  if (latest_ < 0) {
    start(slice);
    latest_ = slice;
  } else if (slice > latest_) {
    // A new slice keeps the book of the last one until the next frame records it.
    const HeatColumn last = ring_[static_cast<std::size_t>(latest_) % kHeatColumns];
    const std::vector<AggregatedLevel> none;
    record_book(slice, none, none);
    HeatColumn& column = ring_[static_cast<std::size_t>(slice) % kHeatColumns];
    column.levels = last.levels;
    column.best_bid = last.best_bid;
    column.best_ask = last.best_ask;
  }
  HeatColumn& column = ring_[static_cast<std::size_t>(latest_) % kHeatColumns];
  for (auto& t : column.trades) {
    if (t.price == *units) {
      t.size += size;
      return;
    }
  }
  if (column.trades.size() < kHeatTradesPerColumn) column.trades.push_back(HeatLevel{*units, size});
}

const HeatColumn* HeatmapHistory::column(std::int64_t slice) const {
  if (ring_.empty() || slice < 0 || slice > latest_) return nullptr;
  const HeatColumn& column = ring_[static_cast<std::size_t>(slice) % kHeatColumns];
  return column.slice == slice ? &column : nullptr;
}

std::size_t HeatmapHistory::capacity_bytes() const {
  std::size_t bytes = ring_.capacity() * sizeof(HeatColumn);
  for (const auto& c : ring_) {
    bytes += (c.levels.capacity() + c.trades.capacity()) * sizeof(HeatLevel);
  }
  return bytes;
}

void render_heatmap(term::Buffer& buf, const term::Rect& area, const HeatmapHistory& history,
                    std::int64_t now_slice, term::ColorDepth depth, HeatmapView& view) {
  const term::Rect inner = area.inner();
  const HeatColumn* latest = history.column(std::min(now_slice, history.latest_slice()));
  // Until the book has had a level there is nothing to centre on.
  if (!latest || inner.empty() || (latest->levels.empty() && view.step == 0)) {
    const term::Rect in = term::draw_block(
        buf, area, {.title = term::Line{{" Heatmap ", kWhiteBold}}, .border_style = kGray});
    term::Line waiting{{" Waiting for depth...", kGray}};
    term::draw_paragraph(buf, in, std::span<const term::Line>(&waiting, 1));
    return;
  }

  // The price axis: one row per step, the middle row at the centre price, which moves to the mid
  // when the mid leaves the middle third of the rows (or the step changes).
  const int height = inner.height;
  const int mid_row = height / 2;
  const std::int64_t step = price_step(*latest, view.scratch);
  std::int64_t mid = 0;
  if (latest->best_bid > 0 && latest->best_ask > 0) {
    mid = (latest->best_bid + latest->best_ask) / 2;
  } else {
    mid = latest->best_bid > 0 ? latest->best_bid : latest->best_ask;
  }
  // The row of a price; -1 above the panel and `height` below it, however far off. Halfway
  // between two rows rounds up in price. (A multiplication instead of a division: this runs for
  // every level of every column shown.)
  const double per_step = 1.0 / static_cast<double>(step);
  auto row_of = [&](std::int64_t price) {
    const double steps_up = static_cast<double>(price - view.centre) * per_step;
    if (!(steps_up < mid_row + 1.0)) return -1;
    if (!(steps_up > mid_row - height - 1.0)) return height;
    // Truncating a positive number rounds it down.
    constexpr double kOffset = 1 << 20;
    const int up = static_cast<int>(steps_up + 0.5 + kOffset) - (1 << 20);
    const int r = mid_row - up;
    return r < 0 ? -1 : r >= height ? height : r;
  };
  if (mid > 0) {
    const int r = mid_row - static_cast<int>(std::clamp<std::int64_t>(
                                div_round(mid - view.centre, step), -height - 1, height + 1));
    if (step != view.step || view.centre == 0 || r < height / 3 || r >= height - height / 3) {
      view.step = step;
      view.centre = div_round(mid, step) * step;
    }
  }
  if (view.step == 0) {
    view.step = step;
    view.centre = mid;
  }

  // Labels on the left, as wide as the widest price shown.
  const std::size_t label_width =
      std::max(format_price(from_units(view.centre + mid_row * step)).size(),
               format_price(from_units(view.centre + (mid_row - height + 1) * step)).size());
  const int label_columns = static_cast<int>(std::min<std::size_t>(label_width + 1, 12));
  const int width = inner.width - label_columns;
  if (width <= 0) {
    term::draw_block(buf, area,
                     {.title = term::Line{{" Heatmap ", kWhiteBold}}, .border_style = kGray});
    return;
  }
  const int x0 = inner.left() + label_columns;

  // Resting size per cell, then the scale: the strongest cell is named in the title, but the
  // ramp tops out at 32 times the median of the cells with size, so that one huge order does not
  // wash out every other; anything larger takes the top colour.
  auto& grid = view.grid;
  grid.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0);
  double trade_max = 0.0;
  for (int x = 0; x < width; ++x) {
    const HeatColumn* column = history.column(now_slice - (width - 1 - x));
    if (!column) continue;
    for (const auto& l : column->levels) {
      const int r = row_of(l.price);
      if (r < 0 || r >= height || l.size <= 0) continue;
      grid[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
           static_cast<std::size_t>(x)] += static_cast<double>(l.size);
    }
    for (const auto& t : column->trades)
      trade_max = std::max(trade_max, static_cast<double>(t.size));
  }
  auto& sizes = view.scratch;
  sizes.clear();
  double strongest = 0.0;
  for (double v : grid) {
    if (v <= 0.0) continue;
    sizes.push_back(v);
    strongest = std::max(strongest, v);
  }
  double top = strongest;
  if (!sizes.empty()) {
    auto median = sizes.begin() + static_cast<std::ptrdiff_t>(sizes.size() / 2);
    std::nth_element(sizes.begin(), median, sizes.end());
    top = std::min(strongest, std::max(1.0, 32.0 * *median));
  }
  const double log_top = std::log1p(top);

  term::Line title{{" Heatmap ", kWhiteBold}};
  if (strongest > 0.0) title.spans.push_back({cat("max ", format_volume(strongest), " "), kGray});
  term::draw_block(buf, area, {.title = std::move(title), .border_style = kGray});

  // Price labels every fourth row from the centre, and the centre itself.
  for (int r = 0; r < height; ++r) {
    if ((r - mid_row) % 4 != 0) continue;
    const std::string label =
        pad_left(format_price(from_units(view.centre + (mid_row - r) * step)), label_columns - 1);
    buf.set_string(inner.left(), inner.top() + r, label, kGray, x0);
  }

  // The sizes where each step of the ramp begins (on the log scale), worked out once, so that
  // a cell costs a few comparisons rather than a logarithm.
  const bool colour = depth != term::ColorDepth::Ansi16;
  const std::size_t steps = colour ? kRamp.size() : 4;
  std::array<double, kRamp.size()> starts{};
  std::array<term::Cell, kRamp.size()> cells{};
  for (std::size_t k = 0; k < steps; ++k) {
    const double level = (static_cast<double>(k) + 0.5) / static_cast<double>(steps);
    if (k > 0)
      starts[k - 1] = std::expm1(log_top * static_cast<double>(k) / static_cast<double>(steps));
    if (colour) {
      cells[k].set_style(term::Style{}.on(heat_color(level)));
    } else {
      const HeatShade shade = heat_shade(level);
      cells[k].set_char(shade.ch);
      cells[k].set_style(term::fg(shade.color));
    }
  }
  const auto starts_end = starts.begin() + static_cast<std::ptrdiff_t>(steps - 1);
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; ++x) {
      const double v = grid[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
                            static_cast<std::size_t>(x)];
      if (v <= 0.0) continue;
      const auto k = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts_end, v) -
                                              starts.begin());
      buf.at(x0 + x, inner.top() + r) = cells[k];
    }
  }

  // The best bid and ask through time, then the trades, sized by volume, over everything.
  for (int x = 0; x < width; ++x) {
    const HeatColumn* column = history.column(now_slice - (width - 1 - x));
    if (!column) continue;
    auto mark = [&](std::int64_t price, char32_t ch, term::Color fg, bool bold) {
      if (price <= 0) return;
      const int r = row_of(price);
      if (r < 0 || r >= height) return;
      term::Cell& cell = buf.at(x0 + x, inner.top() + r);
      term::Style style = cell.style();
      style.fg = fg;
      style.modifiers = bold ? term::modifier::kBold : 0;
      cell.set_char(ch);
      cell.set_style(style);
    };
    mark(column->best_bid, U'─', term::Color::LightGreen, false);
    mark(column->best_ask, U'─', term::Color::LightRed, false);
    for (const auto& t : column->trades) {
      const double share = trade_max > 0.0 ? static_cast<double>(t.size) / trade_max : 1.0;
      const char32_t ch = share > 2.0 / 3.0 ? U'●' : share > 1.0 / 3.0 ? U'•' : U'·';
      mark(t.price, ch, term::Color::White, share > 2.0 / 3.0);
    }
  }
}

}  // namespace quillmere::tui
