#include "term/writer.hpp"

#include <charconv>

namespace quillmere::term {

namespace {

void append_number(std::string& out, int n) {
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  (void)ec;
  out.append(digits, end);
}

int sgr_colour(Color c) {
  switch (c) {
    case Color::Default: return 39;
    case Color::Black: return 30;
    case Color::Red: return 31;
    case Color::Green: return 32;
    case Color::Yellow: return 33;
    case Color::Blue: return 34;
    case Color::Magenta: return 35;
    case Color::Cyan: return 36;
    case Color::Gray: return 37;
    case Color::DarkGray: return 90;
    case Color::LightRed: return 91;
    case Color::LightGreen: return 92;
    case Color::LightYellow: return 93;
    case Color::LightBlue: return 94;
    case Color::LightMagenta: return 95;
    case Color::LightCyan: return 96;
    case Color::White: return 97;
  }
  return 39;
}

}  // namespace

void FrameWriter::move_to(int x, int y) {
  if (y == cursor_y_ && x == cursor_x_) return;
  if (y == cursor_y_ && x > cursor_x_ && cursor_x_ >= 0) {
    // Skipping a few unchanged cells forward is shorter than a full position.
    int n = x - cursor_x_;
    out_ += "\x1b[";
    if (n > 1) append_number(out_, n);
    out_ += 'C';
  } else {
    out_ += "\x1b[";
    append_number(out_, y + 1);
    out_ += ';';
    append_number(out_, x + 1);
    out_ += 'H';
  }
  cursor_x_ = x;
  cursor_y_ = y;
}

void FrameWriter::set_style(Style style) {
  if (style == style_) return;
  // Starting from a reset keeps the sequence independent of what was set before.
  out_ += "\x1b[0";
  if (style.modifiers & modifier::kBold) out_ += ";1";
  if (style.modifiers & modifier::kDim) out_ += ";2";
  if (style.modifiers & modifier::kItalic) out_ += ";3";
  if (style.modifiers & modifier::kUnderlined) out_ += ";4";
  if (style.modifiers & modifier::kReversed) out_ += ";7";
  if (style.fg != Color::Default) {
    out_ += ';';
    append_number(out_, sgr_colour(style.fg));
  }
  out_ += 'm';
  style_ = style;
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
  for (int y = area.top(); y < area.bottom(); ++y) {
    for (int x = area.left(); x < area.right(); ++x) {
      const Cell& cell = next.at(x, y);
      Cell& old = shown_.at(x, y);
      if (cell == old) continue;
      move_to(x - area.left(), y - area.top());
      set_style(cell.style());
      out_ += cell.symbol();
      old = cell;
      // At the last column the cursor waits to wrap; its position is then best not relied on.
      if (x + 1 == area.right()) {
        cursor_x_ = cursor_y_ = -1;
      } else {
        ++cursor_x_;
      }
    }
  }
  return out_;
}

}  // namespace quillmere::term
