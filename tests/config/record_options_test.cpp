// The recording and replay options: parsed after every original option, and absent unless given.
#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace quillmere;

namespace {

// Supplies the program name that parse_args expects first. Taking the wrong alternative from the
// result throws, which fails the test.
std::variant<Args, ParseExit> parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "quillmere-tui");
  return parse_args(argv);
}

TEST(RecordOptions, AbsentByDefaultAndParsedWhenGiven) {
  const auto d = std::get<Args>(parse({"ABAT"}));
  EXPECT_FALSE(d.record);
  EXPECT_FALSE(d.replay);
  // The speed has a default of 1 even without --replay, so only the replay option itself tells
  // whether a replay was asked for.
  EXPECT_EQ(d.replay_speed, 1.0);

  const auto a = std::get<Args>(
      parse({"ABAT", "--record", "/tmp/r", "--replay", "f.qmrec", "--replay-speed", "2.5"}));
  EXPECT_EQ(a.record, "/tmp/r");
  EXPECT_EQ(a.replay, "f.qmrec");
  EXPECT_EQ(a.replay_speed, 2.5);
  // The command line takes what the speed keys can reach, and 0 (unpaced).
  for (const auto& [given, speed] : {std::pair{"0", 0.0}, {"0.125", 0.125}, {"64", 64.0}}) {
    // Both ends of the range are allowed. Zero lies outside it and is accepted as a case of its
    // own, while 0.05, between the two, is refused.
    EXPECT_EQ(std::get<Args>(parse({"--replay-speed", given})).replay_speed, speed) << given;
  }
  // "nan" needs care in the range check: it compares false with both limits, so a test for "below
  // 0.125 or above 64" alone would let it through.
  for (const char* bad : {"-1", "abc", "", "nan", "1x", "0.05", "1e-9", "64.5", "100", "1e9"}) {
    auto r = parse({"ABAT", "--replay-speed", bad});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << bad;
    const auto& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, 2) << bad;
    // Text that is no number and numbers out of range must both mention the accepted values.
    EXPECT_NE(exit.err.find("(0, or 0.125 to 64)"), std::string::npos) << exit.err;
  }
}

TEST(RecordOptions, HelpListsThemAfterTheOriginalOptions) {
  const auto help = std::get<ParseExit>(parse({"--help"})).out;
  const auto log_file = help.find("--log-file LOG_FILE");
  const auto record = help.find("--record DIR");
  const auto replay = help.find("--replay FILE");
  const auto speed = help.find("--replay-speed X");
  ASSERT_NE(log_file, std::string::npos);
  ASSERT_NE(speed, std::string::npos);
  // With the first and last positions known to be found, this chain also proves the middle two: a
  // missing option gives npos, the largest value, and breaks the order.
  EXPECT_LT(log_file, record);
  EXPECT_LT(record, replay);
  EXPECT_LT(replay, speed);
}

}  // namespace
