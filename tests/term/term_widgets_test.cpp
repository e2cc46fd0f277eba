/*
 * Checks layout arithmetic, UTF-8 measuring and the drawing functions by drawing into small
 * in-memory Buffers and comparing the cells with literal rows, so no terminal is needed. Layout
 * functions turn one Rect into others, drawing functions write through a Rect into a Buffer, and
 * the tests read the result back as row text, cell styles or single symbols. Many buffers are
 * first filled with visible characters, so that a cell wrongly touched or wrongly left alone shows
 * up in the row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "support/screen.hpp"
#include "term/geometry.hpp"
#include "term/utf8.hpp"
#include "term/widgets.hpp"

using namespace quillmere;
using namespace quillmere::term;
using quillmere::testing::rows_equal;
using quillmere::testing::styled_text_at;

TEST(Layout, PercentageSplitsRoundTheCutToTheNearestCell) {
  struct Case {
    std::uint16_t width;
    // The nearest whole cell to 65 percent, with halves going up: 101 gives 65.65 and so 66, 99
    // gives 64.35 and so 64, 10 gives 6.5 and so 7.
    std::uint16_t left;
  } cases[] = {{200, 130}, {100, 65}, {101, 66}, {99, 64}, {10, 7}, {1, 1}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    // The origin is not zero, so a split that forgets to add the parent's x or y fails.
    auto cols = split_columns(Rect{3, 1, c.width, 5}, {65, 35});
    ASSERT_EQ(cols.size(), 2u);
    EXPECT_EQ(cols[0], (Rect{3, 1, c.left, 5}));
    // The second part is what the first leaves, not a rounding of its own 35 percent, so the two
    // always fill the width: 101 is 66 + 35.
    EXPECT_EQ(cols[1], (Rect{static_cast<std::uint16_t>(3 + c.left), 1,
                             static_cast<std::uint16_t>(c.width - c.left), 5}));
  }
  // Half of 5 rows is 2.5, so the upper part gets 3 and the lower one starts at row 2 + 3 = 5 with
  // the remaining 2.
  auto halves = split_rows(Rect{0, 2, 7, 5}, {50, 50});
  EXPECT_EQ(halves[0], (Rect{0, 2, 7, 3}));
  EXPECT_EQ(halves[1], (Rect{0, 5, 7, 2}));
  halves = split_rows(Rect{0, 0, 7, 60}, {50, 50});
  EXPECT_EQ(halves[0].height, 30);
  EXPECT_EQ(halves[1], (Rect{0, 30, 7, 30}));
}

TEST(Layout, CenteredBoxRoundsDownAndFallsBackToTheWholeSide) {
  // The offsets are (100 - 36) / 2 = 32 and (40 - 17) / 2 = 11.5, cut to 11.
  EXPECT_EQ(centered(Rect{0, 0, 100, 40}, 36, 17), (Rect{32, 11, 36, 17}));
  EXPECT_EQ(centered(Rect{0, 0, 101, 41}, 36, 17), (Rect{32, 12, 36, 17}));
  // Each side falls back on its own: the width of 30 is too small for 36 and is used whole from x
  // 0, while the height is still centered.
  EXPECT_EQ(centered(Rect{0, 0, 30, 40}, 36, 17), (Rect{0, 11, 30, 17}));
  EXPECT_EQ(centered(Rect{0, 0, 80, 2}, 34, 3), (Rect{23, 0, 34, 2}));
}

TEST(Buffer, OneCodePointPerCellWithoutControlCharacters) {
  Buffer buf(Rect{0, 0, 8, 1});
  int end = buf.set_string(0, 0, "a\x1b[2Jé\x7f\xff█", fg(Color::Red), 8);
  // ESC and DEL take no cell; the bytes of "[2J" are ordinary text; 0xff becomes U+FFFD.
  EXPECT_EQ(buf.row_text(0), "a[2Jé\xEF\xBF\xBD█ ");
  EXPECT_EQ(end, 7);
  EXPECT_TRUE(styled_text_at(buf, 0, 0, "a[2J", fg(Color::Red)));

  Buffer narrow(Rect{0, 0, 4, 1});
  // The limit of 100 reaches past the buffer, whose edge stops the text: 'x' and 'y' land in
  // columns 2 and 3, and the returned column is 4.
  EXPECT_EQ(narrow.set_string(2, 0, "xyz", {}, 100), 4);
  EXPECT_EQ(narrow.row_text(0), "  xy");
  // A negative start is allowed: 'p' falls in column -1 and is dropped, and 'q' lands in column 0.
  narrow.set_string(-1, 0, "pq", {}, 4);
  EXPECT_EQ(narrow.row_text(0), "q xy");
}

// Cells follow the terminal's columns: wide characters take two, marks join the character
// before them, and nothing is ever cut in half.
TEST(Buffer, WideCharactersTakeTwoCellsAndMarksNone) {
  struct Case {
    const char* name;
    int start;
    int limit;
    const char* text;
    const char* row;  // the buffer starts as "########"
    // The column after the last one written, counting a blank that replaces a cut character. With
    // limit 5, "トヨタ" fills columns 0 to 3, the last character would need 4 and 5, so column 4
    // becomes a space and the end is 5.
    int end;
  } cases[] = {
      {"wide fits", 0, 8, "トヨタ", "トヨタ##", 6},
      {"wide cut at the limit leaves a space", 0, 5, "トヨタ", "トヨ ###", 5},
      {"wide cut at the buffer's edge", 5, 100, "aトヨ", "#####aト", 8},
      {"wide hanging over the edge", 6, 100, "aト", "######a ", 8},
      {"decomposed accent joins its letter", 0, 8, "Socie\u0301te\u0301", "Socie\u0301te\u0301#",
       7},
      {"a mark at the limit still joins", 0, 5, "Socie\u0301te", "Socie\u0301###", 5},
      {"a leading mark has nothing to join", 0, 8, "\u0301ab", "ab######", 2},
      {"emoji", 1, 8, "😀x", "#😀x####", 4},
      {"wide half left of the edge is blank", -1, 8, "トa", " a######", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 8, 1});
    buf.set_string(0, 0, "########", {}, 8);
    EXPECT_EQ(buf.set_string(c.start, 0, c.text, fg(Color::Red), c.limit), c.end);
    EXPECT_EQ(buf.row_text(0), c.row);
    // Whatever was cut or joined, the row must still measure eight columns, although its number of
    // code points varies.
    EXPECT_EQ(text_width(buf.row_text(0)), 8u);
  }
  // Writing over either half of a wide character blanks the other half.
  Buffer buf(Rect{0, 0, 6, 1});
  buf.set_string(0, 0, "トヨタ", fg(Color::Red), 6);
  // Column 1 is the second half of the first character, so column 0 goes blank; column 4 below is
  // the first half of the third, so column 5 does. The middle character in columns 2 and 3 stays
  // whole.
  buf.set_string(1, 0, "a", {}, 6);
  buf.set_string(4, 0, "b", {}, 6);
  EXPECT_EQ(buf.row_text(0), " aヨb ");
  // The orphaned half loses its symbol but keeps its style.
  EXPECT_EQ(buf.at(0, 0).style(), fg(Color::Red));
  EXPECT_TRUE(buf.at(3, 0).is_continuation());
  // A rectangle cleared across a wide character blanks its outside half too.
  buf.set_string(0, 0, "トヨタ", {}, 6);
  // Columns 1 to 4 are cleared, which cuts the first and third characters; their outer halves in
  // columns 0 and 5 must not survive.
  clear(buf, Rect{1, 0, 4, 1});
  EXPECT_EQ(buf.row_text(0), "      ");
}

TEST(Utf8, DisplayWidths) {
  EXPECT_EQ(text_width("Price │ ▲▼█⡀⚠"), 13u);
  EXPECT_EQ(text_width("トヨタ自動車株式会社"), 20u);
  // Seven letters; the two combining accents add no width.
  EXPECT_EQ(text_width("Socie\u0301te\u0301"), 7u);
  EXPECT_EQ(text_width("😀\x1b"), 2u);
}

TEST(Utf8, BackspaceRemovesWholeCodePoints) {
  EXPECT_EQ(last_code_point_size(""), 0u);
  EXPECT_EQ(last_code_point_size("ab"), 1u);
  EXPECT_EQ(last_code_point_size("aé"), 2u);
  EXPECT_EQ(last_code_point_size("a€"), 3u);
  EXPECT_EQ(last_code_point_size("a😀"), 4u);
  // A stray continuation byte is removed alone, without taking the valid 'a' before it.
  EXPECT_EQ(last_code_point_size("a\x80"), 1u);
  EXPECT_EQ(last_code_point_size("\xE2\x82"), 1u);  // truncated: the stray byte goes alone
  // The invalid byte counts as one code point beside the three valid ones.
  EXPECT_EQ(code_point_count("a€😀\xff"), 4u);
}

TEST(Block, BordersOnFourSidesAndATitleAfterTheCorner) {
  Buffer buf(Rect{0, 0, 12, 4});
  Rect inner = draw_block(
      buf, Rect{1, 0, 10, 4},
      {.title = Line{{" T&S ", fg(Color::White).bold()}}, .border_style = fg(Color::Gray)});
  // The returned area is the block less one cell on each side, ready for the content to be drawn
  // into.
  EXPECT_EQ(inner, (Rect{2, 1, 8, 2}));
  EXPECT_TRUE(rows_equal(buf, 0,
                         {
                             " ┌ T&S ───┐ ",
                             " │        │ ",
                             " │        │ ",
                             " └────────┘ ",
                         }));
  EXPECT_TRUE(styled_text_at(buf, 1, 0, "┌", fg(Color::Gray)));
  EXPECT_TRUE(styled_text_at(buf, 2, 0, " T&S ", fg(Color::White).bold()));
  // The five-cell title fills columns 2 to 6, so the border and its own style resume at column 7.
  EXPECT_TRUE(styled_text_at(buf, 7, 0, "───┐", fg(Color::Gray)));
  EXPECT_TRUE(styled_text_at(buf, 1, 3, "└────────┘", fg(Color::Gray)));

  // A title longer than the border stops before the right corner.
  Buffer small(Rect{0, 0, 6, 3});
  // Six columns leave four between the corners, so just " Key" of the title fits.
  draw_block(small, small.area(), {.title = Line{{" Keybindings ", {}}}, .border_style = {}});
  EXPECT_TRUE(rows_equal(small, 0, {"┌ Key┐", "│    │", "└────┘"}));
}

TEST(Paragraph, CutsAtTheRightEdgeAndTheBottomAndLeavesOtherCellsAlone) {
  Buffer buf(Rect{0, 0, 8, 3});
  buf.set_string(0, 0, "########", {}, 8);
  buf.set_string(0, 1, "########", {}, 8);
  buf.set_string(0, 2, "########", {}, 8);
  std::vector<Line> lines = {
      Line{{"ab", fg(Color::Green)}, {"cdefgh", fg(Color::Red)}},
      Line{},
      Line{{"xy", {}}},
      Line{{"never", {}}},
  };
  // The rectangle covers columns 1 to 5: the first line's eight characters are cut to five across
  // its two spans, and the fourth line falls below the last row. Cells without text are not
  // blanked, as the empty line shows, so a caller that wants a clean background has to clear it
  // first.
  draw_paragraph(buf, Rect{1, 0, 5, 3}, lines);
  EXPECT_TRUE(rows_equal(buf, 0, {"#abcde##", "########", "#xy#####"}));
  EXPECT_TRUE(styled_text_at(buf, 1, 0, "ab", fg(Color::Green)));
  EXPECT_TRUE(styled_text_at(buf, 3, 0, "cde", fg(Color::Red)));
}

TEST(Clear, BlanksTheRectangleWithTheDefaultStyle) {
  Buffer buf(Rect{0, 0, 4, 2});
  buf.set_string(0, 0, "abcd", fg(Color::Cyan).bold(), 4);
  buf.set_string(0, 1, "efgh", fg(Color::Cyan), 4);
  // The height of 5 reaches below the two-row buffer and must be clipped.
  clear(buf, Rect{1, 0, 2, 5});
  EXPECT_TRUE(rows_equal(buf, 0, {"a  d", "e  h"}));
  EXPECT_TRUE(styled_text_at(buf, 1, 0, "  ", Style{}));
  EXPECT_TRUE(styled_text_at(buf, 3, 1, "h", fg(Color::Cyan)));
}

TEST(LineChart, LabelsAxisAndBrailleLine) {
  Buffer buf(Rect{0, 0, 8, 3});
  std::vector<std::pair<double, double>> flat = {{0.0, 5.0}, {1.0, 5.0}};
  draw_line_chart(buf, buf.area(),
                  {.points = flat,
                   .x_min = 0.0,
                   .x_max = 1.0,
                   .y_min = 0.0,
                   .y_max = 10.0,
                   .y_labels = {{"lo", fg(Color::Gray)}, {"hi", fg(Color::Gray)}},
                   .axis_style = fg(Color::Gray),
                   .series_style = fg(Color::Cyan)});
  // 5 cells × 3 rows of plot = 10 × 12 dots; y 5 of 0..10 is dot row 5 (second cell row,
  // second dot row), which sets bits 0x02 and 0x10 in every cell.
  EXPECT_TRUE(rows_equal(buf, 0, {"hi│     ", "  │⠒⠒⠒⠒⠒", "lo│     "}));
  EXPECT_TRUE(styled_text_at(buf, 0, 0, "hi", fg(Color::Gray)));
  EXPECT_TRUE(styled_text_at(buf, 0, 2, "lo", fg(Color::Gray)));
  EXPECT_TRUE(styled_text_at(buf, 2, 1, "│", fg(Color::Gray)));
  EXPECT_TRUE(styled_text_at(buf, 3, 1, "⠒⠒⠒⠒⠒", fg(Color::Cyan)));

  // A rising line runs from the bottom-left dot to the top-right dot; a point that is not a
  // number breaks the line on both sides.
  Buffer rising(Rect{0, 0, 2, 2});
  std::vector<std::pair<double, double>> diag = {{0.0, 0.0}, {1.0, 1.0}};
  draw_line_chart(rising, rising.area(),
                  {.points = diag,
                   .x_min = 0,
                   .x_max = 1,
                   .y_min = 0,
                   .y_max = 1,
                   .y_labels = {},
                   .axis_style = {},
                   .series_style = fg(Color::Cyan)});
  // Braille patterns start at U+2800 and keep their dots in the low eight bits, so the subtraction
  // leaves just the dot mask.
  auto bits = [&](int x, int y) {
    std::size_t pos = 0;
    return next_code_point(rising.at(x, y).symbol(), pos) - 0x2800;
  };
  EXPECT_EQ(bits(0, 1) & 0x40u, 0x40u);  // bottom-left dot
  EXPECT_EQ(bits(1, 0) & 0x08u, 0x08u);  // top-right dot
  // Cells the line does not cross stay plain spaces, not empty Braille patterns.
  EXPECT_EQ(rising.at(1, 1).symbol(), " ");
  EXPECT_EQ(rising.at(0, 0).symbol(), " ");

  Buffer broken(Rect{0, 0, 4, 1});
  // The middle point is not a number, so neither neighbour has a partner to connect to and each is
  // drawn as a single dot. Four cells are eight dots wide: x 0 is the leftmost dot and x 3 the
  // rightmost, both on the bottom dot row.
  std::vector<std::pair<double, double>> gap = {{0.0, 0.0}, {1.0, std::nan("")}, {3.0, 0.0}};
  draw_line_chart(broken, broken.area(),
                  {.points = gap,
                   .x_min = 0,
                   .x_max = 3,
                   .y_min = 0,
                   .y_max = 1,
                   .y_labels = {},
                   .axis_style = {},
                   .series_style = {}});
  EXPECT_EQ(broken.row_text(0), "⡀  ⢀");
}
