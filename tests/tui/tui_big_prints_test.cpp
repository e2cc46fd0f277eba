// Big prints in the tape (bold, or the only ones shown under a title naming the size), the key
// that switches the tape, and the alerts in the book panel, drawn into cell buffers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/screen.hpp"
#include "support/tui_state.hpp"
#include "tui/alerts_view.hpp"
#include "tui/frame.hpp"
#include "tui/keys.hpp"
#include "tui/tape_view.hpp"

using namespace quillmere;
using namespace quillmere::tui;
using quillmere::testing::styled_text_at;
using quillmere::testing::trimmed_row;
using term::Buffer;
using term::Color;
using term::Rect;
using term::Style;

namespace {

// Expected price colours: green for a print above the one before it, red for one below, white for
// the first print, which has nothing to compare with.
constexpr Style kWhite = term::fg(Color::White);
constexpr Style kGreen = term::fg(Color::Green);
constexpr Style kRed = term::fg(Color::Red);

// Prints are listed oldest first, and each one's position becomes the last digit of its time. With
// more than ten the seconds would run to three digits and the columns would shift.
RingBuffer<TradeUpdate> tape(std::initializer_list<std::pair<double, std::int64_t>> prints) {
  RingBuffer<TradeUpdate> t(200);
  int i = 0;
  for (auto [price, size] : prints) {
    t.push_back(TradeUpdate{fmt::format("10:00:0{}", i++), "X", price, size});
  }
  return t;
}

// Rows 1.. of the tape inside its border: the header, the rule, then the trades.
std::vector<std::string> trade_rows(const Buffer& buf) {
  std::vector<std::string> out;
  for (int y = 3; y < buf.area().height - 1; ++y) {
    // Offsets here are bytes, not columns: the border character takes three bytes in UTF-8 and the
    // space after it one, hence the 4. The same 4 is taken off the right border's position to turn
    // it into a length.
    std::string row = trimmed_row(buf, y);
    // Past the border and the row's leading space, up to the right border.
    if (row.size() > 4) out.push_back(row.substr(4, row.rfind("│") - 4));
  }
  while (!out.empty() && out.back().find_first_not_of(' ') == std::string::npos) out.pop_back();
  // A blank row between trades ends up as an empty string, since npos + 1 wraps to 0. It stays in
  // the result, so a gap in the tape fails the comparison; only blank rows at the end were
  // dropped.
  for (auto& r : out) r.erase(r.find_last_not_of(' ') + 1);
  return out;
}

TEST(BigPrints, BoldInTheTapeOrTheOnlyOnesShown) {
  // 5000 and 4999 sit on either side of the threshold used below, so a print exactly at the
  // threshold counts as big. The price order matters too: 10.03 follows 10.02 in the full tape but
  // 10.05 once the small prints are gone.
  const auto trades =
      tape({{10.00, 100}, {10.05, 5000}, {10.01, 200}, {10.02, 4999}, {10.03, 6000}});
  const struct {
    const char* name;
    BigPrints big;
    std::string title;
    std::vector<std::string> rows;
  } cases[] = {
      {"no size given",
       {},
       "┌ T&S ─",
       {"10:00:04    10.03    6000  X", "10:00:03    10.02    4999  X",
        "10:00:02    10.01     200  X", "10:00:01    10.05    5000  X",
        "10:00:00    10.00     100  X"}},
      {"bold",
       {.threshold = 5000, .bold = true},
       "┌ T&S ─",
       {"10:00:04    10.03    6000  X", "10:00:03    10.02    4999  X",
        "10:00:02    10.01     200  X", "10:00:01    10.05    5000  X",
        "10:00:00    10.00     100  X"}},
      {"only",
       {.threshold = 5000, .bold = false, .only = true},
       "┌ T&S ≥ 5,000 ─",
       {"10:00:04    10.03    6000  X", "10:00:01    10.05    5000  X"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer buf(Rect{0, 0, 40, 12});
    render_trades(buf, buf.area(), trades, {}, 0, c.big);
    // Searching backwards from position 0 makes this a prefix test. The closing "─" in each title
    // matters: without it the plain title would also match one that goes on to name a size.
    EXPECT_EQ(trimmed_row(buf, 0).rfind(c.title, 0), 0u) << trimmed_row(buf, 0);
    EXPECT_EQ(trade_rows(buf), c.rows);
  }

  // Styles: the colour still compares with the trade before it (in the tape shown), and only
  // the big ones are bold.
  Buffer plain(Rect{0, 0, 40, 12});
  // A threshold with neither flag set must change nothing: the 6000 print stays plain green.
  render_trades(plain, plain.area(), trades, {}, 0, {.threshold = 5000});
  EXPECT_TRUE(styled_text_at(plain, 1, 3, " 10:00:04    10.03    6000", kGreen));
  Buffer bold(Rect{0, 0, 40, 12});
  render_trades(bold, bold.area(), trades, {}, 0, {.threshold = 5000, .bold = true});
  EXPECT_TRUE(styled_text_at(bold, 1, 3, " 10:00:04    10.03    6000", kGreen.bold()));
  EXPECT_TRUE(styled_text_at(bold, 1, 4, " 10:00:03    10.02    4999", kGreen));
  EXPECT_TRUE(styled_text_at(bold, 1, 6, " 10:00:01    10.05    5000", kGreen.bold()));
  Buffer only(Rect{0, 0, 40, 12});
  render_trades(only, only.area(), trades, {}, 0, {.threshold = 5000, .only = true});
  // Red here, green above: with the small prints filtered out, 10.03 is compared with 10.05
  // instead of 10.02. Big prints are expected in bold here although .bold is not set.
  EXPECT_TRUE(styled_text_at(only, 1, 3, " 10:00:04    10.03    6000", kRed.bold()));
  // 10.05 is now the oldest print shown, so it is white, while in the full tape it was green
  // against 10.00.
  EXPECT_TRUE(styled_text_at(only, 1, 4, " 10:00:01    10.05    5000", kWhite.bold()));
}

TEST(BigPrints, SizesInTheTitleAreGroupedByThousands) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {5000, "5,000"}, {1234567, "1,234,567"}};
  for (auto [n, text] : cases) EXPECT_EQ(thousands(n), text);
}

TEST(BigPrints, KeyBSwitchesTheTapeAndNothingElse) {
  Controls controls;
  controls.depth = 5;
  controls.max_depth = 10;
  const auto on = handle_key(Normal{}, term::KeyEvent{term::KeyCode::Char, U'b'}, controls);
  EXPECT_TRUE(on.big_trades_only);
  EXPECT_FALSE(on.outcome);
  EXPECT_TRUE(std::holds_alternative<Normal>(on.mode));
  EXPECT_EQ(on.depth, 5u);
  // Starting with the switch on shows that the key toggles rather than only turning it on.
  Controls again = controls;
  again.big_trades_only = true;
  EXPECT_FALSE(
      handle_key(Normal{}, term::KeyEvent{term::KeyCode::Char, U'b'}, again).big_trades_only);
  // Typed into the symbol prompt it is a letter, not the switch.
  const auto typed = handle_key(SymbolInput{}, term::KeyEvent{term::KeyCode::Char, U'b'}, controls);
  EXPECT_FALSE(typed.big_trades_only);
  // The prompt turns the lower-case key into a capital.
  EXPECT_EQ(std::get<SymbolInput>(typed.mode).text, "B");
}

// The two tapes differ on purpose: 9.99 is only in the big one and 199 only in the full one, so
// the text of a frame tells which of them was drawn.
TuiState state_with_big_prints() {
  TuiState s = quillmere::testing::tui_state("ABAT", 10, true);
  s.big_trade_threshold = std::make_shared<std::atomic<std::int64_t>>(200);
  s.big_trades = std::make_shared<Locked<RingBuffer<TradeUpdate>>>(200);
  s.alerts = std::make_shared<Locked<AlertBoard>>();
  s.trades->value = tape({{10.00, 100}, {10.01, 200}, {10.02, 199}});
  s.big_trades->value = tape({{9.99, 900}, {10.01, 200}});
  return s;
}

// Each call starts with a fresh FrameMemory, so nothing carries over from one frame to the next.
std::vector<std::string> frame_rows(TuiState& state, const FrameViews& views) {
  Buffer buf(Rect{0, 0, 140, 30});
  FrameMemory memory;
  draw_frame(state, memory, Normal{}, buf, views);
  return quillmere::testing::rows(buf);
}

// Looks within one row at a time; text split over two rows is not found.
bool shows(const std::vector<std::string>& rows, std::string_view text) {
  for (const auto& r : rows) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BigPrints, TheFrameShowsTheTapeOfBigPrintsWhileSwitchedOn) {
  TuiState state = state_with_big_prints();
  const auto all = frame_rows(state, {});
  EXPECT_TRUE(shows(all, "┌ T&S ─"));
  EXPECT_TRUE(shows(all, "10.02     199"));
  EXPECT_FALSE(shows(all, "9.99"));

  const auto big = frame_rows(state, {.big_trades_only = true});
  // The 200 in the title comes from the shared threshold in the state, as the views passed in
  // carry only the switch.
  EXPECT_TRUE(shows(big, "┌ T&S ≥ 200 ─"));
  EXPECT_TRUE(shows(big, "10:00:00     9.99     900"));
  EXPECT_TRUE(shows(big, "10:00:01    10.01     200"));
  EXPECT_FALSE(shows(big, "199"));
}

TEST(Alerts, ShownInTheBookPanelInReverseVideoForTenSeconds) {
  TuiState state = state_with_big_prints();
  // Two clocks are in play: fired_at is on the same clock as now_ns and decides how long the alert
  // stays, while the feed's time is only printed.
  const std::int64_t fired_at = 1'000 * kAlertShownNs;
  // The feed's time, shown in local time like the tape's breaks.
  const std::int64_t feed_ns = 1'700'000'000LL * 1'000'000'000;
  state.alerts->value.add({"last 12.48 >= 12.48", feed_ns}, fired_at);
  const std::time_t t = 1'700'000'000;
  std::tm local{};
  // The expected text goes through the machine's own time zone, so the test holds wherever it
  // runs.
  localtime_r(&t, &local);
  const std::string line = fmt::format(" {:02}:{:02}:{:02} Alert: last 12.48 >= 12.48 ",
                                       local.tm_hour, local.tm_min, local.tm_sec);

  // The last nanosecond before the limit still shows the alert; an age equal to the limit does
  // not.
  const std::pair<std::int64_t, bool> ages[] = {
      {0, true}, {kAlertShownNs - 1, true}, {kAlertShownNs, false}};
  for (const auto& [age, shown] : ages) {
    SCOPED_TRACE(age);
    Buffer buf(Rect{0, 0, 140, 30});
    FrameMemory memory;
    draw_frame(state, memory, Normal{}, buf, FrameViews{.now_ns = fired_at + age});
    // Under the header line, before the ladder.
    EXPECT_EQ(buf.row_text(2).find(line) != std::string::npos, shown) << buf.row_text(2);
    if (shown) {
      // The spaces at both ends of the line belong to the alert and must be reversed too.
      EXPECT_TRUE(styled_text_at(buf, 1, 2, line, Style{.modifiers = term::modifier::kReversed}));
    }
  }
}

}  // namespace
