/*
 * Keeps a grid of cells, a cursor and a current style, and updates them as bytes arrive, so that a
 * test can ask what text and style stand at a place. feed splits the input into control sequences,
 * which go to csi and from there to sgr for styling, and characters, which go to print. resize has
 * to come before text is fed: the grid starts with no rows, and print drops what falls outside it.
 */
#include "support/terminal_model.hpp"

#include <algorithm>

#include "term/utf8.hpp"

namespace quillmere::testing {

using term::Color;

// Blanks the grid but leaves the cursor, the pen and a held-back partial sequence as they were.
void TerminalModel::resize(int width, int height) {
  width_ = width;
  height_ = height;
  cells_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), Cell{});
}

void TerminalModel::feed(std::string_view input) {
  std::string joined = partial_ + std::string(input);
  partial_.clear();
  std::string_view bytes = joined;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] == '\x1b') {
      // A lone escape byte at the end may be the start of a sequence, so it waits in partial_ for
      // the next feed.
      if (pos + 1 >= bytes.size()) {
        partial_ = bytes.substr(pos);
        return;
      }
      if (bytes[pos + 1] != '[') {
        pos += 2;
        continue;
      }
      // For "\x1b[1;31m" the scan stops at 'm', and csi gets "1;31" and 'm'.
      std::size_t end = pos + 2;
      while (end < bytes.size() && !(bytes[end] >= 0x40 && bytes[end] <= 0x7e)) ++end;
      if (end >= bytes.size()) {
        partial_ = bytes.substr(pos);
        return;
      }
      csi(bytes.substr(pos + 2, end - pos - 2), bytes[end]);
      pos = end + 1;
      continue;
    }
    // The loop relies on this call to move pos past the character, as nothing else on this path
    // does.
    char32_t c = term::next_code_point(bytes, pos);
    if (c == U'\r') {
      x_ = 0;
      continue;
    }
    print(c);
  }
}

void TerminalModel::print(char32_t c) {
  const int w = term::char_width(c);
  if (y_ < 0 || y_ >= height_) return;
  if (w == 0) {
    // With a wide character in columns 4 and 5 the cursor is at 6: x starts at 5, finds width 0
    // and steps back to 4, where the text is kept.
    int x = std::min(x_, width_) - 1;
    if (x > 0 && at(x, y_).width == 0) --x;
    if (x >= 0) term::append_utf8(at(x, y_).text, c);
    return;
  }
  if (x_ >= 0 && x_ < width_) {
    if (x_ > 0 && at(x_, y_).width == 0) at(x_ - 1, y_) = Cell{" ", 1, at(x_ - 1, y_).style};
    // Writing a wide character at column 3 gives last = 4. If another wide one starts there, its
    // second half in column 5 is blanked.
    const int last = std::min(x_ + w, width_) - 1;
    if (at(last, y_).width == 2 && last + 1 < width_) {
      at(last + 1, y_) = Cell{" ", 1, at(last + 1, y_).style};
    }
    Cell& cell = at(x_, y_);
    cell = Cell{"", w, pen_};
    term::append_utf8(cell.text, c);
    if (w == 2 && x_ + 1 < width_) at(x_ + 1, y_) = Cell{"", 0, pen_};
  }
  // The cursor stops one past the last column. There is no wrapping, so further text on the row is
  // dropped until the cursor moves.
  x_ = std::min(x_ + w, width_);
}

void TerminalModel::csi(std::string_view params, char final) {
  if (!params.empty() && params.front() == '?') return;  // modes: alternate screen, cursor
  // Starting with one zero means p[0] exists even for empty parameters; "5;10" gives {5, 10}.
  std::vector<int> p{0};
  for (char c : params) {
    if (c == ';') {
      p.push_back(0);
    } else if (c >= '0' && c <= '9') {
      p.back() = p.back() * 10 + (c - '0');
    }
  }
  // A missing or zero count means one. 'J' and 'm' read p directly, because zero has its own
  // meaning there.
  const int n = std::max(p[0], 1);
  switch (final) {
    case 'H':
      // Positions arrive counted from 1 and are stored from 0: "5;10" becomes row 4, column 9.
      y_ = n - 1;
      x_ = p.size() > 1 ? std::max(p[1], 1) - 1 : 0;
      break;
    case 'A':
      y_ -= n;
      break;
    case 'B':
      y_ += n;
      break;
    case 'C':
      x_ += n;
      break;
    case 'D':
      x_ -= n;
      break;
    case 'G':
      x_ = n - 1;
      break;
    case 'J':
      if (p[0] == 2) std::fill(cells_.begin(), cells_.end(), Cell{" ", 1, pen_});
      break;
    case 'm':
      sgr(p);
      break;
    default:
      break;
  }
}

void TerminalModel::sgr(const std::vector<int>& params) {
  static constexpr Color normal[] = {Color::Black, Color::Red,     Color::Green, Color::Yellow,
                                     Color::Blue,  Color::Magenta, Color::Cyan,  Color::Gray};
  static constexpr Color bright[] = {Color::DarkGray,    Color::LightRed,  Color::LightGreen,
                                     Color::LightYellow, Color::LightBlue, Color::LightMagenta,
                                     Color::LightCyan,   Color::White};
  auto byte = [](int v) { return static_cast<std::uint8_t>(v); };
  // Parameters apply from left to right on top of the current pen: "0;1;31" resets it, adds bold,
  // then sets red.
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int v = params[i];
    // 38;5;N and 38;2;R;G;B (48 for the background): indexed and 24-bit colours.
    if ((v == 38 || v == 48) && i + 2 < params.size() && params[i + 1] == 5) {
      (v == 38 ? pen_.fg : pen_.bg) = Color::indexed(byte(params[i + 2]));
      // Skips the values just used; otherwise the 4 in "38;5;4" would be read again as underline.
      i += 2;
      continue;
    }
    if ((v == 38 || v == 48) && i + 4 < params.size() && params[i + 1] == 2) {
      (v == 38 ? pen_.fg : pen_.bg) =
          Color::rgb(byte(params[i + 2]), byte(params[i + 3]), byte(params[i + 4]));
      i += 4;
      continue;
    }
    switch (v) {
      case 0:
        pen_ = term::Style{};
        break;
      case 1:
        pen_.modifiers |= term::modifier::kBold;
        break;
      case 2:
        pen_.modifiers |= term::modifier::kDim;
        break;
      case 3:
        pen_.modifiers |= term::modifier::kItalic;
        break;
      case 4:
        pen_.modifiers |= term::modifier::kUnderlined;
        break;
      case 7:
        pen_.modifiers |= term::modifier::kReversed;
        break;
      case 39:
        pen_.fg = Color::Default;
        break;
      case 49:
        pen_.bg = Color::Default;
        break;
      default:
        if (v >= 30 && v <= 37) {
          pen_.fg = normal[v - 30];
        } else if (v >= 90 && v <= 97) {
          pen_.fg = bright[v - 90];
        } else if (v >= 40 && v <= 47) {
          pen_.bg = normal[v - 40];
        } else if (v >= 100 && v <= 107) {
          pen_.bg = bright[v - 100];
        }
    }
  }
}

std::string TerminalModel::row(int y) const {
  std::string s;
  // The second half of a wide character adds no text, so the string can be shorter than the row is
  // wide.
  for (int x = 0; x < width_; ++x) s += at(x, y).text;
  return s;
}

std::string TerminalModel::symbol_at(int x, int y) const {
  return at(x, y).text;
}

term::Style TerminalModel::style_at(int x, int y) const {
  return at(x, y).style;
}

bool TerminalModel::contains(std::string_view text) const {
  for (int y = 0; y < height_; ++y) {
    if (row(y).find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quillmere::testing
