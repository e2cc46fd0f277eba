/*
 * Reads a drawn cell buffer back as text and styles, and reports differences as gtest assertion
 * results. rows_equal() gathers the differing rows into one message, while styled_text_at() stops
 * at the first bad cell.
 */
#include "support/screen.hpp"

#include "term/utf8.hpp"

namespace quillmere::testing {

// Index 0 of the result is the area's top row, which need not be row 0 of the buffer.
std::vector<std::string> rows(const term::Buffer& buf) {
  std::vector<std::string> out;
  for (int y = buf.area().top(); y < buf.area().bottom(); ++y) out.push_back(buf.row_text(y));
  return out;
}

::testing::AssertionResult rows_equal(const term::Buffer& buf, int first_row,
                                      const std::vector<std::string>& expected) {
  std::string diff;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    int y = first_row + static_cast<int>(i);
    // An expected row below the area compares as "<no row>", so it shows up as a difference
    // instead of being read out of bounds. Buffer rows after the last expected one aren't checked.
    std::string got = y < buf.area().bottom() ? buf.row_text(y) : std::string("<no row>");
    if (got != expected[i]) {
      diff +=
          "\n row " + std::to_string(y) + "\n   got: [" + got + "]\n  want: [" + expected[i] + "]";
    }
  }
  if (diff.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diff;
}

namespace {
// Spells a style out as numbers for failure messages, with a colour written as kind:r,g,b.
std::string describe(term::Style s) {
  auto colour = [](term::Color c) {
    return std::to_string(static_cast<int>(c.kind())) + ":" + std::to_string(c.r()) + "," +
           std::to_string(c.g()) + "," + std::to_string(c.b());
  };
  return "fg " + colour(s.fg) + " mods " + std::to_string(s.modifiers) + " bg " + colour(s.bg);
}
}  // namespace

::testing::AssertionResult styled_text_at(const term::Buffer& buf, int x, int y,
                                          std::string_view text, term::Style style) {
  std::size_t pos = 0;
  int col = x;
  while (pos < text.size()) {
    std::size_t start = pos;
    // Moves `pos` past one code point, so the bytes from `start` to `pos` are what this cell
    // should hold.
    term::next_code_point(text, pos);
    // Checked before buf.at(), so text running past the edge fails with a message.
    if (!buf.contains(col, y)) {
      return ::testing::AssertionFailure() << "column " << col << " of row " << y << " is outside";
    }
    const term::Cell& cell = buf.at(col, y);
    if (cell.symbol() != text.substr(start, pos - start)) {
      return ::testing::AssertionFailure()
             << "row " << y << " column " << col << ": symbol [" << cell.symbol() << "], want ["
             << text.substr(start, pos - start) << "] in [" << buf.row_text(y) << "]";
    }
    if (!(cell.style() == style)) {
      return ::testing::AssertionFailure()
             << "row " << y << " column " << col << " (" << cell.symbol()
             << "): " << describe(cell.style()) << ", want " << describe(style);
    }
    // One column per code point, whatever its display width. Empty `text` never enters the loop
    // and succeeds.
    ++col;
  }
  return ::testing::AssertionSuccess();
}

// Strips only spaces, so a blank row gives an empty string.
std::string trimmed_row(const term::Buffer& buf, int y) {
  std::string s = buf.row_text(y);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace quillmere::testing
