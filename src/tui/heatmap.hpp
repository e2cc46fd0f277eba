// The depth heatmap panel: the history of resting size by price (kept by the data path, see
// model/heat_history.hpp) drawn where the price chart goes, on a colour scale that spans the
// sizes in view from a low to a high quantile, so that the usual level is dark and standing size
// is bright.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "model/heat_history.hpp"
#include "term/buffer.hpp"
#include "term/style.hpp"

namespace quillmere::tui {

// The quantiles of the sizes in view where the colour scale starts and tops out. A size at or
// below the low one takes the darkest colour and one at or above the high one the brightest; in
// between the log of the size sets the colour. From the flattest to the starkest; `[` and `]`
// step through them.
struct HeatContrast {
  double low = 0.0;
  double high = 1.0;
};
std::span<const HeatContrast> heat_contrasts();
inline constexpr int kDefaultHeatContrast = 2;

// Kept from frame to frame: where the price axis is centred and its step.
struct HeatmapView {
  std::int64_t centre = 0;  // in kHeatPriceUnit
  std::int64_t step = 0;
  int contrast = kDefaultHeatContrast;  // an index into heat_contrasts()
  std::vector<double> grid;     // scratch, reused
  std::vector<double> scratch;  // scratch, reused
};

// The colour of a resting size on the ramp: `level` in [0, 1], from a near black through blue
// and cyan to a pale yellow, lightness rising evenly.
term::Color heat_color(double level);
// The same as a shade character and colour for terminals with only 16 colours.
struct HeatShade {
  char32_t ch;
  term::Color color;
};
HeatShade heat_shade(double level);

// The heatmap panel over `area` at slice `now_slice` (the newest column at the right).
void render_heatmap(term::Buffer& buf, const term::Rect& area, const HeatmapHistory& history,
                    std::int64_t now_slice, term::ColorDepth depth, HeatmapView& view);

}  // namespace quillmere::tui
