#include "term/buffer.hpp"

#include <algorithm>

#include "term/utf8.hpp"

namespace quillmere::term {

void Cell::set_char(char32_t c) {
  if (c < 0x80) {
    bytes_ = {static_cast<char>(c), 0, 0, 0};
    len_ = 1;
    return;
  }
  bytes_ = {0, 0, 0, 0};
  len_ = static_cast<std::uint8_t>(encode_utf8(c, bytes_.data()));
}

void Cell::set_symbol(std::string_view utf8_code_point) {
  std::size_t pos = 0;
  set_char(utf8_code_point.empty() ? U' ' : next_code_point(utf8_code_point, pos));
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(static_cast<std::size_t>(area.width) * area.height, Cell());
}

void Buffer::reset() {
  std::fill(cells_.begin(), cells_.end(), Cell());
}

namespace {
bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c < 0xA0);
}
}  // namespace

int Buffer::set_string(int x, int y, std::string_view text, Style style, int limit) {
  if (y < area_.top() || y >= area_.bottom()) return x;
  limit = std::min(limit, area_.right());
  std::size_t pos = 0;
  while (pos < text.size() && x < limit) {
    char32_t c = next_code_point(text, pos);
    if (is_control(c)) continue;
    if (x < area_.left()) {
      ++x;
      continue;
    }
    Cell& cell = at(x, y);
    cell.set_char(c);
    cell.set_style(style);
    ++x;
  }
  return x;
}

std::string Buffer::row_text(int y) const {
  std::string out;
  for (int x = area_.left(); x < area_.right(); ++x) out += at(x, y).symbol();
  return out;
}

}  // namespace quillmere::term
