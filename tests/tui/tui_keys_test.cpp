/*
 * Feeds single key events to handle_key and compares the KeyResult it returns with the state
 * expected after the key. Most tests are tables: a row gives the mode, the key and the Controls
 * before it, and a loop runs the rows so that a failure is reported under the row's name. The
 * check helper covers mode, depth, the chart and luld flags and the outcome, so the tests for
 * health, heatmap, contrast and ladder compare those fields themselves. A chain of keys works by
 * passing the mode of one result into the next call. The last conversion, from port text to
 * number, is also tested directly through parse_port.
 */
#include <gtest/gtest.h>

#include <string>

#include "tui/keys.hpp"

using namespace quillmere;
using namespace quillmere::tui;
using term::KeyCode;
using term::KeyEvent;
namespace mods = term::key_modifier;

namespace {

// m is a bit set, so a row can combine modifiers, as in mods::kControl | mods::kAlt; 0 means a
// bare key.
KeyEvent ch(char32_t c, std::uint8_t m = 0) {
  return KeyEvent::character(c, m);
}
KeyEvent key(KeyCode code, std::uint8_t m = 0) {
  return KeyEvent::key(code, m);
}

// The default depth of 15 lies above the default bound of 10 on purpose for the tables: a key that
// does not change the depth has to hand back 15, so clamping it to the bound on the way through
// would fail many rows at once. Both flags start off, and the host, port and key are the values
// the settings dialog is expected to open with.
Controls controls(std::size_t depth = 15, std::size_t max_depth = 10) {
  return Controls{depth, max_depth, false, false, "127.0.0.1", 7497, "k3y"};
}

// What a key is expected to leave behind; an outcome is named by its kind and payload.
struct Expected {
  Mode mode;
  // The defaults below match controls(), so a row that leaves them out still asserts that the key
  // left depth and flags alone and produced no outcome.
  std::size_t depth = 15;
  bool chart = false;
  bool luld = false;
  std::string outcome = "none";  // "none", "quit", "switch:<symbol>" or "save"
};

// Flattens the outcome to a string so that a table row can state it as a literal. Whatever is
// neither Quit nor SwitchSymbol reads as "save", so an alternative added to the variant needs its
// own branch here. The saved values are not part of the text; the Enter test of the settings
// dialog compares them.
std::string describe(const std::optional<KeyOutcome>& o) {
  if (!o) return "none";
  if (std::holds_alternative<Quit>(*o)) return "quit";
  if (auto* s = std::get_if<SwitchSymbol>(&*o)) return "switch:" + s->symbol;
  return "save";
}

// One row of the mode tables. Some tests declare a local struct of the same name, which hides this
// one inside them.
struct Case {
  const char* name;
  Mode mode;
  KeyEvent key;
  Controls controls;
  Expected want;
};

// Modes are compared with == inside EXPECT_TRUE, which prints just "false" on failure, so the
// variant index is added to tell which kind of mode came back. The health, heatmap and ladder
// fields are not compared here.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  KeyResult r = handle_key(c.mode, c.key, c.controls);
  EXPECT_TRUE(r.mode == c.want.mode) << "mode index " << r.mode.index();
  EXPECT_EQ(r.depth, c.want.depth);
  EXPECT_EQ(r.chart_enabled, c.want.chart);
  EXPECT_EQ(r.luld_enabled, c.want.luld);
  EXPECT_EQ(describe(r.outcome), c.want.outcome);
}

// Feeds keys one after another from `mode`, as the loop does, and returns the last result.
KeyResult type(Mode mode, std::u32string_view chars, Controls c = controls()) {
  // This starting value is what an empty `chars` returns: the given mode with the other members as
  // KeyResult initialises them.
  KeyResult r{std::move(mode)};
  for (char32_t x : chars) {
    // Just the mode is carried forward; every key sees the same Controls. Typing "++" from depth 3
    // would therefore return 4 and not 5, so use this helper for text and not for counting steps.
    r = handle_key(std::move(r.mode), ch(x), c);
  }
  return r;
}

}  // namespace

TEST(NormalKeys, Table) {
  // The dialog that "o" opens: the numeric port 7497 has become editable text and the host field
  // is active.
  const Settings opened{"127.0.0.1", "7497", "k3y", Settings::kHost};
  // The rows fix three rules. "+" adds one while the depth is below the bound and otherwise leaves
  // it, so 9 becomes 10 but 15 over a bound of 10 stays 15; "-" stops at 1 and does not raise a 0.
  // Letters are case-sensitive. Modifiers are judged per key: Ctrl+C quits with Control alone,
  // Ctrl with Alt or Shift on c does nothing, Alt+c still flips the chart, and Ctrl+L flips the
  // bands while Ctrl+Q is ignored.
  const Case cases[] = {
      {"+ at the default depth above ibkr_rows",
       Normal{},
       ch('+'),
       controls(15, 10),
       {Normal{}, 15}},
      {"+ below the bound", Normal{}, ch('+'), controls(9, 10), {Normal{}, 10}},
      {"= below the bound", Normal{}, ch('='), controls(9, 10), {Normal{}, 10}},
      {"+ at the bound", Normal{}, ch('+'), controls(10, 10), {Normal{}, 10}},
      {"+ from zero", Normal{}, ch('+'), controls(0, 10), {Normal{}, 1}},
      {"- from two", Normal{}, ch('-'), controls(2, 10), {Normal{}, 1}},
      {"- stops at one", Normal{}, ch('-'), controls(1, 10), {Normal{}, 1}},
      {"- leaves zero alone", Normal{}, ch('-'), controls(0, 10), {Normal{}, 0}},
      {"+ with Alt still counts", Normal{}, ch('+', mods::kAlt), controls(3, 10), {Normal{}, 4}},
      {"/ opens the prompt", Normal{}, ch('/'), controls(), {SymbolInput{}}},
      {"s opens the prompt", Normal{}, ch('s'), controls(), {SymbolInput{}}},
      {"S is another character", Normal{}, ch('S'), controls(), {Normal{}}},
      {"? opens help", Normal{}, ch('?'), controls(), {Help{}}},
      {"h opens help", Normal{}, ch('h'), controls(), {Help{}}},
      {"Ctrl+C quits",
       Normal{},
       ch('c', mods::kControl),
       controls(),
       {Normal{}, 15, false, false, "quit"}},
      {"Ctrl+Alt+C does nothing",
       Normal{},
       ch('c', mods::kControl | mods::kAlt),
       controls(),
       {Normal{}}},
      {"Ctrl+Shift+C does nothing",
       Normal{},
       ch('c', mods::kControl | mods::kShift),
       controls(),
       {Normal{}}},
      {"c flips the chart", Normal{}, ch('c'), controls(), {Normal{}, 15, true}},
      {"Alt+c flips the chart", Normal{}, ch('c', mods::kAlt), controls(), {Normal{}, 15, true}},
      {"l flips the bands", Normal{}, ch('l'), controls(), {Normal{}, 15, false, true}},
      {"Ctrl+L flips the bands",
       Normal{},
       ch('l', mods::kControl),
       controls(),
       {Normal{}, 15, false, true}},
      {"o opens the settings", Normal{}, ch('o'), controls(), {opened}},
      {"q quits", Normal{}, ch('q'), controls(), {Normal{}, 15, false, false, "quit"}},
      {"Alt+q quits",
       Normal{},
       ch('q', mods::kAlt),
       controls(),
       {Normal{}, 15, false, false, "quit"}},
      {"Ctrl+Q does nothing", Normal{}, ch('q', mods::kControl), controls(), {Normal{}}},
      {"Q does nothing", Normal{}, ch('Q'), controls(), {Normal{}}},
      {"Enter does nothing", Normal{}, key(KeyCode::Enter), controls(), {Normal{}}},
      {"Esc does nothing", Normal{}, key(KeyCode::Esc), controls(), {Normal{}}},
  };
  for (const auto& c : cases) check(c);

  // Flags flip from whatever they are.
  Controls on = controls();
  // The table starts both flags at false, where switching on and flipping look the same; starting
  // from true tells them apart.
  on.chart_enabled = on.luld_enabled = true;
  EXPECT_FALSE(handle_key(Normal{}, ch('c'), on).chart_enabled);
  EXPECT_FALSE(handle_key(Normal{}, ch('l'), on).luld_enabled);
}

// The keys include ones that quit, flip a flag or change the depth in Normal mode. Here they are
// consumed by closing the box: "+" at depth 3 under a bound of 10 returns 3, and neither q nor
// Ctrl+C gives an outcome.
TEST(HelpKeys, EveryKeyClosesWithoutOtherEffects) {
  const Case cases[] = {
      {"q", Help{}, ch('q'), controls(), {Normal{}}},
      {"Ctrl+C", Help{}, ch('c', mods::kControl), controls(), {Normal{}}},
      {"c", Help{}, ch('c'), controls(), {Normal{}}},
      {"+", Help{}, ch('+'), controls(3, 10), {Normal{}, 3}},
      {"Esc", Help{}, key(KeyCode::Esc), controls(), {Normal{}}},
      {"an arrow", Help{}, key(KeyCode::Up), controls(), {Normal{}}},
  };
  for (const auto& c : cases) check(c);
}

// The limit is checked in bytes before the character is added: nine bytes accept the three-byte €
// and end at twelve, while ten bytes refuse even one more. Typing upper-cases ASCII letters and
// leaves é as it is; the full mapping, where ß becomes SS, happens on Enter and affects the
// outcome, not the text in the prompt. Enter on blanks closes without an outcome, whereas Enter on
// a symbol keeps the prompt as the returned mode.
TEST(SymbolInputKeys, Table) {
  const Case cases[] = {
      {"q is typed", SymbolInput{}, ch('q'), controls(), {SymbolInput{"Q"}}},
      {"Ctrl+C is typed too",
       SymbolInput{"A"},
       ch('c', mods::kControl),
       controls(),
       {SymbolInput{"AC"}}},
      {"digits and punctuation unchanged",
       SymbolInput{"BRK"},
       ch('.'),
       controls(),
       {SymbolInput{"BRK."}}},
      {"non-ASCII letters unchanged", SymbolInput{"A"}, ch(U'é'), controls(), {SymbolInput{"Aé"}}},
      {"tenth byte taken",
       SymbolInput{"ABCDEFGHI"},
       ch('j'),
       controls(),
       {SymbolInput{"ABCDEFGHIJ"}}},
      {"eleventh refused",
       SymbolInput{"ABCDEFGHIJ"},
       ch('k'),
       controls(),
       {SymbolInput{"ABCDEFGHIJ"}}},
      {"a long character after nine bytes",
       SymbolInput{"ABCDEFGHI"},
       ch(U'€'),
       controls(),
       {SymbolInput{"ABCDEFGHI€"}}},
      {"Backspace removes a whole character",
       SymbolInput{"AÉ"},
       key(KeyCode::Backspace),
       controls(),
       {SymbolInput{"A"}}},
      {"Backspace on nothing", SymbolInput{}, key(KeyCode::Backspace), controls(), {SymbolInput{}}},
      {"Enter trims and upper-cases",
       SymbolInput{" \taapl  "},
       key(KeyCode::Enter),
       controls(),
       {SymbolInput{" \taapl  "}, 15, false, false, "switch:AAPL"}},
      {"full case mapping",
       SymbolInput{"STRAßE"},
       key(KeyCode::Enter),
       controls(),
       {SymbolInput{"STRAßE"}, 15, false, false, "switch:STRASSE"}},
      {"Enter on blanks closes", SymbolInput{"   "}, key(KeyCode::Enter), controls(), {Normal{}}},
      {"Enter on nothing closes", SymbolInput{}, key(KeyCode::Enter), controls(), {Normal{}}},
      {"Esc drops the text", SymbolInput{"MSFT"}, key(KeyCode::Esc), controls(), {Normal{}}},
      {"Tab does nothing",
       SymbolInput{"MSFT"},
       key(KeyCode::Tab),
       controls(),
       {SymbolInput{"MSFT"}}},
  };
  for (const auto& c : cases) check(c);

  // The first s opens the prompt from Normal and is not part of the text; the four keys after it
  // are typed into the mode that the first one returned.
  KeyResult r = type(Normal{}, U"saapl");
  EXPECT_TRUE(r.mode == Mode{SymbolInput{"AAPL"}});
  r = handle_key(std::move(r.mode), key(KeyCode::Enter), controls());
  EXPECT_EQ(describe(r.outcome), "switch:AAPL");
}

// Fields are numbered 0 host, 1 port and 2 key, and Tab and BackTab wrap at the ends: 2 goes to 0
// and 0 goes to 2. Typed text keeps its case, and the port field takes a letter too, since the
// port is checked on Enter and not while typing.
TEST(SettingsKeys, EditingAndFields) {
  // One byte short of the limit, so that adding a single character reaches 64 and the next one is
  // refused.
  const std::string s63(63, 'h');
  const Case cases[] = {
      {"types into the active field",
       Settings{"h", "1", "k", Settings::kPort},
       ch('x'),
       controls(),
       {Settings{"h", "1x", "k", Settings::kPort}}},
      {"q is typed, not quit",
       Settings{"h", "1", "k", Settings::kHost},
       ch('q'),
       controls(),
       {Settings{"hq", "1", "k", Settings::kHost}}},
      {"64th byte taken",
       Settings{s63, "", "", Settings::kHost},
       ch('x'),
       controls(),
       {Settings{s63 + "x", "", "", Settings::kHost}}},
      {"65th byte refused",
       Settings{s63 + "x", "", "", Settings::kHost},
       ch('y'),
       controls(),
       {Settings{s63 + "x", "", "", Settings::kHost}}},
      {"Backspace on the key field",
       Settings{"h", "1", "kë", Settings::kApiKey},
       key(KeyCode::Backspace),
       controls(),
       {Settings{"h", "1", "k", Settings::kApiKey}}},
      {"Tab host to port",
       Settings{"", "", "", 0},
       key(KeyCode::Tab),
       controls(),
       {Settings{"", "", "", 1}}},
      {"Tab key to host",
       Settings{"", "", "", 2},
       key(KeyCode::Tab),
       controls(),
       {Settings{"", "", "", 0}}},
      {"BackTab host to key",
       Settings{"", "", "", 0},
       key(KeyCode::BackTab),
       controls(),
       {Settings{"", "", "", 2}}},
      {"BackTab port to host",
       Settings{"", "", "", 1},
       key(KeyCode::BackTab),
       controls(),
       {Settings{"", "", "", 0}}},
      {"Esc drops the edits",
       Settings{"x", "1", "y", 1},
       key(KeyCode::Esc),
       controls(),
       {Normal{}}},
  };
  for (const auto& c : cases) check(c);
}

// Host and key are trimmed and become absent when nothing is left, but the port text is parsed as
// it stands, so a space on either side of 4002 refuses the save. 70000 is refused because it does
// not fit in 16 bits.
TEST(SettingsKeys, EnterSavesOnlyWithAValidPort) {
  struct SaveCase {
    const char* name;
    Settings dialog;
    // No value here means that Enter must give no outcome and leave the dialog open.
    std::optional<SavedSettings> saved;
  } cases[] = {
      {"plain", {"gw", "4002", "key", 1}, SavedSettings{"gw", 4002, "key"}},
      {"plus sign", {" gw ", "+4002", " key\t", 0}, SavedSettings{"gw", 4002, "key"}},
      {"blank host and key are absent",
       {"   ", "7497", "", 2},
       SavedSettings{std::nullopt, 7497, std::nullopt}},
      {"too large", {"gw", "70000", "k", 1}, std::nullopt},
      {"empty", {"gw", "", "k", 1}, std::nullopt},
      {"leading space", {"gw", " 4002", "k", 1}, std::nullopt},
      {"trailing space", {"gw", "4002 ", "k", 1}, std::nullopt},
      {"minus", {"gw", "-1", "k", 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeyResult r = handle_key(c.dialog, key(KeyCode::Enter), controls());
    if (c.saved) {
      // The optional is tested before it is dereferenced, and ASSERT ends the test here because
      // the std::get below needs this alternative.
      ASSERT_TRUE(r.outcome && std::holds_alternative<SaveSettings>(*r.outcome));
      EXPECT_EQ(std::get<SaveSettings>(*r.outcome).settings, *c.saved);
    } else {
      EXPECT_FALSE(r.outcome);
      EXPECT_TRUE(r.mode == Mode{c.dialog});  // the dialog stays open with its texts
    }
  }

  // Opened from the state and confirmed untouched, the dialog saves what it was opened with.
  KeyResult r = handle_key(Normal{}, ch('o'), controls());
  // The port makes a round trip here: 7497 to text when the dialog opens, and back to a number on
  // Enter.
  r = handle_key(std::move(r.mode), key(KeyCode::Enter), controls());
  ASSERT_TRUE(r.outcome);
  EXPECT_EQ(std::get<SaveSettings>(*r.outcome).settings, (SavedSettings{"127.0.0.1", 7497, "k3y"}));
}

// Accepts ASCII decimal digits after at most one plus sign, with a value up to 65535. The value
// decides and not the length, so 22 digits that are mostly zeros still give 1, and 0 is a valid
// result distinct from no port.
TEST(PortText, Table) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"0", 0},
      {"65535", 65535},
      {"+1", 1},
      {"0004002", 4002},
      {"0000000000000000000001", 1},
      {"65536", {}},
      {"99999999999", {}},
      {"+", {}},
      {"", {}},
      {"++1", {}},
      {"+-1", {}},
      {"1e3", {}},
      {"４００２", {}},
      {"12 ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_port(c.text), c.port);
  }
}

// f and m flip the health line and the heatmap in Normal mode only, and touch nothing else.
TEST(NormalKeys, HealthAndHeatmapKeys) {
  struct Flip {
    Mode mode;
    char32_t key;
    bool health, heatmap;
  };
  // Capital letters are ignored, and in the help box and the prompt the same letters reach those
  // modes instead of the flags.
  const Flip cases[] = {
      {Normal{}, U'f', true, false},  {Normal{}, U'm', false, true},
      {Normal{}, U'F', false, false}, {Normal{}, U'M', false, false},
      {Help{}, U'f', false, false},   {SymbolInput{}, U'm', false, false},
  };
  for (const auto& c : cases) {
    KeyResult r = handle_key(c.mode, ch(c.key), controls());
    // The key is narrowed to char so that a failure shows the letter; the keys in this table are
    // all ASCII.
    EXPECT_EQ(r.health_enabled, c.health) << static_cast<char>(c.key);
    EXPECT_EQ(r.heatmap_enabled, c.heatmap) << static_cast<char>(c.key);
    EXPECT_FALSE(r.chart_enabled);
    EXPECT_FALSE(r.luld_enabled);
    EXPECT_FALSE(r.outcome);
  }
  Controls on = controls();
  // With both flags on, each key must clear its own and keep the other, and "c" must carry health
  // through unchanged.
  on.health_enabled = on.heatmap_enabled = true;
  EXPECT_FALSE(handle_key(Normal{}, ch('f'), on).health_enabled);
  EXPECT_TRUE(handle_key(Normal{}, ch('f'), on).heatmap_enabled);
  EXPECT_FALSE(handle_key(Normal{}, ch('m'), on).heatmap_enabled);
  EXPECT_TRUE(handle_key(Normal{}, ch('c'), on).health_enabled);
}

// "[" and "]" step the heatmap's contrast within its bounds, and only while the heatmap shows.
TEST(NormalKeys, HeatmapContrastKeys) {
  struct Case {
    bool heatmap;
    int contrast;
    char32_t key;
    int expected;
  };
  // With six contrasts the index runs from 0 to 5: "]" at 5 and "[" at 0 stay where they are,
  // without wrapping. With the heatmap hidden, 2 stays 2 for both keys.
  const Case cases[] = {
      {true, 2, U']', 3}, {true, 2, U'[', 1}, {true, 5, U']', 5},
      {true, 0, U'[', 0}, {false, 2, U']', 2}, {false, 2, U'[', 2},
  };
  for (const auto& c : cases) {
    Controls k = controls();
    k.heatmap_enabled = c.heatmap;
    k.heatmap_contrast = c.contrast;
    // This is the number of contrasts, not the highest index.
    k.heatmap_contrasts = 6;
    const KeyResult r = handle_key(Normal{}, ch(c.key), k);
    EXPECT_EQ(r.heatmap_contrast, c.expected) << c.heatmap << c.contrast << static_cast<char>(c.key);
    EXPECT_EQ(r.heatmap_enabled, c.heatmap);
    EXPECT_FALSE(r.outcome);
  }
  Controls k = controls();
  k.heatmap_enabled = true;
  k.heatmap_contrast = 2;
  k.heatmap_contrasts = 6;
  // The prompt takes "]" as text, so the contrast stays at 2 although the heatmap is on.
  EXPECT_EQ(handle_key(SymbolInput{}, ch(']'), k).heatmap_contrast, 2);
}

// Level 0 is the touch on either side. Asks lie above bids on the screen, so Down means deeper on
// a bid but toward the touch on an ask, and a step past level 0 crosses to level 0 of the other
// side.
TEST(NormalKeys, LadderKeys) {
  const LevelCursor bid0{DepthSide::Bid, 0};
  const LevelCursor bid2{DepthSide::Bid, 2};
  const LevelCursor ask0{DepthSide::Ask, 0};
  const LevelCursor ask1{DepthSide::Ask, 1};
  struct LadderCase {
    const char* name;
    KeyEvent key;
    LadderControls from;
    LadderControls want;
    std::size_t depth = 15;       // before the key
    std::size_t max_depth = 100;  // the ibkr_rows bound
    std::size_t want_depth = 15;
  };
  // Grouping runs from off through 2 and 5 ticks up to 100 and then off again. "d" takes the next
  // larger preset, cut to the bound: 7 gives 10, and 10 under a bound of 12 gives 12. From 50 or
  // more, or from the bound itself, it starts over at 5, again cut to the bound, so 3 under a
  // bound of 3 stays 3.
  const LadderCase cases[] = {
      {"Down puts the cursor on the best bid", key(KeyCode::Down), {}, {.cursor = bid0}},
      {"j is Down", ch('j'), {}, {.cursor = bid0}},
      {"Down goes deeper",
       key(KeyCode::Down),
       {.cursor = LevelCursor{DepthSide::Bid, 1}},
       {.cursor = bid2}},
      {"Up puts it on the best ask", key(KeyCode::Up), {}, {.cursor = ask0}},
      {"k is Up", ch('k'), {.cursor = ask0}, {.cursor = ask1}},
      {"Up on a bid goes toward the touch",
       key(KeyCode::Up),
       {.cursor = bid2},
       {.cursor = LevelCursor{DepthSide::Bid, 1}}},
      {"Up on the best bid crosses to the best ask", ch('k'), {.cursor = bid0}, {.cursor = ask0}},
      {"Down on the best ask crosses to the best bid", ch('j'), {.cursor = ask0}, {.cursor = bid0}},
      {"Esc removes it and nothing else",
       key(KeyCode::Esc),
       {.cursor = ask1, .group_ticks = 5, .traded = true},
       {.group_ticks = 5, .traded = true}},
      {"g starts at two cents", ch('g'), {}, {.group_ticks = 2}},
      {"g goes on to five", ch('g'), {.group_ticks = 2}, {.group_ticks = 5}},
      {"g after a dollar turns grouping off", ch('g'), {.group_ticks = 100}, {}},
      {"v flips the volume at price", ch('v'), {}, {.traded = true}},
      {"v again", ch('v'), {.traded = true}, {}},
      {"p flips pulling and stacking", ch('p'), {.cursor = bid0}, {.cursor = bid0, .flow = true}},
      {"d to the next preset", ch('d'), {}, {}, 15, 100, 20},
      {"d from below the first", ch('d'), {}, {}, 1, 100, 5},
      {"d from an odd depth", ch('d'), {}, {}, 7, 100, 10},
      {"d after 50 starts over", ch('d'), {}, {}, 50, 100, 5},
      {"d above 50 starts over", ch('d'), {}, {}, 60, 100, 5},
      {"d capped by the bound", ch('d'), {}, {}, 10, 12, 12},
      {"d at the capped bound starts over", ch('d'), {}, {}, 12, 12, 5},
      {"d with a bound below five", ch('d'), {}, {}, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Controls in = controls(c.depth, c.max_depth);
    // The whole ladder state is compared afterwards, so each row also proves that the fields it
    // does not name were kept.
    in.ladder = c.from;
    const KeyResult r = handle_key(Normal{}, c.key, in);
    EXPECT_TRUE(r.ladder == c.want);
    EXPECT_EQ(r.depth, c.want_depth);
    EXPECT_TRUE(std::holds_alternative<Normal>(r.mode));
  }

  // In the symbol prompt and the settings dialog Esc closes them and leaves the cursor; the
  // letters are typed.
  Controls placed = controls();
  // In Normal mode Esc would remove this cursor; the dialogs have to use up the key first.
  placed.ladder.cursor = bid2;
  const KeyResult closed = handle_key(SymbolInput{"AB"}, key(KeyCode::Esc), placed);
  EXPECT_TRUE(std::holds_alternative<Normal>(closed.mode));
  EXPECT_EQ(closed.ladder.cursor, bid2);
  const KeyResult typed = handle_key(SymbolInput{}, ch('g'), placed);
  EXPECT_EQ(std::get<SymbolInput>(typed.mode).text, "G");
  // The "g" became text, so grouping is still off.
  EXPECT_EQ(typed.ladder.group_ticks, 0);
  const KeyResult dialog =
      handle_key(Settings{"h", "1", "k", Settings::kHost}, key(KeyCode::Esc), placed);
  EXPECT_TRUE(std::holds_alternative<Normal>(dialog.mode));
  EXPECT_EQ(dialog.ladder.cursor, bid2);
}
