#include "tui/heatmap.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "term/widgets.hpp"
#include "tui/book_view.hpp"
#include "tui/text_layout.hpp"

namespace quillmere::tui {

namespace {

double from_units(std::int64_t units) {
  return static_cast<double>(units) * kHeatPriceUnit;
}

// Sixteen steps from a near black through blue and cyan to a pale yellow, lightness rising
// evenly: the usual level sits in the dark, size that stands out is bright, and neither the
// green of the best bid's trace nor the red of the best ask's is on the ramp.
constexpr std::array<std::array<std::uint8_t, 3>, 16> kRamp = {{
    {0x0a, 0x0c, 0x1e},
    {0x0e, 0x16, 0x3c},
    {0x12, 0x22, 0x5c},
    {0x16, 0x30, 0x7c},
    {0x1a, 0x40, 0x9c},
    {0x1e, 0x52, 0xb8},
    {0x22, 0x66, 0xce},
    {0x28, 0x7c, 0xde},
    {0x32, 0x92, 0xe6},
    {0x40, 0xa8, 0xea},
    {0x56, 0xbc, 0xec},
    {0x72, 0xce, 0xec},
    {0x94, 0xde, 0xea},
    {0xba, 0xea, 0xe4},
    {0xde, 0xf2, 0xd6},
    {0xff, 0xfa, 0xc8},
}};

constexpr std::array<HeatContrast, 6> kContrasts = {{
    {0.00, 1.000},
    {0.10, 0.995},
    {0.20, 0.990},
    {0.40, 0.980},
    {0.60, 0.970},
    {0.80, 0.950},
}};

// Where step `k` (1 .. steps - 2) of a scale of `steps` begins, as a share of the log scale
// from the low quantile (0) to the high one (1). In colour the steps rise with the square root of
// the share, from just above the low quantile: the colour goes with the square of where a size
// stands, so the middle of the scale is still dark and the brightness is kept for what stands
// out. Four shades cannot grade that finely: the lightest shade takes the lower half of the
// scale, so that it is the usual cell's, then a quarter each.
double step_start(std::size_t k, std::size_t steps) {
  if (steps <= 4) return 0.5 + 0.25 * static_cast<double>(k - 1);
  const double share = static_cast<double>(k - 1) / static_cast<double>(steps - 2);
  return std::sqrt(share) + 1e-9;
}

// The value at quantile `q` of `values` (reordered).
double quantile(std::vector<double>& values, double q) {
  const auto last = static_cast<double>(values.size() - 1);
  const auto at = values.begin() + static_cast<std::ptrdiff_t>(std::lround(q * last));
  std::nth_element(values.begin(), at, values.end());
  return *at;
}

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

std::span<const HeatContrast> heat_contrasts() {
  return kContrasts;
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

void render_heatmap(term::Buffer& buf, const term::Rect& area, const HeatmapHistory& history,
                    std::int64_t now_slice, term::ColorDepth depth, HeatmapView& view) {
  const term::Rect inner = area.inner();
  const HeatColumn* latest = history.book_column(now_slice);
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

  // Resting size per cell, then the scale: from the low to the high quantile of the cells with
  // size, both named in the title.
  auto& grid = view.grid;
  grid.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0.0);
  double trade_max = 0.0;
  for (int x = 0; x < width; ++x) {
    const std::int64_t slice = now_slice - (width - 1 - x);
    if (const HeatColumn* book = history.book_column(slice)) {
      for (const auto& l : book->levels) {
        const int r = row_of(l.price);
        if (r < 0 || r >= height || l.size <= 0) continue;
        grid[static_cast<std::size_t>(r) * static_cast<std::size_t>(width) +
             static_cast<std::size_t>(x)] += static_cast<double>(l.size);
      }
    }
    if (const HeatColumn* column = history.column(slice)) {
      for (const auto& t : column->trades)
        trade_max = std::max(trade_max, static_cast<double>(t.size));
    }
  }
  auto& sizes = view.scratch;
  sizes.clear();
  for (double v : grid) {
    if (v > 0.0) sizes.push_back(v);
  }
  const auto contrasts = heat_contrasts();
  const HeatContrast contrast =
      contrasts[static_cast<std::size_t>(std::clamp<int>(view.contrast, 0, static_cast<int>(contrasts.size()) - 1))];
  double low = 0.0;
  double high = 0.0;
  if (!sizes.empty()) {
    high = quantile(sizes, contrast.high);
    low = std::min(quantile(sizes, contrast.low), high);
  }
  // Sizes are whole shares: the scale starts at one share at the least.
  const double log_low = std::log(std::max(low, 1.0));
  const double log_span = std::max(std::log(std::max(high, 1.0)) - log_low, 1e-9);

  term::Line title{{" Heatmap ", kWhiteBold}};
  if (high > 0.0) {
    title.spans.push_back({cat(format_volume(low), "-", format_volume(high), " "), kGray});
  }
  term::draw_block(buf, area, {.title = std::move(title), .border_style = kGray});

  // Price labels every fourth row from the centre, and the centre itself.
  for (int r = 0; r < height; ++r) {
    if ((r - mid_row) % 4 != 0) continue;
    const std::string label =
        pad_left(format_price(from_units(view.centre + (mid_row - r) * step)), label_columns - 1);
    buf.set_string(inner.left(), inner.top() + r, label, kGray, x0);
  }

  // The sizes where each step of the ramp after the first begins, worked out once, so that a
  // cell costs a few comparisons rather than a logarithm: the last step takes everything from
  // the high quantile, the first everything below the second (at most the low quantile in
  // colour), and step_start() places the steps between on the log scale.
  const bool colour = depth != term::ColorDepth::Ansi16;
  const std::size_t steps = colour ? kRamp.size() : 4;
  std::array<double, kRamp.size()> starts{};
  std::array<term::Cell, kRamp.size()> cells{};
  for (std::size_t k = 0; k < steps; ++k) {
    const double level = (static_cast<double>(k) + 0.5) / static_cast<double>(steps);
    if (k == steps - 1) {
      starts[k - 1] = std::exp(log_low + log_span) * (1.0 - 1e-9);
    } else if (k > 0) {
      starts[k - 1] = std::exp(log_low + log_span * step_start(k, steps));
    }
    if (k > 1) starts[k - 1] = std::max(starts[k - 1], starts[k - 2]);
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

  // The best bid and ask through time, bold heavy lines in colours the ramp does not use, then
  // the trades, sized by volume, over everything.
  for (int x = 0; x < width; ++x) {
    const std::int64_t slice = now_slice - (width - 1 - x);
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
    if (const HeatColumn* book = history.book_column(slice)) {
      mark(book->best_bid, U'━', term::Color::LightGreen, true);
      mark(book->best_ask, U'━', term::Color::LightRed, true);
    }
    const HeatColumn* column = history.column(slice);
    if (!column) continue;
    for (const auto& t : column->trades) {
      const double share = trade_max > 0.0 ? static_cast<double>(t.size) / trade_max : 1.0;
      const char32_t ch = share > 2.0 / 3.0 ? U'●' : share > 1.0 / 3.0 ? U'•' : U'·';
      mark(t.price, ch, term::Color::White, share > 2.0 / 3.0);
    }
  }
}

}  // namespace quillmere::tui
