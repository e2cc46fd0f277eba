#include "term/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

namespace quillmere::term {

// Rows are compared with memcmp, which needs cells without padding bytes.
static_assert(std::has_unique_object_representations_v<Cell>);

namespace {

// The xterm palette: indexes 0-15 the ANSI colours, 16-231 a 6x6x6 cube, 232-255 a gray ramp.
constexpr std::uint8_t kCubeLevels[6] = {0, 95, 135, 175, 215, 255};
constexpr std::uint8_t kAnsiRgb[16][3] = {
    {0, 0, 0},     {205, 0, 0},     {0, 205, 0},     {205, 205, 0},  {0, 0, 238}, {205, 0, 205},
    {0, 205, 205}, {229, 229, 229}, {127, 127, 127}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
    {92, 92, 255}, {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
constexpr Color::Named kAnsiNamed[16] = {
    Color::Black,     Color::Red,          Color::Green,      Color::Yellow,
    Color::Blue,      Color::Magenta,      Color::Cyan,       Color::Gray,
    Color::DarkGray,  Color::LightRed,     Color::LightGreen, Color::LightYellow,
    Color::LightBlue, Color::LightMagenta, Color::LightCyan,  Color::White};

int distance(int r1, int g1, int b1, int r2, int g2, int b2) {
  return (r1 - r2) * (r1 - r2) + (g1 - g2) * (g1 - g2) + (b1 - b2) * (b1 - b2);
}

int cube_step(int v) {
  int best = 0;
  for (int i = 1; i < 6; ++i) {
    if (std::abs(kCubeLevels[i] - v) < std::abs(kCubeLevels[best] - v)) best = i;
  }
  return best;
}

std::array<std::uint8_t, 3> indexed_rgb(std::uint8_t index) {
  if (index < 16) return {kAnsiRgb[index][0], kAnsiRgb[index][1], kAnsiRgb[index][2]};
  if (index >= 232) {
    const auto v = static_cast<std::uint8_t>(8 + 10 * (index - 232));
    return {v, v, v};
  }
  const int i = index - 16;
  return {kCubeLevels[i / 36], kCubeLevels[(i / 6) % 6], kCubeLevels[i % 6]};
}

std::uint8_t nearest_indexed(int r, int g, int b) {
  const int ri = cube_step(r), gi = cube_step(g), bi = cube_step(b);
  const int cube = 16 + 36 * ri + 6 * gi + bi;
  const int mean = (r + g + b) / 3;
  const int gray_step = std::clamp((mean - 8 + 5) / 10, 0, 23);
  const int gray = 8 + 10 * gray_step;
  const int cube_d = distance(r, g, b, kCubeLevels[ri], kCubeLevels[gi], kCubeLevels[bi]);
  const int gray_d = distance(r, g, b, gray, gray, gray);
  return static_cast<std::uint8_t>(gray_d < cube_d ? 232 + gray_step : cube);
}

Color nearest_named(Color c) {
  std::array<std::uint8_t, 3> rgb = c.kind() == Color::Kind::Rgb
                                        ? std::array<std::uint8_t, 3>{c.r(), c.g(), c.b()}
                                        : indexed_rgb(c.index());
  int best = 0;
  int best_d = std::numeric_limits<int>::max();
  for (int i = 0; i < 16; ++i) {
    const int d = distance(rgb[0], rgb[1], rgb[2], kAnsiRgb[i][0], kAnsiRgb[i][1], kAnsiRgb[i][2]);
    if (d < best_d) {
      best_d = d;
      best = i;
    }
  }
  return kAnsiNamed[best];
}

void append_number(std::string& out, int n) {
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

int sgr_colour(Color::Named c) {
  switch (c) {
    case Color::Default:
      return 39;
    case Color::Black:
      return 30;
    case Color::Red:
      return 31;
    case Color::Green:
      return 32;
    case Color::Yellow:
      return 33;
    case Color::Blue:
      return 34;
    case Color::Magenta:
      return 35;
    case Color::Cyan:
      return 36;
    case Color::Gray:
      return 37;
    case Color::DarkGray:
      return 90;
    case Color::LightRed:
      return 91;
    case Color::LightGreen:
      return 92;
    case Color::LightYellow:
      return 93;
    case Color::LightBlue:
      return 94;
    case Color::LightMagenta:
      return 95;
    case Color::LightCyan:
      return 96;
    case Color::White:
      return 97;
  }
  return 39;
}

// Appends the SGR parameters that set `c` as foreground (or background), in what the terminal
// can show: a 24-bit colour becomes the nearest indexed one on a 256-colour terminal, and an
// indexed or 24-bit colour the nearest of the 16 on a plain one.
void append_colour(std::string& out, Color c, bool background, ColorDepth depth) {
  if (c.kind() == Color::Kind::Rgb && depth == ColorDepth::Indexed256) {
    c = Color::indexed(nearest_indexed(c.r(), c.g(), c.b()));
  }
  if (c.kind() != Color::Kind::Named && depth == ColorDepth::Ansi16) {
    c = nearest_named(c);
  }
  switch (c.kind()) {
    case Color::Kind::Named:
      append_number(out, sgr_colour(c.named()) + (background ? 10 : 0));
      return;
    case Color::Kind::Indexed:
      out += background ? "48;5;" : "38;5;";
      append_number(out, c.index());
      return;
    case Color::Kind::Rgb:
      out += background ? "48;2;" : "38;2;";
      append_number(out, c.r());
      out += ';';
      append_number(out, c.g());
      out += ';';
      append_number(out, c.b());
      return;
  }
}

}  // namespace

void FrameWriter::move_to(int x, int y) {
  if (y == cursor_y_ && x == cursor_x_) return;
  // The absolute position always works; when the cursor is known, a relative move is often
  // shorter (the next row down, a few cells on). Take whichever needs fewer bytes.
  std::string& absolute = scratch_;
  absolute.assign("\x1b[");
  append_number(absolute, y + 1);
  absolute += ';';
  append_number(absolute, x + 1);
  absolute += 'H';
  if (cursor_x_ < 0 || cursor_y_ < 0) {
    out_ += absolute;
  } else {
    std::string& relative = scratch2_;
    relative.clear();
    auto step = [&](int n, char code) {
      relative += "\x1b[";
      if (n > 1) append_number(relative, n);
      relative += code;
    };
    if (y > cursor_y_) step(y - cursor_y_, 'B');
    if (y < cursor_y_) step(cursor_y_ - y, 'A');
    // Horizontally: forward or back by a count, or to an absolute column (CHA), whichever is
    // shorter. Carriage return is avoided: output processing could turn it into a newline.
    std::size_t before = relative.size();
    if (x > cursor_x_) step(x - cursor_x_, 'C');
    if (x < cursor_x_) step(cursor_x_ - x, 'D');
    if (x != cursor_x_) {
      std::size_t counted = relative.size() - before;
      std::size_t column =
          3 + (x + 1 > 1 ? static_cast<std::size_t>(std::to_string(x + 1).size()) : 0);
      if (column < counted) {
        relative.resize(before);
        step(x + 1, 'G');
      }
    }
    out_ += relative.size() < absolute.size() ? relative : absolute;
  }
  cursor_x_ = x;
  cursor_y_ = y;
}

void FrameWriter::bridge_gap(const Buffer& next, int x, int y) {
  // A short run of unchanged cells in the current style costs less to write again than a
  // cursor move over it ("\x1b[C" is three bytes, "\x1b[4C" four).
  if (y != cursor_y_ || cursor_x_ < 0 || x <= cursor_x_ || x - cursor_x_ > 4) return;
  const int gap = x - cursor_x_;
  const std::size_t move_bytes = gap == 1 ? 3 : 4;
  std::size_t bytes = 0;
  for (int i = cursor_x_; i < x; ++i) {
    const Cell& c = next.at(next.area().left() + i, next.area().top() + y);
    if (!(c.style() == style_) || c.width() != 1) return;
    bytes += c.symbol().size();
  }
  if (bytes >= move_bytes) return;
  for (int i = cursor_x_; i < x; ++i)
    out_ += next.at(next.area().left() + i, next.area().top() + y).symbol();
  cursor_x_ = x;
}

void FrameWriter::set_style(Style style) {
  if (style == style_) return;
  if (style.modifiers == style_.modifiers) {
    // Only colours differ: no reset needed.
    out_ += "\x1b[";
    if (!(style.fg == style_.fg)) {
      append_colour(out_, style.fg, false, depth_);
      if (!(style.bg == style_.bg)) out_ += ';';
    }
    if (!(style.bg == style_.bg)) append_colour(out_, style.bg, true, depth_);
    out_ += 'm';
    style_ = style;
    return;
  }
  // Starting from a reset keeps the sequence independent of what was set before.
  out_ += "\x1b[0";
  if (style.modifiers & modifier::kBold) out_ += ";1";
  if (style.modifiers & modifier::kDim) out_ += ";2";
  if (style.modifiers & modifier::kItalic) out_ += ";3";
  if (style.modifiers & modifier::kUnderlined) out_ += ";4";
  if (style.modifiers & modifier::kReversed) out_ += ";7";
  if (!(style.fg == Color::Default)) {
    out_ += ';';
    append_colour(out_, style.fg, false, depth_);
  }
  if (!(style.bg == Color::Default)) {
    out_ += ';';
    append_colour(out_, style.bg, true, depth_);
  }
  out_ += 'm';
  style_ = style;
}

int FrameWriter::put_cell(const Buffer& next, int x, int y) {
  const Rect area = next.area();
  const Cell& cell = next.at(x, y);
  const bool wide =
      cell.width() == 2 && x + 1 < area.right() && next.at(x + 1, y).is_continuation();
  bridge_gap(next, x - area.left(), y - area.top());
  move_to(x - area.left(), y - area.top());
  set_style(cell.style());
  // A half of a wide character without its other half (cut by a rectangle drawn over it) is
  // shown as a space: the terminal could not show half a character either.
  if (wide || cell.width() == 1) {
    out_ += cell.symbol();
  } else {
    out_ += ' ';
  }
  shown_.at(x, y) = cell;
  if (wide) shown_.at(x + 1, y) = next.at(x + 1, y);
  const int columns = wide ? 2 : 1;
  // At the last column the cursor waits to wrap; its position is then best not relied on.
  if (x + columns == area.right()) {
    cursor_x_ = cursor_y_ = -1;
  } else {
    cursor_x_ += columns;
  }
  return x + columns;
}

std::string_view FrameWriter::encode(const Buffer& next) {
  out_.clear();
  const Rect area = next.area();
  if (!valid_ || !(shown_.area() == area)) {
    // The terminal's content is unknown (first frame, resize): start from a blank screen.
    out_ += "\x1b[0m\x1b[?25l\x1b[2J";
    style_ = Style{};
    cursor_x_ = cursor_y_ = -1;
    shown_.resize(area);
    valid_ = true;
  }
  const std::size_t row_bytes = sizeof(Cell) * area.width;
  for (int y = area.top(); y < area.bottom(); ++y) {
    // Most rows do not change between frames; comparing them whole is much cheaper.
    if (area.width > 0 &&
        std::memcmp(&next.at(area.left(), y), &shown_.at(area.left(), y), row_bytes) == 0) {
      continue;
    }
    for (int x = area.left(); x < area.right();) {
      if (next.at(x, y) == shown_.at(x, y)) {
        ++x;
        continue;
      }
      // Either half of a wide character changing changes what the terminal shows in both, and
      // writing over half of one erases the other: the character left of a change is written
      // again when it is, or was, wide.
      int after = x;
      if (x > area.left() && (next.at(x - 1, y).width() == 2 || shown_.at(x - 1, y).width() == 2)) {
        after = put_cell(next, x - 1, y);
      }
      if (after <= x) after = put_cell(next, x, y);
      x = after;
    }
  }
  return out_;
}

ColorDepth detect_color_depth(const char* colorterm, const char* term) {
  const std::string_view ct = colorterm ? colorterm : "";
  if (ct == "truecolor" || ct == "24bit") return ColorDepth::TrueColor;
  const std::string_view t = term ? term : "";
  if (t.find("256color") != std::string_view::npos || t.find("direct") != std::string_view::npos) {
    return ColorDepth::Indexed256;
  }
  return ColorDepth::Ansi16;
}

}  // namespace quillmere::term
