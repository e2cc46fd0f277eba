/*
 * Renders the book panel, the tape, the price chart, the main screen and the overlays into
 * in-memory buffers, then checks the characters and styles cell by cell. Book tests fill the
 * fixture's levels and panel and call draw(), which makes a new buffer, renders into it and
 * returns the text inside the border; style checks then look at that same buffer, so they have to
 * follow the draw they refer to. Text returned by panel_lines starts at 0 while the border takes
 * row 0 and column 0 of the buffer, so line n is buffer row n + 1. The tape and chart tests build
 * ring buffers from short price lists, oldest first. The number formatting used in the panels is
 * tested on its own as well.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/screen.hpp"
#include "term/utf8.hpp"
#include "tui/chart_view.hpp"
#include "tui/overlays.hpp"
#include "tui/replay.hpp"
#include "tui/screen.hpp"
#include "tui/tape_view.hpp"

using namespace quillmere;
using namespace quillmere::tui;
using quillmere::testing::rows_equal;
using quillmere::testing::styled_text_at;
using quillmere::testing::trimmed_row;
using term::Buffer;
using term::Color;
using term::Rect;
using term::Style;

namespace {

constexpr Style kGray = term::fg(Color::Gray);
constexpr Style kWhite = term::fg(Color::White);
constexpr Style kGreen = term::fg(Color::Green);
constexpr Style kRed = term::fg(Color::Red);
constexpr Style kYellow = term::fg(Color::Yellow);
constexpr Style kCyan = term::fg(Color::Cyan);
constexpr Style kMagenta = term::fg(Color::Magenta);
constexpr double kInf = std::numeric_limits<double>::infinity();

// Searches the drawn text for "nan" and "inf" in lower case, so test data must not contain words
// such as "info". It records a failure with the row's text and stops at the first hit, and the
// caller's EXPECT_TRUE then fails as well.
bool shows_no_odd_number(const Buffer& buf) {
  for (int y = 0; y < buf.area().height; ++y) {
    const std::string row = buf.row_text(y);
    if (row.find("nan") != std::string::npos || row.find("inf") != std::string::npos) {
      ADD_FAILURE() << "row " << y << ": " << row;
      return false;
    }
  }
  return true;
}

// A row of a bordered panel `width` columns wide holding `text` at its left.
std::string boxed(std::string_view text, std::size_t width) {
  std::string row = "│" + std::string(text);
  // Padding counts code points, because box and block characters take several bytes but one
  // column. It suits one-column characters only, and the text must not exceed width - 2, or the
  // unsigned subtraction below wraps round. boxed("", 40) gives 38 blanks between the borders.
  std::size_t n = term::code_point_count(text);
  row.append(width - 2 - n, ' ');
  return row + "│";
}

// The unit is a string because a character such as "─" takes three bytes in UTF-8 and does not fit
// in one char.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Without entries the level gets a single maker holding the whole size, which draws no breakdown
// lines. The total is not checked against the entries, so a caller that passes both has to keep
// them in step.
AggregatedLevel level(double price, std::int64_t total,
                      std::vector<std::pair<std::string, std::int64_t>> entries = {}) {
  if (entries.empty()) entries = {{"NSDQ", total}};
  return AggregatedLevel{price, total, std::move(entries)};
}

const std::string kColumnHeader = "     Size  Bar          Price │ Price          Bar  Size";
// One blank and 29 dashes put the cross at offset 30, the same offset as the "│" in the column
// header and in the level rows.
const std::string kSeparator = " " + repeat("─", 29) + "┼" + repeat("─", 30);
const std::string kHints =
    " +/- depth │ / symbol │ l luld │ c chart │ o settings │ ? help │ q quit";
// The left half of a ladder row without a bid: 29 cells, followed by " │".
const std::string kBlankHalf(29, ' ');

// The rows of a panel's paragraph, borders and trailing blanks removed.
std::vector<std::string> panel_lines(const Buffer& buf, const Rect& area) {
  // Blank rows between other rows stay as empty strings, so an index still counts rows from the
  // top border; only the blank rows at the end are dropped.
  std::vector<std::string> out;
  for (int y = area.top() + 1; y < area.bottom() - 1; ++y) {
    std::string row;
    for (int x = area.left() + 1; x < area.right() - 1; ++x) row += buf.at(x, y).symbol();
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

struct BookFixture : ::testing::Test {
  // Tests change these two lists and not the panel's own, since draw() assigns them to the panel
  // on each call.
  std::vector<AggregatedLevel> bids;
  std::vector<AggregatedLevel> asks;
  CompanyInfo company;
  BookPanel panel;

  // A connected panel that claims to have rows. The both_sides_empty flag is set by hand and not
  // worked out from bids and asks, so a test about an empty book has to set it itself.
  BookFixture() {
    panel.symbol = "AAPL";
    panel.connected = true;
    panel.both_sides_empty = false;
    panel.depth = 15;
    panel.update_count = 42;
  }

  // The default width of 74 leaves 72 columns inside the border, and 40 rows are enough for the
  // panels drawn at that size to show their last line.
  std::vector<std::string> draw(std::uint16_t width = 74, std::uint16_t height = 40) {
    panel.bids = bids;
    panel.asks = asks;
    // A new buffer for each draw keeps cells and styles of an earlier draw in the same test from
    // satisfying a check.
    buf = Buffer(Rect{0, 0, width, height});
    render_book(buf, buf.area(), panel);
    return panel_lines(buf, buf.area());
  }

  // Kept after draw() returns so that a test can look up styles at buffer coordinates.
  Buffer buf;
};

}  // namespace

// The number of decimals is chosen before rounding: 0.99999 is below one, so it gets four and
// prints as 1.0000, while 1.0 itself prints as 1.00. A value that is not a number comes out as
// "nan", so code that draws prices has to filter it beforehand.
TEST(PriceFormat, TwoDecimalsFromOneUpFourBelow) {
  struct Case {
    double price;
    const char* text;
  } cases[] = {
      {10.5, "10.50"},
      {0.0123, "0.0123"},
      {1.0, "1.00"},
      {0.99999, "1.0000"},
      {0.02, "0.0200"},
      {-0.01, "-0.0100"},
      {1234567.891, "1234567.89"},
      {std::nan(""), "nan"},
      {0.0, "0.0000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_price(c.price), c.text);
  }
}

// The unit is also chosen before rounding: 999,999 is below a million, so it is shown in thousands
// and rounds up to 1000K instead of becoming 1.0M.
TEST(VolumeFormat, MillionsThousandsAndUnits) {
  struct Case {
    double volume;
    const char* text;
  } cases[] = {{1'234'567, "1.2M"}, {1'000'000, "1.0M"}, {999'999, "1000K"}, {12'345, "12K"},
               {1'000, "1K"},       {999, "999"},        {0.4, "0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_volume(c.volume), c.text);
  }
}

TEST_F(BookFixture, FullPanelRowByRow) {
  bids = {level(10.00, 1000, {{"NSDQ", 600}, {"ARCA", 400}}), level(9.99, 250, {{"", 250}})};
  // The second ask has size 0 but three makers, so its breakdown is still drawn. The maker with an
  // empty name is shown as L1.
  asks = {level(10.02, 500, {{"EDGX", 500}}), level(10.03, 0, {{"", 0}, {"IEX", 0}, {"BATS", 0}})};
  company = {"Apple Inc", "Technology", "Computers"};
  panel.company = &company;
  panel.status = "no permission";
  panel.spread = 0.02;
  // The order of the values is not the order on the screen: z comes first, then pressure, the
  // three sums for 100, 20 and 5, and the up and down ticks.
  panel.snapshot = MetricsSnapshot{0.7, 1.25, 0.5, -0.3, 0.0, 3, 1};
  panel.volume = 1'234'567;
  panel.vwap = 10.5;
  panel.luld_enabled = true;
  panel.luld_connected = true;
  panel.luld_upper = 11.0;
  panel.luld_lower = 9.0;
  draw();

  // Optional lines appear in a fixed order between the header and the ladder. Bars scale to the
  // largest size, 1000 for ten blocks, so 500 gives five and 250 gives 2.5, rounded up to three.
  // Bid bars end at the price and ask bars start from it. Breakdown lines come directly under
  // their level, as many as the longer of the two lists, which is why the bid half is blank beside
  // the three ask makers.
  EXPECT_TRUE(rows_equal(
      buf, 0,
      {
          "┌ AAPL L2 Book " + repeat("─", 58) + "┐",
          boxed(" AAPL L2 | Depth: 15 | Spread: $0.0200 | Updates: 42", 74),
          boxed(" ⚠ Depth: no permission", 74),
          boxed(" Apple Inc | Technology / Computers", 74),
          boxed(" Pressure: 1.25  Z: +0.70  Cum100/20/5: +0.5/-0.3/+0.0  Ticks: 3/1", 74),
          boxed(" Vol: 1.2M  VWAP: 10.50", 74),
          boxed(" LULD: ▲11.00 / ▼9.00", 74),
          boxed("", 74),
          boxed(kColumnHeader, 74),
          boxed(kSeparator, 74),
          boxed("     1000 ██████████    10.00 │ 10.02    █████      500     ", 74),
          boxed("      600 [NSDQ]              │ ", 74),
          boxed("      400 [ARCA]              │ ", 74),
          boxed("      250        ███     9.99 │ 10.03               0       ", 74),
          boxed(kBlankHalf + " │               [L1  ] 0", 74),
          boxed(kBlankHalf + " │               [IEX ] 0", 74),
          boxed(kBlankHalf + " │               [BATS] 0", 74),
          boxed("", 74),
          boxed(kHints, 74),
          boxed("", 74),
      }));

  // Title and header.
  EXPECT_TRUE(styled_text_at(buf, 1, 0, " AAPL L2 Book ", kWhite.bold()));
  EXPECT_TRUE(styled_text_at(buf, 0, 1, "│", kGray));
  // Coordinates count cells, not bytes. The first cell inside the border is column 1, so a text
  // that starts at offset n of its line is looked up at column n + 1.
  EXPECT_TRUE(styled_text_at(buf, 1, 1, " AAPL L2 | Depth: 15", kWhite.bold()));
  EXPECT_TRUE(styled_text_at(buf, 1, 2, " ⚠ Depth: no permission", kYellow));
  EXPECT_TRUE(styled_text_at(buf, 1, 3, " Apple Inc", kYellow));
  EXPECT_TRUE(styled_text_at(buf, 11, 3, " | Technology / Computers", kGray));
  // Statistics: labels Gray, values coloured by sign.
  EXPECT_TRUE(styled_text_at(buf, 1, 4, " Pressure: ", kGray));
  // " Pressure: " fills columns 1 to 11, so the value starts at 12; it is green because 1.25 is
  // above 1.
  EXPECT_TRUE(styled_text_at(buf, 12, 4, "1.25", kGreen));
  EXPECT_TRUE(styled_text_at(buf, 16, 4, "  Z: ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 21, 4, "+0.70", kGreen));
  EXPECT_TRUE(styled_text_at(buf, 26, 4, "  Cum100/20/5: ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 41, 4, "+0.5", kGreen));
  EXPECT_TRUE(styled_text_at(buf, 45, 4, "/", kGray));
  EXPECT_TRUE(styled_text_at(buf, 46, 4, "-0.3", kRed));
  EXPECT_TRUE(styled_text_at(buf, 51, 4, "+0.0", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 55, 4, "  Ticks: ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 64, 4, "3", kGreen));
  EXPECT_TRUE(styled_text_at(buf, 65, 4, "/", kGray));
  EXPECT_TRUE(styled_text_at(buf, 66, 4, "1", kRed));
  // Volume labels carry no colour of their own.
  EXPECT_TRUE(styled_text_at(buf, 1, 5, " Vol: ", Style{}));
  EXPECT_TRUE(styled_text_at(buf, 7, 5, "1.2M", kCyan));
  EXPECT_TRUE(styled_text_at(buf, 11, 5, "  VWAP: ", Style{}));
  EXPECT_TRUE(styled_text_at(buf, 19, 5, "10.50", kCyan));
  EXPECT_TRUE(styled_text_at(buf, 1, 6, " LULD: ", kGray));
  // The arrow takes one cell, so this text covers columns 8 to 13 and the separator starts at 14,
  // although the arrow is three bytes long in the string.
  EXPECT_TRUE(styled_text_at(buf, 8, 6, "▲11.00", kMagenta));
  EXPECT_TRUE(styled_text_at(buf, 14, 6, " / ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 17, 6, "▼9.00", kMagenta));
  EXPECT_TRUE(styled_text_at(buf, 1, 8, kColumnHeader, kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 9, kSeparator, kGray));
  // Ladder: bids green with a white price, asks with a white price and red bar and size.
  EXPECT_TRUE(styled_text_at(buf, 1, 10, "     1000 ██████████", kGreen));
  // Size and bar fill columns 1 to 20, the bid price 21 to 29, the divider 30 to 32 and the ask
  // price 33 to 41, so the ask bar starts at 42.
  EXPECT_TRUE(styled_text_at(buf, 21, 10, "    10.00", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 30, 10, " │ ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 33, 10, "10.02    ", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 42, 10, "█████      500     ", kRed));
  // Breakdown lines are Gray throughout, blank halves included.
  EXPECT_TRUE(styled_text_at(buf, 1, 11, "      600 [NSDQ]              │ ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 14, kBlankHalf + " │               [L1  ] 0", kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 18, kHints, kGray));
}

// A lost connection takes precedence over an empty book, and an empty book over the depth and
// spread form. A missing spread prints as "--", and a negative one keeps its sign after the
// dollar.
TEST_F(BookFixture, HeaderForms) {
  struct Case {
    const char* name;
    bool connected;
    bool empty;
    std::optional<double> spread;
    const char* header;
  } cases[] = {
      {"disconnected with rows", false, false, 0.02, " AAPL L2 | DISCONNECTED"},
      {"disconnected empty", false, true, std::nullopt, " AAPL L2 | DISCONNECTED"},
      {"waiting", true, true, std::nullopt, " AAPL L2 | Waiting for data..."},
      {"spread below one", true, false, 0.02,
       " AAPL L2 | Depth: 15 | Spread: $0.0200 | Updates: 42"},
      {"spread above one", true, false, 1.5, " AAPL L2 | Depth: 15 | Spread: $1.50 | Updates: 42"},
      {"crossed", true, false, -0.01, " AAPL L2 | Depth: 15 | Spread: $-0.0100 | Updates: 42"},
      {"one side", true, false, std::nullopt, " AAPL L2 | Depth: 15 | Spread: -- | Updates: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.connected = c.connected;
    // No levels are set in this test, so the flag alone decides between waiting and the full
    // header.
    panel.both_sides_empty = c.empty;
    panel.spread = c.spread;
    auto lines = draw();
    EXPECT_EQ(lines.at(0), c.header);
    // The statistics line follows whenever the book has a row, connected or not.
    EXPECT_EQ(lines.at(1).starts_with(" Pressure: "), !c.empty);
  }
}

// Losing the connection changes the header and nothing below it: the last known levels and their
// statistics remain on the screen.
TEST_F(BookFixture, DisconnectedStillDrawsStatisticsAndLadder) {
  panel.connected = false;
  bids = {level(10.00, 100)};
  EXPECT_EQ(draw(), (std::vector<std::string>{
                        " AAPL L2 | DISCONNECTED",
                        " Pressure: 1.00  Z: --  Cum100/20/5: +0.0/+0.0/+0.0  Ticks: 0/0",
                        "",
                        kColumnHeader,
                        kSeparator,
                        "      100 ██████████    10.00 │",
                        "",
                        kHints,
                    }));
  // The snapshot before any refresh: no z, pressure 1.0 and zero sums, all White.
  EXPECT_TRUE(styled_text_at(buf, 12, 2, "1.00", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 21, 2, "--", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 38, 2, "+0.0", kWhite));
  // A missing ask level leaves 29 blank cells without style.
  EXPECT_TRUE(styled_text_at(buf, 33, 6, kBlankHalf, Style{}));
}

// With both sides empty the statistics line goes as well, but the column headings and the key
// hints stay, so the layout is already in place when data arrives.
TEST_F(BookFixture, EmptyBookWaitsForData) {
  panel.both_sides_empty = true;
  EXPECT_EQ(draw(), (std::vector<std::string>{
                        " AAPL L2 | Waiting for data...",
                        "",
                        kColumnHeader,
                        kSeparator,
                        "",
                        kHints,
                    }));
}

// Colours follow the exact value and not the printed one: -0.04 prints as -0.0 in red and 0.04 as
// +0.0 in green, while a true zero is White. Pressure is compared with 1. The z value is coloured
// just beyond half a unit on either side, so 0.50 stays White and -0.51 turns red.
TEST_F(BookFixture, StatisticsColoursFollowSignsAndThresholds) {
  bids = {level(10.00, 100)};
  struct Case {
    const char* name;
    MetricsSnapshot snapshot;
    const char* text;
    Style pressure, z, cum100, cum20, cum5;
  } cases[] = {
      {"weak z",
       {-0.2, 0.8, -0.04, 0.04, 0.0, 0, 20},
       " Pressure: 0.80  Z: -0.20  Cum100/20/5: -0.0/+0.0/+0.0  Ticks: 0/20",
       kRed,
       kWhite,
       kRed,
       kGreen,
       kWhite},
      {"strong negative z",
       {-0.51, 1.0, -12.25, 3.0, 2.0, 7, 0},
       " Pressure: 1.00  Z: -0.51  Cum100/20/5: -12.2/+3.0/+2.0  Ticks: 7/0",
       kWhite,
       kRed,
       kRed,
       kGreen,
       kGreen},
      {"z at the threshold",
       {0.5, 2.0, 0.0, 0.0, -1.0, 1, 1},
       " Pressure: 2.00  Z: +0.50  Cum100/20/5: +0.0/+0.0/-1.0  Ticks: 1/1",
       kGreen,
       kWhite,
       kWhite,
       kWhite,
       kRed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.snapshot = c.snapshot;
    auto lines = draw(80);
    // The positions used for the style checks are computed from the expected text, so they mean
    // nothing unless the drawn line is equal to it.
    ASSERT_EQ(lines.at(1), c.text);
    const std::string row = c.text;
    auto col = [&](std::size_t byte) { return 1 + static_cast<int>(byte); };  // ASCII only
    // Each offset skips its label: the ten characters of "Pressure: " and the three of "Z: ".
    std::size_t p = row.find("Pressure: ") + 10;
    std::size_t z = row.find("Z: ") + 3;
    // "5: " ends the label "Cum100/20/5: ", and the search for slashes starts after it so that the
    // two inside the label are not taken for separators.
    std::size_t cum = row.find("5: ") + 3;
    std::size_t slash1 = row.find('/', cum);
    std::size_t slash2 = row.find('/', slash1 + 1);
    std::size_t ticks = row.find("  Ticks");
    EXPECT_TRUE(styled_text_at(buf, col(p), 2, row.substr(p, 4), c.pressure));
    // A z value is five characters here, the sign included, as in "-0.20"; the pressure above has
    // no sign and takes four.
    EXPECT_TRUE(styled_text_at(buf, col(z), 2, row.substr(z, 5), c.z));
    EXPECT_TRUE(styled_text_at(buf, col(cum), 2, row.substr(cum, slash1 - cum), c.cum100));
    EXPECT_TRUE(styled_text_at(buf, col(slash1 + 1), 2, row.substr(slash1 + 1, slash2 - slash1 - 1),
                               c.cum20));
    EXPECT_TRUE(styled_text_at(buf, col(slash2 + 1), 2, row.substr(slash2 + 1, ticks - slash2 - 1),
                               c.cum5));
  }
}

// The volume line appears when volume or vwap has something finite to show, and a volume that is
// not a number leaves its place empty. The LULD line appears when enabled, but shows prices only
// with the socket up and both bands received and finite; until then it says that it is connecting.
TEST_F(BookFixture, VolumeAndLuldLines) {
  bids = {level(10.00, 100)};
  struct Case {
    const char* name;
    double volume, vwap;
    bool luld_enabled, luld_connected;
    double upper, lower;
    std::vector<std::string> lines;  // between the statistics line and the empty line
  } cases[] = {
      {"all hidden", 0, 0, false, true, 11, 9, {}},
      {"thousands", 12'345, 0.5, false, false, 0, 0, {" Vol: 12K  VWAP: 0.5000"}},
      {"units, no vwap yet", 999, 0, false, false, 0, 0, {" Vol: 999  VWAP: 0.0000"}},
      {"vwap alone", 0, 10.25, false, false, 0, 0, {" Vol: 0  VWAP: 10.25"}},
      {"bands not received", 0, 0, true, true, 0, 0, {" LULD: connecting..."}},
      {"one band missing", 0, 0, true, true, 11, 0, {" LULD: connecting..."}},
      {"socket down", 0, 0, true, false, 11, 9, {" LULD: connecting..."}},
      {"volume not a number", std::nan(""), 10.25, false, false, 0, 0, {" Vol:   VWAP: 10.25"}},
      {"nothing finite", std::nan(""), kInf, false, false, 0, 0, {}},
      {"infinite band", 0, 0, true, true, kInf, 9, {" LULD: connecting..."}},
      {"bands",
       1'500'000,
       10,
       true,
       true,
       0.55,
       0.45,
       {" Vol: 1.5M  VWAP: 10.00", " LULD: ▲0.5500 / ▼0.4500"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    panel.volume = c.volume;
    panel.vwap = c.vwap;
    panel.luld_enabled = c.luld_enabled;
    panel.luld_connected = c.luld_connected;
    panel.luld_upper = c.upper;
    panel.luld_lower = c.lower;
    auto lines = draw();
    std::vector<std::string> middle(lines.begin() + 2,
                                    lines.begin() + 2 + static_cast<long>(c.lines.size()));
    EXPECT_EQ(middle, c.lines);
    // The blank line directly after the expected ones proves that no further optional line was
    // drawn.
    EXPECT_EQ(lines.at(2 + c.lines.size()), "");
    // lines.back() needs a non-empty list. The flag is tested first, and each row with the flag
    // set expects at least one line.
    if (c.luld_enabled && c.lines.back() == " LULD: connecting...") {
      // The last optional line is at index 2 + n - 1, which is one row further down in the buffer:
      // row 3 when n is 1.
      EXPECT_TRUE(styled_text_at(buf, 1, 3 + static_cast<int>(c.lines.size()) - 1,
                                 " LULD: connecting...", kGray));
    }
  }
}

// Blocks are the size over the largest size, times ten, rounded: 999 of 1000 gives ten. A positive
// size gets at least one block, so 1 of 1000 still shows, while 0 and the negative size draw none
// but keep their number.
TEST_F(BookFixture, BarsScaleToTheLargestLevelOfEitherSide) {
  bids = {level(10.00, 1000), level(9.99, 250), level(9.98, 0), level(9.97, 1)};
  asks = {level(10.01, 999), level(10.02, -5)};
  auto lines = draw();
  // Index 5 is the first level: header, statistics, a blank line, the column headings and the
  // separator come before it.
  EXPECT_EQ(lines.at(5), "     1000 ██████████    10.00 │ 10.01    ██████████ 999");
  EXPECT_EQ(lines.at(6), "      250        ███     9.99 │ 10.02               -5");
  EXPECT_EQ(lines.at(7), "        0                9.98 │");
  EXPECT_EQ(lines.at(8), "        1          █     9.97 │");
  // The empty bar is ten spaces of filler after the leading space.
  EXPECT_TRUE(styled_text_at(buf, 1, 8, "        0           ", kGreen));

  // Sizes of 0 and 1 only: the scale becomes 1, so a one-share level fills its bar.
  bids = {level(10.00, 1)};
  asks = {level(10.01, 0)};
  lines = draw();
  EXPECT_EQ(lines.at(5), "        1 ██████████    10.00 │ 10.01               0");
}

TEST_F(BookFixture, TwoBidsFiveAsksLeaveTheLeftBlank) {
  bids = {level(10.00, 100), level(9.99, 100)};
  asks = {level(10.01, 100), level(10.02, 100), level(10.03, 100), level(10.04, 100),
          level(10.05, 100)};
  auto lines = draw();
  // Five lines above the ladder, five levels, a blank line and the hints make twelve. ASSERT is
  // used because the indexes below go up to 11.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines.at(5), "      100 ██████████    10.00 │ 10.01    ██████████ 100");
  EXPECT_EQ(lines.at(6), "      100 ██████████     9.99 │ 10.02    ██████████ 100");
  for (int row = 7; row <= 9; ++row) {
    SCOPED_TRACE(row);
    // Row 7 holds the third ask, so row - 4 gives the last digit of its price: 10.03 at row 7 and
    // 10.05 at row 9.
    EXPECT_EQ(lines.at(static_cast<std::size_t>(row)),
              kBlankHalf + " │ 10.0" + std::to_string(row - 4) + "    ██████████ 100");
    EXPECT_TRUE(styled_text_at(buf, 1, row + 1, kBlankHalf, Style{}));
  }
  EXPECT_EQ(lines.at(10), "");
  EXPECT_EQ(lines.at(11), kHints);
}

// Index 5 is the level itself, so its makers start at index 6. A level with one maker, like ARCA
// here, gets no line of its own, because it would repeat the size already shown.
TEST_F(BookFixture, BreakdownLinesUnderLevelsWithSeveralMakers) {
  // Only the bid level has several makers: two lines whose right part is empty.
  bids = {level(10.00, 400, {{"B", 300}, {"", 100}})};
  asks = {level(10.01, 50, {{"ARCA", 50}})};
  auto lines = draw();
  EXPECT_EQ(lines.at(6), "      300 [B   ]              │");
  EXPECT_EQ(lines.at(7), "      100 [L1  ]              │");
  EXPECT_EQ(lines.at(8), "");

  // Both sides: the longer list sets the count; a long name pushes the rest to the right.
  bids = {level(10.00, 400, {{"B", 300}, {"A", 100}})};
  asks = {level(10.01, 60, {{"MEMX", 30}, {"NYSEARCA", 20}, {"X", 10}})};
  lines = draw();
  EXPECT_EQ(lines.at(6), "      300 [B   ]              │               [MEMX] 30");
  EXPECT_EQ(lines.at(7), "      100 [A   ]              │               [NYSEARCA] 20");
  EXPECT_EQ(lines.at(8), kBlankHalf + " │               [X   ] 10");
}

// Twenty columns leave 18 inside the border, and long lines are cut there instead of continuing on
// the next row. Six rows leave four inside, so the separator and the ladder are dropped from the
// bottom.
TEST_F(BookFixture, LinesAreCutAtTheBorders) {
  bids = {level(10.00, 100)};
  draw(20, 6);
  EXPECT_TRUE(rows_equal(buf, 0,
                         {
                             "┌ AAPL L2 Book ────┐",
                             "│ AAPL L2 | Depth: │",
                             "│ Pressure: 1.00  Z│",
                             "│                  │",
                             "│     Size  Bar    │",
                             "└──────────────────┘",
                         }));
}

// Wide characters take two columns and marks none, so the right border stays in its column
// whatever the company's name; a name too long is cut without splitting a character.
TEST_F(BookFixture, CompanyNamesInAnyScriptKeepTheBorderInPlace) {
  bids = {level(10.00, 100)};
  struct Case {
    const char* long_name;
    const char* line;  // the company line, trailing blanks removed
  } cases[] = {
      {"トヨタ自動車株式会社", " トヨタ自動車株式会社 | Auto / Cars"},
      {"Socie\u0301te\u0301 Ge\u0301ne\u0301rale",
       " Socie\u0301te\u0301 Ge\u0301ne\u0301rale | Auto / Cars"},
      {"😀 Emoji Holdings", " 😀 Emoji Holdings | Auto / Cars"},
      // 36 columns inside the border: the eighteenth wide character would need columns 36 and
      // 37, so column 36 is left blank.
      {"株株株株株株株株株株株株株株株株株株株株", " 株株株株株株株株株株株株株株株株株"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.long_name);
    company = CompanyInfo{c.long_name, "Auto", "Cars"};
    // The panel holds a pointer, so it has to point at the fixture's member, which outlives the
    // draw, and not at a temporary.
    panel.company = &company;
    auto lines = draw(38, 12);
    // Just the start of the line is compared, up to the length of the expected text.
    EXPECT_EQ(lines.at(1).substr(0, std::string(c.line).size()), c.line);
    for (int y = 0; y < 12; ++y) {
      SCOPED_TRACE(y);
      // Adding up column widths per row shows a border pushed aside by a wide character, or pulled
      // in by a combining mark, even where the number of cells is right.
      EXPECT_EQ(term::text_width(buf.row_text(y)), 38u);
      // The border cell has to be a character one column wide, not the place where a wide one was
      // cut.
      EXPECT_EQ(buf.at(37, y).width(), 1);
    }
    EXPECT_EQ(buf.at(37, 2).symbol(), "│");
  }
}

// The price formatter prints "nan" when given one, so the panel has to catch such values before
// formatting. The bad prices are in levels with real sizes, one on each side, and the spread,
// volume, vwap and one band are bad as well. A spread that is not a number reads like a missing
// one.
TEST_F(BookFixture, NothingThatIsNotANumberReachesTheScreen) {
  bids = {level(std::nan(""), 100), level(9.99, 50)};
  asks = {level(kInf, 70)};
  panel.spread = std::nan("");
  panel.volume = kInf;
  panel.vwap = std::nan("");
  panel.luld_enabled = true;
  panel.luld_connected = true;
  panel.luld_upper = std::nan("");
  panel.luld_lower = 9.0;
  auto lines = draw();
  EXPECT_EQ(lines.at(0), " AAPL L2 | Depth: 15 | Spread: -- | Updates: 42");
  EXPECT_TRUE(shows_no_odd_number(buf));
}

namespace {

// Makes one trade per price, oldest first, and derives the rest from the index: the second trade
// gets 10:00:01, ARCA and 200. Even indexes have no exchange. The time has one digit for the
// index, so lists of up to ten prices keep the column width.
RingBuffer<TradeUpdate> tape(std::initializer_list<double> prices) {
  RingBuffer<TradeUpdate> t(200);
  int i = 0;
  for (double p : prices) {
    t.push_back(TradeUpdate{fmt::format("10:00:0{}", i), i % 2 ? "ARCA" : "", p, 100 * (i + 1)});
    ++i;
  }
  return t;
}

}  // namespace

TEST(Tape, NewestFirstColouredAgainstThePreviousTrade) {
  // 10.005 prints as 10.01, like the trade before it, so its red can come only from comparing the
  // prices themselves and not their printed text.
  auto trades = tape({10.00, 10.00, 10.01, 10.005});
  Buffer buf(Rect{0, 0, 40, 10});
  render_trades(buf, buf.area(), trades);
  EXPECT_TRUE(rows_equal(buf, 0,
                         {
                             "┌ T&S " + repeat("─", 33) + "┐",
                             boxed(" Time     Price     Size    Exch", 40),
                             boxed(" " + repeat("─", 33), 40),
                             boxed(" 10:00:03    10.01     400  ARCA", 40),
                             boxed(" 10:00:02    10.01     300", 40),
                             boxed(" 10:00:01    10.00     200  ARCA", 40),
                             boxed(" 10:00:00    10.00     100", 40),
                             boxed("", 40),
                             boxed("", 40),
                             "└" + repeat("─", 38) + "┘",
                         }));
  EXPECT_TRUE(styled_text_at(buf, 1, 0, " T&S ", kWhite.bold()));
  EXPECT_TRUE(styled_text_at(buf, 1, 1, " Time     Price     Size    Exch", kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 3, " 10:00:03    10.01     400", kRed));  // 10.005 < 10.01
  EXPECT_TRUE(styled_text_at(buf, 27, 3, "  ARCA", kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 4, " 10:00:02    10.01     300", kGreen));
  // Equal to the trade before it, so White; the oldest trade below is White because there is
  // nothing to compare it with.
  EXPECT_TRUE(styled_text_at(buf, 1, 5, " 10:00:01    10.00     200", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 1, 6, " 10:00:00    10.00     100", kWhite));
}

// Two border rows, the headings, the rule and one more row are taken off the height: 6 leaves one
// trade and 7 leaves two. Heights of 5 and below must give none, without the subtraction going
// negative. At 20 the three trades are the limit.
TEST(Tape, RowsFitTheHeightLessFive) {
  auto trades = tape({10.00, 10.20, 10.10});
  struct Case {
    std::uint16_t height;
    std::vector<std::string> rows;  // trade rows shown, trailing blanks removed
  } cases[] = {
      {4, {}},
      {5, {}},
      {6, {" 10:00:02    10.10     300"}},
      {7, {" 10:00:02    10.10     300", " 10:00:01    10.20     200  ARCA"}},
      {20,
       {" 10:00:02    10.10     300", " 10:00:01    10.20     200  ARCA",
        " 10:00:00    10.00     100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.height);
    Buffer buf(Rect{0, 0, 40, c.height});
    render_trades(buf, buf.area(), trades);
    auto lines = panel_lines(buf, buf.area());
    // Skips the headings and the rule; the minimum keeps the iterator in range if a very low panel
    // shows fewer than two lines.
    std::vector<std::string> rows(
        lines.begin() + std::min<long>(2, static_cast<long>(lines.size())), lines.end());
    EXPECT_EQ(rows, c.rows);
  }
  // The colour of the oldest row shown still compares with the trade before it.
  Buffer buf(Rect{0, 0, 40, 7});
  render_trades(buf, buf.area(), trades);
  // Height 7 shows the two newest trades. 10.20 is green because it is compared with 10.00, which
  // is in the buffer but not drawn.
  EXPECT_TRUE(styled_text_at(buf, 1, 4, " 10:00:01    10.20     200", kGreen));

  RingBuffer<TradeUpdate> empty(200);
  Buffer blank(Rect{0, 0, 40, 8});
  render_trades(blank, blank.area(), empty);
  EXPECT_EQ(panel_lines(blank, blank.area()),
            (std::vector<std::string>{" Time     Price     Size    Exch", " " + repeat("─", 33)}));
}

namespace {

// Prices go in unfiltered, infinities and values that are not numbers included, since the chart is
// expected to deal with them.
RingBuffer<double> history(std::initializer_list<double> prices) {
  RingBuffer<double> h(300);
  for (double p : prices) h.push_back(p);
  return h;
}

// Returns the dots of a cell as the offset from U+2800, or 0 for anything that is not a braille
// pattern. The left column from the top is 0x01, 0x02, 0x04 and 0x40; the right column is 0x08,
// 0x10, 0x20 and 0x80. A cell therefore holds two dot columns and four dot rows.
unsigned braille_bits(const Buffer& buf, int x, int y) {
  std::size_t pos = 0;
  char32_t c = term::next_code_point(buf.at(x, y).symbol(), pos);
  return c >= 0x2800 && c <= 0x28FF ? static_cast<unsigned>(c - 0x2800) : 0u;
}

}  // namespace

TEST(Chart, WaitsForTrades) {
  RingBuffer<double> empty(300);
  Buffer buf(Rect{0, 0, 30, 5});
  render_chart(buf, buf.area(), empty);
  EXPECT_TRUE(rows_equal(buf, 0,
                         {
                             "┌ Price " + repeat("─", 21) + "┐",
                             boxed(" Waiting for trades...", 30),
                             boxed("", 30),
                             boxed("", 30),
                             "└" + repeat("─", 28) + "┘",
                         }));
  EXPECT_TRUE(styled_text_at(buf, 1, 0, " Price ", kWhite.bold()));
  EXPECT_TRUE(styled_text_at(buf, 1, 1, " Waiting for trades...", kGray));
}

TEST(Chart, OnePriceSitsMidwayBetweenBoundsOfOneCentEachSide) {
  auto prices = history({10.0});
  Buffer buf(Rect{0, 0, 20, 12});  // plot: 12 columns × 10 rows = 24 × 40 dots
  render_chart(buf, buf.area(), prices);
  // With a single price both extremes are the same, so the top and bottom labels agree. The row
  // consists of the border, five columns of label, the axis at column 6 and the plot from column
  // 7.
  EXPECT_EQ(trimmed_row(buf, 1), "│10.00│            │");
  EXPECT_EQ(trimmed_row(buf, 10), "│10.00│            │");
  EXPECT_TRUE(styled_text_at(buf, 1, 1, "10.00", kGray));
  EXPECT_TRUE(styled_text_at(buf, 6, 5, "│", kGray));
  // Bounds 9.99 to 10.01: the point lies at dot row 19.5, truncated to 19 (cell row 4, last
  // dot row of the cell), on the first dot column.
  for (int y = 1; y <= 10; ++y) {
    SCOPED_TRACE(y);
    // Dot row 19 is 4 x 4 + 3, so it is the last dot row of cell row 4, which is buffer row 5
    // below the border. 0x40 is the lowest dot of the left column.
    EXPECT_EQ(braille_bits(buf, 7, y), y == 5 ? 0x40u : 0u);
  }
  EXPECT_TRUE(styled_text_at(buf, 7, 5, "⡀", kCyan));
}

TEST(Chart, BoundsHaveAFivePercentMarginAndLabelsTheExtremes) {
  auto prices = history({9.50, 10.50, 10.00, std::nan(""), 9.75});
  Buffer buf(Rect{0, 0, 20, 12});
  render_chart(buf, buf.area(), prices);
  // The labels name the extremes 10.50 and 9.50, not the wider bounds of 10.55 and 9.45 that the
  // line is scaled to.
  EXPECT_TRUE(styled_text_at(buf, 1, 1, "10.50", kGray));
  EXPECT_TRUE(styled_text_at(buf, 1, 10, "9.50", kGray));
  // Bounds 9.45 to 10.55 over 40 dot rows: 10.50 lands on dot row 1 and 9.50 on dot row 37,
  // so the top dot row and the last two stay empty.
  unsigned top = 0, bottom = 0;
  // The dots of the whole row are merged, since it matters which dot rows are used and not in
  // which column.
  for (int x = 7; x < 19; ++x) {
    top |= braille_bits(buf, x, 1);
    bottom |= braille_bits(buf, x, 10);
  }
  // A price lands on its distance from the upper bound over the range, times 39, truncated. For
  // 10.50 that is 0.05 / 1.10 x 39 = 1.77, so row 1; for 9.50 it is 37.2, so row 37. 0x09 covers
  // the first dot row of a cell and 0x12 the second.
  EXPECT_EQ(top & 0x09u, 0u);     // dot row 0
  EXPECT_NE(top & 0x12u, 0u);     // dot row 1
  EXPECT_NE(bottom & 0x12u, 0u);  // dot row 37
  // The bottom cell row holds dot rows 36 to 39, and 0xE4 covers its last two.
  EXPECT_EQ(bottom & 0xE4u, 0u);  // dot rows 38 and 39
  // x runs from 0 to 4 over 24 dot columns: the first price on column 0, the last on 23.
  EXPECT_NE(braille_bits(buf, 7, 10) & 0x47u, 0u);
  // 9.75 after a price that is not a number: a lone dot on dot row 28 (cell row 7, first dot
  // row), right dot column of the last cell.
  EXPECT_EQ(braille_bits(buf, 18, 8), 0x08u);
  // The cell to the left has no dots in this row: the line is broken at the missing value and not
  // drawn across it from 10.00.
  EXPECT_EQ(braille_bits(buf, 17, 8), 0u);
}

// With nothing finite there is no range to scale to, so the panel stays blank inside, without axis
// or labels and without the waiting text that an empty history gives.
TEST(Chart, WithoutAFinitePriceHasNoLabelsAndNoLine) {
  auto prices = history({std::nan(""), kInf, std::nan("")});
  Buffer buf(Rect{0, 0, 20, 6});
  render_chart(buf, buf.area(), prices);
  EXPECT_TRUE(shows_no_odd_number(buf));
  for (int y = 1; y < 5; ++y) EXPECT_EQ(trimmed_row(buf, y), "│                  │");
  // Infinite prices are skipped like those that are not numbers.
  prices = history({10.00, kInf, 10.50, -kInf});
  // The same buffer is used again, so it is cleared first; otherwise the check could read cells of
  // the first drawing.
  buf.reset();
  render_chart(buf, buf.area(), prices);
  EXPECT_TRUE(shows_no_odd_number(buf));
  EXPECT_TRUE(styled_text_at(buf, 1, 1, "10.50", kGray));
  // Six rows leave four inside the border, so the lower label is on row 4.
  EXPECT_TRUE(styled_text_at(buf, 1, 4, "10.00", kGray));
}

// 65 % of 200 columns is 130, so the book takes columns 0 to 129 and the right side starts at 130.
// Without the chart the tape has the full height of the right side.
TEST(MainScreen, SixtyFiveThirtyFiveWithTheChartOverTheTape) {
  RingBuffer<TradeUpdate> trades(200);
  auto prices = history({10.0, 10.1});
  MainScreen screen;
  screen.book.symbol = "MSFT";
  screen.book.connected = true;
  // The screen refers to the two buffers through pointers, so they have to live until the last
  // render.
  screen.trades = &trades;
  screen.prices = &prices;

  Buffer buf(Rect{0, 0, 200, 60});
  render_screen(buf, buf.area(), screen);
  EXPECT_EQ(buf.at(0, 0).symbol(), "┌");
  EXPECT_EQ(buf.at(129, 0).symbol(), "┐");
  EXPECT_EQ(buf.at(130, 0).symbol(), "┌");
  EXPECT_EQ(buf.at(199, 59).symbol(), "┘");
  // The text is cut where the two panels meet, which leaves just the tape's top border to compare:
  // 70 columns less two corners and the five of the title make 63 dashes.
  EXPECT_EQ(trimmed_row(buf, 0).substr(trimmed_row(buf, 0).find("┐┌")),
            "┐┌ T&S " + repeat("─", 63) + "┐");

  screen.chart_enabled = true;
  // An odd height shows which half gets the extra row: of 61 rows the chart takes 31, so the tape
  // starts at row 31.
  buf = Buffer(Rect{0, 0, 200, 61});
  render_screen(buf, buf.area(), screen);
  EXPECT_TRUE(styled_text_at(buf, 131, 0, " Price ", kWhite.bold()));
  EXPECT_EQ(buf.at(130, 30).symbol(), "└");  // upper half: rows 0 to 30 (61 / 2 rounded up)
  EXPECT_TRUE(styled_text_at(buf, 131, 31, " T&S ", kWhite.bold()));
  EXPECT_EQ(buf.at(130, 60).symbol(), "└");
}

TEST(Overlays, HelpBoxCentredAndCut) {
  Buffer buf(Rect{0, 0, 40, 20});
  // The background is filled with coloured characters so that cells the box leaves alone and cells
  // it clears can both be recognised.
  for (int y = 0; y < 20; ++y) buf.set_string(0, y, std::string(40, '#'), kRed, 40);
  render_help(buf, buf.area());
  // x = (40 − 36) / 2 = 2, y = (20 − 17) / 2 = 1.
  EXPECT_TRUE(rows_equal(buf, 0,
                         {
                             std::string(40, '#'),
                             "##┌ Keybindings " + repeat("─", 21) + "┐##",
                             "##" + boxed("", 36) + "##",
                             "##" + boxed("  /  s    Change symbol", 36) + "##",
                             "##" + boxed("  +  =    Increase depth", 36) + "##",
                             "##" + boxed("  -       Decrease depth", 36) + "##",
                             "##" + boxed("  l       Toggle LULD bands", 36) + "##",
                             "##" + boxed("  c       Toggle price chart", 36) + "##",
                             "##" + boxed("  o       Settings", 36) + "##",
                             "##" + boxed("  ?  h    This help", 36) + "##",
                             "##" + boxed("  q       Quit", 36) + "##",
                             "##" + boxed("", 36) + "##",
                             "##" + boxed("    Press any key to close", 36) + "##",
                             "##" + boxed("", 36) + "##",
                             "##" + boxed("", 36) + "##",
                             "##" + boxed("", 36) + "##",
                             "##" + boxed("", 36) + "##",
                             "##└" + repeat("─", 34) + "┘##",
                             std::string(40, '#'),
                         }));
  EXPECT_TRUE(styled_text_at(buf, 2, 1, "┌", term::fg(Color::Cyan)));
  EXPECT_TRUE(styled_text_at(buf, 3, 1, " Keybindings ", kCyan.bold()));
  EXPECT_TRUE(styled_text_at(buf, 3, 3, "  /  s", kCyan));
  EXPECT_TRUE(styled_text_at(buf, 9, 3, "    Change symbol", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 3, 12, "    Press any key to close", kGray));
  // Cleared cells inside the box lose the style of what was under them.
  EXPECT_TRUE(styled_text_at(buf, 30, 3, "    ", Style{}));

  // On a 30-column terminal the box starts at x = 0 and takes all 30 columns.
  Buffer narrow(Rect{0, 0, 30, 17});
  // The box is 36 columns wide by itself. At 30 it is narrowed and its entries are cut at the
  // border, while 17 rows are exactly its full height.
  render_help(narrow, narrow.area());
  EXPECT_TRUE(rows_equal(narrow, 0,
                         {"┌ Keybindings ───────────────┐", "│                            │",
                          "│  /  s    Change symbol     │", "│  +  =    Increase depth    │",
                          "│  -       Decrease depth    │", "│  l       Toggle LULD bands │",
                          "│  c       Toggle price chart│"}));
  EXPECT_EQ(narrow.row_text(16), "└" + repeat("─", 28) + "┘");
}

TEST(Overlays, SettingsMasksTheKeyAndMarksTheActiveField) {
  // The key has six characters but seven bytes, so the six stars below show that the mask counts
  // characters.
  Settings s{"gw.local", "4002", "sécret", Settings::kPort};
  Buffer buf(Rect{0, 0, 60, 13});
  render_settings(buf, buf.area(), s);
  // x = (60 − 52) / 2 = 4, y = (13 − 11) / 2 = 1.
  EXPECT_TRUE(
      rows_equal(buf, 1,
                 {
                     "    ┌ Settings " + repeat("─", 40) + "┐    ",
                     "    " + boxed("", 52) + "    ",
                     "    " + boxed("  IBKR Host  gw.local", 52) + "    ",
                     "    " + boxed("", 52) + "    ",
                     "    " + boxed("  IBKR Port  4002_", 52) + "    ",
                     "    " + boxed("", 52) + "    ",
                     "    " + boxed("  API Key    ******", 52) + "    ",
                     "    " + boxed("", 52) + "    ",
                     "    " + boxed("  Tab: next field   Enter: save   Esc: cancel", 52) + "    ",
                     "    " + boxed("", 52) + "    ",
                     "    └" + repeat("─", 50) + "┘    ",
                 }));
  EXPECT_TRUE(styled_text_at(buf, 4, 1, "┌", kYellow));
  EXPECT_TRUE(styled_text_at(buf, 5, 1, " Settings ", kYellow.bold()));
  EXPECT_TRUE(styled_text_at(buf, 5, 3, "  IBKR Host  ", kGray));
  EXPECT_TRUE(styled_text_at(buf, 18, 3, "gw.local", kWhite));
  // The active field is yellow and ends in an underscore as its cursor; the others are White
  // without one.
  EXPECT_TRUE(styled_text_at(buf, 18, 5, "4002_", kYellow));
  EXPECT_TRUE(styled_text_at(buf, 18, 7, "******", kWhite));
  EXPECT_TRUE(styled_text_at(buf, 5, 9, "  Tab: next field   Enter: save   Esc: cancel",
                             term::fg(Color::DarkGray)));

  s.field = Settings::kApiKey;
  s.api_key.clear();
  // Drawn over the previous dialog without clearing the buffer, so the box itself has to remove
  // the old cursor behind 4002 and the old stars. An empty active field shows the cursor alone.
  render_settings(buf, buf.area(), s);
  EXPECT_TRUE(styled_text_at(buf, 18, 5, "4002", kWhite));
  EXPECT_EQ(buf.at(22, 5).symbol(), " ");
  EXPECT_TRUE(styled_text_at(buf, 18, 7, "_", kYellow));
}

TEST(Overlays, SymbolPrompt) {
  Buffer buf(Rect{0, 0, 40, 6});
  // Goes through render_overlay, which picks the box from the mode. The box is 34 by 3, so on 40
  // by 6 it starts at column 3 and row 1.
  render_overlay(buf, buf.area(), Mode{SymbolInput{"AAP"}});
  EXPECT_TRUE(rows_equal(buf, 1,
                         {
                             "   ┌ Change Symbol ─────────────────┐   ",
                             "   │ Symbol: AAP_                   │   ",
                             "   └────────────────────────────────┘   ",
                         }));
  EXPECT_TRUE(styled_text_at(buf, 4, 1, " Change Symbol ", kYellow.bold()));
  EXPECT_TRUE(styled_text_at(buf, 4, 2, " Symbol: AAP_ ", kWhite));

  Buffer untouched(Rect{0, 0, 40, 6});
  // Normal has no overlay, so the text of the buffer has to match one that was never drawn on.
  render_overlay(untouched, untouched.area(), Mode{Normal{}});
  EXPECT_EQ(quillmere::testing::rows(untouched),
            quillmere::testing::rows(Buffer(Rect{0, 0, 40, 6})));
}

// Goes through 15 widths, 10 heights and 4 modes, 600 combinations, starting from a buffer without
// cells. Sizes of one or two leave no room inside a border, and the centred boxes are larger than
// the terminal throughout, so position and size calculations have to cope with negative
// differences.
TEST(SmallTerminals, EverySizeDrawsInsideTheBuffer) {
  std::vector<AggregatedLevel> bids = {level(10.00, 400, {{"B", 300}, {"A", 100}})};
  std::vector<AggregatedLevel> asks = {level(10.01, 50)};
  auto trades = tape({10.0, 10.1});
  auto prices = history({10.0, 10.1, 9.9});
  MainScreen screen;
  screen.book.symbol = "AAPL";
  screen.book.connected = true;
  screen.book.both_sides_empty = false;
  screen.book.bids = bids;
  screen.book.asks = asks;
  // Enabled without any bands, so the LULD line is part of the drawing too.
  screen.book.luld_enabled = true;
  screen.trades = &trades;
  screen.prices = &prices;
  screen.chart_enabled = true;
  const Mode modes[] = {Normal{}, Help{}, Settings{"h", "1", "k", 2}, SymbolInput{"X"}};
  for (std::uint16_t w = 0; w <= 14; ++w) {
    for (std::uint16_t h = 0; h <= 9; ++h) {
      for (const Mode& mode : modes) {
        Buffer buf(Rect{0, 0, w, h});
        render_screen(buf, buf.area(), screen);
        // The overlay comes after the screen because it is drawn on top of the panels.
        render_overlay(buf, buf.area(), mode);
      }
    }
  }
  // A box as large as the terminal fills it exactly.
  Buffer exact(Rect{0, 0, 34, 3});
  // The box needs 34 by 3, the same as the buffer, so it starts at 0 and nothing is cut; the text
  // is on the middle row.
  render_symbol_input(exact, exact.area(), "MSFT");
  EXPECT_EQ(exact.row_text(1), "│ Symbol: MSFT_                  │");
}
