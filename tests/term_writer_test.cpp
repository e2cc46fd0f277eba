#include <gtest/gtest.h>

#include <string>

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
  EXPECT_EQ(w.encode(frame), std::string(kFullRepaint) + "\x1b[1;1Hab\x1b[2;4H\x1b[0;31m█");

  EXPECT_EQ(w.encode(frame), "");

  frame.set_string(1, 0, "x", Style{}, 4);
  EXPECT_EQ(w.encode(frame), "\x1b[1;2H\x1b[0mx");

  // Two changes on one row: the gap is skipped with a cursor-forward, and an unchanged style
  // is not repeated.
  frame.set_string(0, 0, "y", fg(Color::White).bold(), 4);
  frame.set_string(3, 0, "z", fg(Color::White).bold(), 4);
  EXPECT_EQ(w.encode(frame), "\x1b[1;1H\x1b[0;1;97my\x1b[2Cz");

  // Adjacent changes run on without any cursor movement.
  frame.set_string(0, 1, "pq", fg(Color::DarkGray), 4);
  EXPECT_EQ(w.encode(frame), "\x1b[2;1H\x1b[0;90mpq");

  // A cell back to blank is written as a blank.
  frame.at(0, 1).reset();
  EXPECT_EQ(w.encode(frame), "\x1b[2;1H\x1b[0m ");
}

TEST(FrameWriter, RepaintsEverythingAfterAResizeOrInvalidate) {
  FrameWriter w;
  Buffer frame(Rect{0, 0, 3, 1});
  frame.set_string(0, 0, "abc", fg(Color::Green), 3);
  std::string first(w.encode(frame));
  EXPECT_EQ(first, std::string(kFullRepaint) + "\x1b[1;1H\x1b[0;32mabc");

  Buffer bigger(Rect{0, 0, 4, 2});
  bigger.set_string(0, 0, "abc", fg(Color::Green), 4);
  EXPECT_EQ(w.encode(bigger), std::string(kFullRepaint) + "\x1b[1;1H\x1b[0;32mabc");

  w.invalidate();
  EXPECT_EQ(w.encode(bigger), std::string(kFullRepaint) + "\x1b[1;1H\x1b[0;32mabc");
  EXPECT_EQ(w.encode(bigger), "");
}
