#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/terminal_model.hpp"
#include "term/widgets.hpp"
#include "term/writer.hpp"

using namespace quillmere::term;

namespace {
constexpr std::string_view kFullRepaint = "\x1b[0m\x1b[?25l\x1b[2J";
}

TEST(FrameWriter, PaintsTheFirstFrameThenOnlyChanges) {
  FrameWriter w;
  Buffer frame(Rect{0, 0, 4, 2});
  frame.set_string(0, 0, "ab", Style{}, 4);
  frame.set_string(3, 1, "█", fg(Color::Red), 4);
  // Blank cells are already blank after the clear; the last column leaves the cursor unknown.
  EXPECT_EQ(w.encode(frame), std::string(kFullRepaint) + "\x1b[1;1Hab\x1b[2;4H\x1b[31m█");

  EXPECT_EQ(w.encode(frame), "");

  frame.set_string(1, 0, "x", Style{}, 4);
  EXPECT_EQ(w.encode(frame), "\x1b[1;2H\x1b[39mx");

  // Two changes on one row: back to the first column with CHA, the gap in another style
  // skipped with a cursor-forward, and an unchanged style not repeated.
  frame.set_string(0, 0, "y", fg(Color::White).bold(), 4);
  frame.set_string(3, 0, "z", fg(Color::White).bold(), 4);
  EXPECT_EQ(w.encode(frame), "\x1b[G\x1b[0;1;97my\x1b[2Cz");

  // Adjacent changes run on without any cursor movement.
  frame.set_string(0, 1, "pq", fg(Color::DarkGray), 4);
  EXPECT_EQ(w.encode(frame), "\x1b[2;1H\x1b[0;90mpq");

  // A cell back to blank is written as a blank.
  frame.at(0, 1).reset();
  EXPECT_EQ(w.encode(frame), "\x1b[G\x1b[39m ");
}

TEST(FrameWriter, ChoosesTheShorterWayToTheNextChange) {
  FrameWriter w;
  Buffer frame(Rect{0, 0, 30, 3});
  frame.set_string(0, 0, "abcdefghij", Style{}, 30);
  frame.set_string(0, 1, "abcdefghij", Style{}, 30);
  w.encode(frame);

  // One unchanged cell in the current style is cheaper to write again than to skip.
  frame.set_string(2, 0, "C", Style{}, 30);
  frame.set_string(4, 0, "E", Style{}, 30);
  // Straight down one row: a cursor-down alone.
  frame.set_string(5, 1, "F", Style{}, 30);
  frame.set_string(20, 1, "x", Style{}, 30);
  EXPECT_EQ(w.encode(frame), "\x1b[1;3HCdE\x1b[BF\x1b[14Cx");

  frame.set_string(20, 2, "y", Style{}, 30);
  frame.set_string(2, 2, "z", Style{}, 30);
  EXPECT_EQ(w.encode(frame), "\x1b[3;3Hz\x1b[17Cy");
}

TEST(FrameWriter, RepaintsEverythingAfterAResizeOrInvalidate) {
  FrameWriter w;
  Buffer frame(Rect{0, 0, 3, 1});
  frame.set_string(0, 0, "abc", fg(Color::Green), 3);
  std::string first(w.encode(frame));
  EXPECT_EQ(first, std::string(kFullRepaint) + "\x1b[1;1H\x1b[32mabc");

  Buffer bigger(Rect{0, 0, 4, 2});
  bigger.set_string(0, 0, "abc", fg(Color::Green), 4);
  EXPECT_EQ(w.encode(bigger), std::string(kFullRepaint) + "\x1b[1;1H\x1b[32mabc");

  w.invalidate();
  EXPECT_EQ(w.encode(bigger), std::string(kFullRepaint) + "\x1b[1;1H\x1b[32mabc");
  EXPECT_EQ(w.encode(bigger), "");
}

// Whatever the sequence of frames, a terminal fed the writer's output shows the last frame.
TEST(FrameWriter, ATerminalFedTheOutputShowsEachFrame) {
  std::mt19937 rng(20240611);
  const char* symbols[] = {"a", "Z", "7", " ", "█", "─", "é", "⡀", "▲"};
  const Style styles[] = {Style{},         fg(Color::Red),      fg(Color::White).bold(),
                          fg(Color::Gray), fg(Color::DarkGray), fg(Color::Cyan).bold()};
  auto pick = [&](auto& options) { return options[rng() % std::size(options)]; };

  FrameWriter w;
  quillmere::testing::TerminalModel terminal;
  Buffer frame(Rect{0, 0, 12, 5});
  terminal.resize(12, 5);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    if (round % 97 == 96) {
      auto width = static_cast<std::uint16_t>(5 + rng() % 20);
      auto height = static_cast<std::uint16_t>(1 + rng() % 6);
      frame.resize(Rect{0, 0, width, height});
      terminal.resize(width, height);
    }
    const int changes = static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      int x = static_cast<int>(rng() % frame.area().width);
      int y = static_cast<int>(rng() % frame.area().height);
      int len = 1 + static_cast<int>(rng() % 4);
      Style style = pick(styles);
      for (int i = 0; i < len; ++i)
        x = frame.set_string(x, y, pick(symbols), style, frame.area().width);
    }
    terminal.feed(w.encode(frame));
    for (int y = 0; y < frame.area().height; ++y) {
      for (int x = 0; x < frame.area().width; ++x) {
        ASSERT_EQ(terminal.symbol_at(x, y), frame.at(x, y).symbol()) << "at " << x << "," << y;
        ASSERT_TRUE(terminal.style_at(x, y) == frame.at(x, y).style()) << "at " << x << "," << y;
      }
    }
  }
}

namespace {

// What a terminal shows in a cell of `frame`: half of a wide character whose other half was
// overwritten shows as a space.
std::string shown_symbol(const Buffer& frame, int x, int y) {
  const Cell& cell = frame.at(x, y);
  const bool head_whole = x + 1 < frame.area().right() && frame.at(x + 1, y).is_continuation();
  const bool tail_whole = x > 0 && frame.at(x - 1, y).width() == 2;
  if (cell.width() == 2 && !head_whole) return " ";
  if (cell.is_continuation() && !tail_whole) return " ";
  return std::string(cell.symbol());
}

}  // namespace

TEST(FrameWriter, WideCharactersAreWrittenWholeAndRedrawnWithEitherHalf) {
  FrameWriter w;
  quillmere::testing::TerminalModel terminal;
  terminal.resize(6, 1);
  Buffer frame(Rect{0, 0, 6, 1});
  frame.set_string(0, 0, "aトb", Style{}, 6);
  EXPECT_EQ(w.encode(frame), std::string(kFullRepaint) + "\x1b[1;1Haトb");
  // The continuation is never printed; the cursor stands after both columns.
  frame.set_string(4, 0, "c", Style{}, 6);
  EXPECT_EQ(w.encode(frame), "c");
  // Overwriting the second half: the first is now a space and is written again with it.
  frame.set_string(2, 0, "x", Style{}, 6);
  EXPECT_EQ(w.encode(frame), "\x1b[4D x");
  // A new wide character over two narrow ones, and a changed one: one write each.
  frame.set_string(1, 0, "ヨ", Style{}, 6);
  EXPECT_EQ(w.encode(frame), "\x1b[2Dヨ");
  frame.set_string(1, 0, "タ", Style{}, 6);
  EXPECT_EQ(w.encode(frame), "\x1b[2Dタ");
  // Overwriting the first half blanks the second.
  frame.set_string(1, 0, "y", Style{}, 6);
  EXPECT_EQ(w.encode(frame), "\x1b[2Dy ");
  w.invalidate();
  terminal.feed(w.encode(frame));
  EXPECT_EQ(terminal.row(0), "ay bc ");
}

// The random frames of the test above, with wide characters, marks and cleared rectangles that
// cut wide characters in half.
TEST(FrameWriter, ATerminalFedTheOutputShowsEachFrameWithWideCharacters) {
  std::mt19937 rng(20240612);
  const char* symbols[] = {"a", " ", "█", "ト", "😀", "e\u0301", "国x", "\u0301"};
  const Style styles[] = {Style{}, fg(Color::Red), fg(Color::White).bold(), fg(Color::Cyan)};
  auto pick = [&](auto& options) { return options[rng() % std::size(options)]; };

  FrameWriter w;
  quillmere::testing::TerminalModel terminal;
  Buffer frame(Rect{0, 0, 12, 5});
  terminal.resize(12, 5);
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const int changes = static_cast<int>(rng() % 6);
    for (int c = 0; c < changes; ++c) {
      int x = static_cast<int>(rng() % frame.area().width);
      int y = static_cast<int>(rng() % frame.area().height);
      if (rng() % 8 == 0) {
        clear(frame, Rect{static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y),
                          static_cast<std::uint16_t>(1 + rng() % 4), 2});
        continue;
      }
      int len = 1 + static_cast<int>(rng() % 4);
      Style style = pick(styles);
      for (int i = 0; i < len; ++i)
        x = frame.set_string(x, y, pick(symbols), style, frame.area().width);
    }
    terminal.feed(w.encode(frame));
    for (int y = 0; y < frame.area().height; ++y) {
      for (int x = 0; x < frame.area().width; ++x) {
        ASSERT_EQ(terminal.symbol_at(x, y), shown_symbol(frame, x, y)) << "at " << x << "," << y;
        ASSERT_TRUE(terminal.style_at(x, y) == frame.at(x, y).style()) << "at " << x << "," << y;
      }
    }
  }
}

// Background, indexed and 24-bit colours through the diff: the terminal shows every frame, and
// a change of background alone is sent without a reset.
TEST(FrameWriter, BackgroundsAndColoursBeyondSixteenKeepTheDiffWorking) {
  std::mt19937 rng(20261217);
  const char* symbols[] = {" ", "a", "░", "█", "─", "●"};
  const Style styles[] = {Style{},
                          fg(Color::Red),
                          Style{}.on(Color::rgb(0x44, 0x01, 0x54)),
                          Style{}.on(Color::rgb(0xfd, 0xe7, 0x25)),
                          fg(Color::LightGreen).on(Color::rgb(0x21, 0x90, 0x8c)),
                          fg(Color::White).bold().on(Color::indexed(200)),
                          fg(Color::indexed(33)).on(Color::Blue),
                          fg(Color::rgb(1, 2, 3))};
  auto pick = [&](auto& options) { return options[rng() % std::size(options)]; };
  FrameWriter w;
  quillmere::testing::TerminalModel terminal;
  Buffer frame(Rect{0, 0, 10, 4});
  terminal.resize(10, 4);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    for (int c = static_cast<int>(rng() % 6); c > 0; --c) {
      int x = static_cast<int>(rng() % 10);
      const int y = static_cast<int>(rng() % 4);
      const Style style = pick(styles);
      for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
        x = frame.set_string(x, y, pick(symbols), style, 10);
      }
    }
    terminal.feed(w.encode(frame));
    for (int y = 0; y < 4; ++y) {
      for (int x = 0; x < 10; ++x) {
        ASSERT_EQ(terminal.symbol_at(x, y), frame.at(x, y).symbol()) << "at " << x << "," << y;
        ASSERT_TRUE(terminal.style_at(x, y) == frame.at(x, y).style()) << "at " << x << "," << y;
      }
    }
  }

  FrameWriter fresh;
  Buffer one(Rect{0, 0, 3, 1});
  one.set_string(0, 0, "ab", Style{}.on(Color::rgb(10, 20, 30)), 3);
  EXPECT_EQ(fresh.encode(one), std::string(kFullRepaint) + "\x1b[1;1H\x1b[48;2;10;20;30mab");
  one.set_string(0, 0, "a", fg(Color::Red).on(Color::rgb(10, 20, 30)), 3);
  EXPECT_EQ(fresh.encode(one), "\x1b[G\x1b[31ma");
  one.set_string(1, 0, "b", fg(Color::Red).on(Color::Green), 3);
  EXPECT_EQ(fresh.encode(one), "\x1b[42mb");
}

// What a terminal with fewer colours is sent: the nearest colour it has.
TEST(FrameWriter, ColoursAreSentInTheTerminalsDepth) {
  struct Case {
    ColorDepth depth;
    Style style;
    std::string_view sgr;
  };
  const Case cases[] = {
      {ColorDepth::TrueColor, Style{}.on(Color::rgb(0xfd, 0xe7, 0x25)), "\x1b[48;2;253;231;37m"},
      {ColorDepth::Indexed256, Style{}.on(Color::rgb(0xfd, 0xe7, 0x25)), "\x1b[48;5;220m"},
      {ColorDepth::Indexed256, fg(Color::rgb(0x80, 0x80, 0x80)), "\x1b[38;5;244m"},
      {ColorDepth::Indexed256, fg(Color::indexed(17)), "\x1b[38;5;17m"},
      {ColorDepth::Ansi16, Style{}.on(Color::rgb(0xfd, 0xe7, 0x25)), "\x1b[103m"},
      {ColorDepth::Ansi16, fg(Color::rgb(0, 0, 0x30)), "\x1b[30m"},
      {ColorDepth::Ansi16, fg(Color::Red).on(Color::Gray), "\x1b[31;47m"},
  };
  for (const auto& c : cases) {
    FrameWriter w;
    w.set_color_depth(c.depth);
    Buffer frame(Rect{0, 0, 2, 1});
    frame.set_string(0, 0, "x", c.style, 2);
    EXPECT_EQ(w.encode(frame), std::string(kFullRepaint) + "\x1b[1;1H" + std::string(c.sgr) + "x")
        << c.sgr.substr(1);
  }
}

TEST(FrameWriter, ColourDepthFromTheEnvironment) {
  struct Case {
    const char* colorterm;
    const char* term;
    ColorDepth depth;
  };
  const Case cases[] = {
      {"truecolor", "xterm", ColorDepth::TrueColor},
      {"24bit", nullptr, ColorDepth::TrueColor},
      {nullptr, "xterm-256color", ColorDepth::Indexed256},
      {"", "tmux-256color", ColorDepth::Indexed256},
      {nullptr, "xterm-direct", ColorDepth::Indexed256},
      {nullptr, "screen", ColorDepth::Ansi16},
      {"yes", "linux", ColorDepth::Ansi16},
      {nullptr, nullptr, ColorDepth::Ansi16},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_color_depth(c.colorterm, c.term), c.depth)
        << (c.colorterm ? c.colorterm : "-") << " " << (c.term ? c.term : "-");
  }
}
