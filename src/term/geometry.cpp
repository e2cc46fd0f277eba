/*
 * Works out sub-rectangles in int arithmetic and narrows the results back to the 16-bit fields.
 * Both split functions rely on cuts(), which handles a single dimension as offsets from zero; they
 * add the origin of the area and copy the other dimension unchanged. No state is kept between
 * calls.
 */
#include "term/geometry.hpp"

#include <algorithm>

namespace quillmere::term {

Rect Rect::inner() const {
  // A size of 1 minus 2 is -1, which would wrap to 65535 when narrowed.
  if (width < 2 || height < 2) return Rect{x, y, 0, 0};
  return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
              static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

Rect Rect::intersection(const Rect& other) const {
  int l = std::max(left(), other.left());
  int t = std::max(top(), other.top());
  int r = std::min(right(), other.right());
  int b = std::min(bottom(), other.bottom());
  // Right and bottom are exclusive, so rectangles that merely touch have no overlap: columns 0–4
  // and 5–9 give l = 5 and r = 5.
  if (r <= l || b <= t)
    return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t), 0, 0};
  return Rect{static_cast<std::uint16_t>(l), static_cast<std::uint16_t>(t),
              static_cast<std::uint16_t>(r - l), static_cast<std::uint16_t>(b - t)};
}

namespace {

// Offsets of the cuts along a length, from the cumulative percentages.
std::vector<std::pair<int, int>> cuts(int length, std::initializer_list<unsigned> percents) {
  std::vector<std::pair<int, int>> spans;
  spans.reserve(percents.size());
  unsigned long cumulative = 0;
  int start = 0;
  for (unsigned p : percents) {
    cumulative += p;
    // Rounding the running total rather than each part keeps errors from adding up: 33/33/34 of 10
    // cells cuts at 3, 7 and 10. Once the total passes 100 the clamp leaves later parts with no
    // cells.
    auto end = static_cast<int>(
        std::min<unsigned long>((static_cast<unsigned long>(length) * cumulative + 50) / 100,
                                static_cast<unsigned long>(length)));
    spans.emplace_back(start, std::max(end, start));
    start = std::max(end, start);
  }
  return spans;
}

}  // namespace

std::vector<Rect> split_columns(const Rect& area, std::initializer_list<unsigned> percents) {
  std::vector<Rect> out;
  for (auto [a, b] : cuts(area.width, percents)) {
    out.push_back(Rect{static_cast<std::uint16_t>(area.x + a), area.y,
                       static_cast<std::uint16_t>(b - a), area.height});
  }
  return out;
}

std::vector<Rect> split_rows(const Rect& area, std::initializer_list<unsigned> percents) {
  std::vector<Rect> out;
  for (auto [a, b] : cuts(area.height, percents)) {
    out.push_back(Rect{area.x, static_cast<std::uint16_t>(area.y + a), area.width,
                       static_cast<std::uint16_t>(b - a)});
  }
  return out;
}

Rect centered(const Rect& area, std::uint16_t width, std::uint16_t height) {
  Rect r = area;
  // An odd spare cell ends up on the right: width 4 in 9 gives offset 2 and leaves 3.
  if (area.width >= width) {
    r.x = static_cast<std::uint16_t>(area.x + (area.width - width) / 2);
    r.width = width;
  }
  if (area.height >= height) {
    r.y = static_cast<std::uint16_t>(area.y + (area.height - height) / 2);
    r.height = height;
  }
  return r;
}

}  // namespace quillmere::term
