// The ladder's reading aids as the frame draws them from a run's cells: the cursor and its
// sweep, grouping, the extra columns, and the screen coming back exactly when they go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/screen.hpp"
#include "support/tui_state.hpp"
#include "tui/frame.hpp"
#include "tui/keys.hpp"

using namespace quillmere;
using namespace quillmere::tui;
using term::Buffer;
using term::KeyCode;
using term::KeyEvent;
using term::Rect;

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::int64_t kNow = 2'000 * kSecond;

DepthUpdate row(DepthSide side, std::int32_t position, double price, std::int64_t size,
                std::string mm = "NSDQ") {
  return DepthUpdate{std::move(mm), price, size, position, side, DepthOperation::Insert};
}

struct LadderRun {
  TuiState state;
  FrameMemory memory;
  Buffer buf{Rect{0, 0, 160, 30}};

  LadderRun() {
    TuiState& s = state;
    s = quillmere::testing::tui_state("ABAT", 10, true);
    s.ladder = std::make_shared<Locked<LadderTally>>();
    s.max_depth = 50;
    // Bids 12.45 (two makers, 500), 12.44 (1,000), 12.40 (700); asks 12.47 (400),
    // 12.50 (250), 12.52 (100).
    for (const auto& u :
         {row(DepthSide::Bid, 0, 12.45, 300), row(DepthSide::Bid, 1, 12.45, 200, "ARCA"),
          row(DepthSide::Bid, 2, 12.44, 1000), row(DepthSide::Bid, 3, 12.40, 700),
          row(DepthSide::Ask, 0, 12.47, 400), row(DepthSide::Ask, 1, 12.50, 250),
          row(DepthSide::Ask, 2, 12.52, 100, "EDGX")}) {
      apply(u);
    }
  }

  void apply(DepthUpdate u) {
    const BookSide& side =
        u.side == DepthSide::Bid ? state.book->value.bids() : state.book->value.asks();
    const auto it = side.find(u.position);
    std::vector<FlowChange> changes;
    flow_changes(u, it == side.end() ? nullptr : &it->second, kNow, changes);
    for (const auto& c : changes) state.ladder->value.on_change(c);
    state.book->value.apply_update(std::move(u));
  }
  void trade(double price, std::int64_t size) {
    state.ladder->value.set_touch(state.book->value.best_bid(), state.book->value.best_ask());
    state.ladder->value.on_trade(TradeUpdate{"", "", price, size, kNow}, kNow);
  }

  // As the terminal loop does: the key, then a frame.
  void press(KeyEvent key) {
    Controls c;
    c.depth = state.depth->load();
    c.max_depth = state.max_depth;
    c.ladder = memory.ladder.controls;
    const KeyResult r = handle_key(Normal{}, key, c);
    state.depth->store(r.depth);
    memory.ladder.set(r.ladder);
    draw();
  }
  void press(char32_t c) { press(KeyEvent::character(c)); }

  std::vector<std::string> draw() {
    buf.reset();
    draw_frame(state, memory, Normal{}, buf, FrameViews{.wall_ns = kNow});
    return quillmere::testing::rows(buf);
  }
  // The row holding `text`, or -1.
  int row_with(std::string_view text) const {
    for (int y = 0; y < buf.area().height; ++y) {
      if (buf.row_text(y).find(text) != std::string::npos) return y;
    }
    return -1;
  }
  // Row `y` of the book panel inside its border, trailing blanks removed.
  std::string panel_text(int y) const {
    std::string text;
    for (int x = 1; x < kPanelWidth - 1; ++x) text += buf.at(x, y).symbol();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  // The blank line above the column headings, or the cursor line in its place.
  std::string cursor_line() const {
    const int headings = row_with("Size  Bar");
    return headings > 0 ? panel_text(headings - 1) : "(no headings)";
  }
  static constexpr int kPanelWidth = 104;  // 65 % of 160
};

}  // namespace

TEST(Ladder, EachAidGoneLeavesTheScreenAsBefore) {
  struct Case {
    const char* name;
    std::vector<KeyEvent> keys;
  };
  const KeyEvent down = KeyEvent::key(KeyCode::Down);
  const KeyEvent up = KeyEvent::key(KeyCode::Up);
  const KeyEvent esc = KeyEvent::key(KeyCode::Esc);
  auto ch = [](char32_t c) { return KeyEvent::character(c); };
  const Case cases[] = {
      {"cursor on a bid, then Esc", {down, down, esc}},
      {"cursor on an ask, then Esc", {up, ch('k'), esc}},
      {"grouping round every size",
       {ch('g'), ch('g'), ch('g'), ch('g'), ch('g'), ch('g'), ch('g')}},
      {"volume at price twice", {ch('v'), ch('v')}},
      {"pulling and stacking twice", {ch('p'), ch('p')}},
      {"all of them, then each off",
       {ch('v'), ch('p'), ch('g'), ch('j'), ch('v'), ch('p'), esc, ch('g'), ch('g'), ch('g'),
        ch('g'), ch('g'), ch('g')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderRun run;
    run.trade(12.45, 300);
    const auto before = run.draw();
    const std::vector<term::Cell> cells(run.buf.cells().begin(), run.buf.cells().end());
    bool changed = false;
    for (const auto& key : c.keys) {
      run.press(key);
      changed |= quillmere::testing::rows(run.buf) != before;
    }
    EXPECT_TRUE(changed);
    EXPECT_EQ(quillmere::testing::rows(run.buf), before);
    EXPECT_TRUE(std::equal(cells.begin(), cells.end(), run.buf.cells().begin()))
        << "the text is back but a style is not";
  }
}

TEST(Ladder, CursorLineSumsFromTheTouchToTheCursor) {
  struct Case {
    const char* name;
    std::u32string keys;  // j down, k up
    std::string line;
    std::string cursor_row;  // a text on the highlighted row
  };
  const Case cases[] = {
      {"best bid", U"j", " Bid 12.45 | 1 level | cum 500 | avg 12.4500 | $6,225.00", "12.45"},
      {"two bids", U"jj", " Bid 12.44 | 2 levels | cum 1,500 | avg 12.4433 | $18,665.00", "12.44"},
      {"past the deepest bid stays on it", U"jjjjj",
       " Bid 12.40 | 3 levels | cum 2,200 | avg 12.4295 | $27,345.00", "12.40"},
      {"best ask", U"k", " Ask 12.47 | 1 level | cum 400 | avg 12.4700 | $4,988.00", "12.47"},
      {"two asks", U"kk", " Ask 12.50 | 2 levels | cum 650 | avg 12.4815 | $8,113.00", "12.50"},
      {"back down toward the touch", U"kkj",
       " Ask 12.47 | 1 level | cum 400 | avg 12.4700 | $4,988.00", "12.47"},
      {"down through the touch", U"kj", " Bid 12.45 | 1 level | cum 500 | avg 12.4500 | $6,225.00",
       "12.45"},
      // Grouped by two cents: asks 12.48 (12.47) and 12.50; bids 12.44 (12.45, 12.44), 12.40.
      {"grouped asks", U"gkk", " Ask 12.50 | 2 levels | cum 650 | avg 12.4815 | $8,113.00",
       "12.50"},
      {"grouped bids", U"gj", " Bid 12.44 | 1 level | cum 1,500 | avg 12.4433 | $18,665.00",
       "12.44"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LadderRun run;
    for (char32_t k : c.keys) run.press(k);
    EXPECT_EQ(run.cursor_line(), c.line);
    // One half row is reversed: the cursor's side of its level's row, and all of that half.
    const bool on_bid = c.line.starts_with(" Bid");
    const int y = run.row_with(on_bid ? c.cursor_row + " │ " : " │ " + c.cursor_row);
    ASSERT_GT(y, 0);
    int separator = 0;
    while (separator < LadderRun::kPanelWidth && run.buf.at(separator + 1, y).symbol() != "│")
      ++separator;
    ++separator;
    for (int r = 0; r < run.buf.area().height; ++r) {
      for (int x = 0; x < run.buf.area().width; ++x) {
        const bool reversed = (run.buf.at(x, r).style().modifiers & term::modifier::kReversed) != 0;
        const bool in_half = r == y && (on_bid ? x > 0 && x < separator - 1
                                               : x > separator + 1 && x < separator + 30);
        ASSERT_EQ(reversed, in_half) << "row " << r << " column " << x;
      }
    }
  }
}

TEST(Ladder, CursorFollowsItsPriceAndFallsBackTowardTheTouch) {
  LadderRun run;
  run.press(U'j');
  run.press(U'j');
  ASSERT_EQ(run.cursor_line(), " Bid 12.44 | 2 levels | cum 1,500 | avg 12.4433 | $18,665.00");
  // A better bid arrives: the cursor stays on 12.44, now the third level.
  run.apply(row(DepthSide::Bid, 4, 12.46, 100));
  run.draw();
  EXPECT_EQ(run.cursor_line(), " Bid 12.44 | 3 levels | cum 1,600 | avg 12.4444 | $19,911.00");
  // 12.44 goes: the cursor moves to the nearest level toward the touch, 12.45.
  run.apply(row(DepthSide::Bid, 2, 12.44, 0));
  run.draw();
  EXPECT_EQ(run.cursor_line(), " Bid 12.45 | 2 levels | cum 600 | avg 12.4517 | $7,471.00");
  // Deeper from there is 12.40.
  run.press(U'j');
  EXPECT_EQ(run.cursor_line(), " Bid 12.40 | 3 levels | cum 1,300 | avg 12.4238 | $16,151.00");
  // With the whole side gone the cursor shows nothing; it comes back on the new touch.
  for (std::int32_t p : {0, 1, 3, 4}) run.apply(row(DepthSide::Bid, p, 12.0, 0));
  run.draw();
  EXPECT_EQ(run.cursor_line(), "");
  run.apply(row(DepthSide::Bid, 0, 12.30, 50));
  run.draw();
  EXPECT_EQ(run.cursor_line(), " Bid 12.30 | 1 level | cum 50 | avg 12.3000 | $615.00");
}

TEST(Ladder, GroupedLevelsAndTheirHeader) {
  LadderRun run;
  run.state.depth->store(2);
  for (int i = 0; i < 2; ++i) run.press(U'g');  // five cents
  EXPECT_NE(run.buf.row_text(1).find(" ABAT L2 | Depth: 2 | Spread: $0.0200 | Updates: 7 | "
                                     "Group: $0.05"),
            std::string::npos)
      << run.buf.row_text(1);
  // Bids 12.45 (500) and 12.40 (12.44 and 12.40: 1,700); asks 12.50 (12.47 and 12.50: 650) and
  // 12.55 (100). Two grouped levels a side: the depth counts groups.
  const int first = run.row_with("12.45 │ 12.50");
  ASSERT_GT(first, 0) << "no first grouped row";
  EXPECT_NE(run.buf.row_text(first).find("      500 "), std::string::npos);
  EXPECT_NE(run.buf.row_text(first).find(" 650"), std::string::npos);
  // Market makers merged: the 12.40 group holds one NSDQ line of 1,700, so no breakdown lines.
  const int second = run.row_with("12.40 │ 12.55");
  ASSERT_GT(second, first);
  EXPECT_NE(run.buf.row_text(second).find("     1700 "), std::string::npos);
  EXPECT_NE(run.buf.row_text(second).find(" 100"), std::string::npos);
  EXPECT_EQ(run.row_with("[EDGX]"), -1);
  // The 12.45 group has two makers, so its breakdown shows both.
  EXPECT_GT(run.row_with("300 [NSDQ]"), first);
  EXPECT_GT(run.row_with("200 [ARCA]"), first);
}

TEST(Ladder, VolumeAtPriceAndFlowColumns) {
  LadderRun run;
  run.trade(12.45, 300);
  run.trade(12.44, 100);
  run.trade(12.47, 120);
  run.trade(12.49, 80);
  // 12.44 is added to (and the traded 100 does not count as pulled); 12.50 pulled by 150.
  run.apply(row(DepthSide::Bid, 2, 12.44, 1100));
  run.apply(row(DepthSide::Ask, 1, 12.50, 100));
  run.press(U'v');
  run.press(U'p');
  const int headings = run.row_with("Size  Bar");
  ASSERT_GT(headings, 0);
  EXPECT_EQ(run.panel_text(headings),
            "  Net10s  Traded      Size  Bar          Price │ Price          Bar  Size      "
            "Traded  Net10s");
  const int best = run.row_with("12.45 │ 12.47");
  ASSERT_GT(best, 0);
  // The busiest price carries the mark; flow is the net added since the run began here.
  EXPECT_TRUE(run.buf.row_text(best).starts_with("│    +800     300*      500 "))
      << run.buf.row_text(best);
  EXPECT_NE(run.buf.row_text(best).find("400       120     +520"), std::string::npos)
      << run.buf.row_text(best);
  const int second = run.row_with("12.44 │ 12.50");
  EXPECT_TRUE(run.buf.row_text(second).starts_with("│   +1200     100      1100 "))
      << run.buf.row_text(second);
  EXPECT_NE(run.buf.row_text(second).find("100               +100"), std::string::npos)
      << run.buf.row_text(second);
  EXPECT_TRUE(quillmere::testing::styled_text_at(run.buf, 1, second, "   +1200",
                                                 term::fg(term::Color::Green)));

  // Grouped by five cents the ask group 12.50 holds 12.47, 12.49 and 12.50.
  run.press(U'g');
  run.press(U'g');
  const int grouped = run.row_with("12.45 │ 12.50");
  ASSERT_GT(grouped, 0);
  EXPECT_NE(run.buf.row_text(grouped).find("500       200 "), std::string::npos)
      << run.buf.row_text(grouped);
}
