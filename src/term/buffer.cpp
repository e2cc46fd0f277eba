#include "term/buffer.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "term/utf8.hpp"

namespace quillmere::term {

static_assert(std::is_trivially_copyable_v<Cell>);

namespace {

// Texts longer than a cell holds, numbered in the order first seen. Numbers are handed out under
// the mutex; a text is complete before its number is, and never moves or changes afterwards, so
// reading one needs no lock. The table is bounded: once full, marks are dropped instead.
class TextTable {
 public:
  static constexpr std::uint32_t kChunk = 1024;
  static constexpr std::uint32_t kChunks = 64;

  static TextTable& instance() {
    static TextTable* const table = new TextTable;  // lives as long as the process
    return *table;
  }

  std::optional<std::uint32_t> number(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (auto it = numbers_.find(std::string(text)); it != numbers_.end()) return it->second;
    if (count_ == kChunk * kChunks) return std::nullopt;
    const std::uint32_t n = count_;
    if (n % kChunk == 0)
      chunks_[n / kChunk].store(new std::string[kChunk], std::memory_order_release);
    chunks_[n / kChunk].load(std::memory_order_relaxed)[n % kChunk] = std::string(text);
    numbers_.emplace(std::string(text), n);
    ++count_;
    return n;
  }

  std::string_view text(std::uint32_t n) const {
    return chunks_[n / kChunk].load(std::memory_order_acquire)[n % kChunk];
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::uint32_t> numbers_;
  std::array<std::atomic<std::string*>, kChunks> chunks_{};
  std::uint32_t count_ = 0;
};

}  // namespace

std::string_view Cell::interned(const std::array<char, kInline>& number) {
  std::uint32_t n = 0;
  std::memcpy(&n, number.data(), sizeof n);
  return TextTable::instance().text(n);
}

void Cell::set_char(char32_t c, int width) {
  bytes_ = {};
  if (c < 0x80) {
    bytes_[0] = static_cast<char>(c);
    len_ = 1;
  } else {
    len_ = static_cast<std::uint8_t>(encode_utf8(c, bytes_.data()));
  }
  width_ = static_cast<std::uint8_t>(width == 2 ? 2 : 1);
}

bool Cell::append_mark(char32_t mark) {
  char tmp[4];
  const std::size_t n = encode_utf8(mark, tmp);
  if (width_ == 0 || len_ + n > kCapacity) return false;
  std::string text(symbol());
  text.append(tmp, n);
  if (text.size() <= kInline) {
    bytes_ = {};
    std::memcpy(bytes_.data(), text.data(), text.size());
    len_ = static_cast<std::uint8_t>(text.size());
    return true;
  }
  const auto number = TextTable::instance().number(text);
  if (!number) return false;
  std::memcpy(bytes_.data(), &*number, sizeof *number);
  len_ = static_cast<std::uint8_t>(text.size());
  return true;
}

void Cell::set_continuation(Style s) {
  bytes_ = {};
  len_ = 0;
  width_ = 0;
  style_ = s;
}

void Buffer::resize(Rect area) {
  area_ = area;
  cells_.assign(static_cast<std::size_t>(area.width) * area.height, Cell());
}

void Buffer::reset() {
  // One blank cell, then copies of what is already blank in doubling runs: a few large copies
  // instead of one small store per cell.
  if (cells_.empty()) return;
  cells_[0] = Cell();
  const std::size_t n = cells_.size();
  for (std::size_t done = 1; done < n;) {
    const std::size_t run = std::min(done, n - done);
    std::memcpy(static_cast<void*>(&cells_[done]), &cells_[0], run * sizeof(Cell));
    done += run;
  }
}

void Buffer::split_wide_at_edges(int from, int to, int y) {
  if (from > area_.left() && from < area_.right() && at(from, y).is_continuation()) {
    at(from - 1, y).blank();
  }
  if (to > area_.left() && to < area_.right() && at(to - 1, y).width() == 2) at(to, y).blank();
}

int Buffer::set_string(int x, int y, std::string_view text, Style style, int limit) {
  if (y < area_.top() || y >= area_.bottom()) return x;
  limit = std::min(limit, area_.right());
  std::size_t pos = 0;
  int last = -1;  // the cell of the latest character, which the marks after it join
  while (pos < text.size()) {
    const char32_t c = next_code_point(text, pos);
    const int w = char_width(c);
    if (w == 0) {
      if (last >= 0 && !is_control(c)) at(last, y).append_mark(c);
      continue;
    }
    if (x + w > limit) {
      if (x < limit && x >= area_.left()) {
        split_wide_at_edges(x, x + 1, y);
        at(x, y).set_char(U' ');
        at(x, y).set_style(style);
        ++x;
      }
      break;
    }
    if (x < area_.left()) {
      // Only the part right of the edge is visible: a wide character cut there is a space.
      for (int col = area_.left(); col < x + w; ++col) {
        split_wide_at_edges(col, col + 1, y);
        at(col, y).set_char(U' ');
        at(col, y).set_style(style);
      }
      x += w;
      last = -1;
      continue;
    }
    split_wide_at_edges(x, x + w, y);
    Cell& cell = at(x, y);
    cell.set_char(c, w);
    cell.set_style(style);
    if (w == 2) at(x + 1, y).set_continuation(style);
    last = x;
    x += w;
  }
  return x;
}

std::string Buffer::row_text(int y) const {
  std::string out;
  for (int x = area_.left(); x < area_.right(); ++x) out += at(x, y).symbol();
  return out;
}

}  // namespace quillmere::term
