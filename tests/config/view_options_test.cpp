// The options that start the feed health line and the depth heatmap: off unless given, listed
// after every earlier option, and naming their keys.
#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace quillmere;

namespace {

// Adds the program name in front, as parse_args skips no argument on its own behalf here. A result
// of the unexpected kind makes std::get throw in the caller.
std::variant<Args, ParseExit> parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "quillmere-tui");
  return parse_args(argv);
}

TEST(ViewOptions, OffByDefaultOnWhenGivenAndFlagsTakeNoValue) {
  const auto d = std::get<Args>(parse({"ABAT"}));
  EXPECT_FALSE(d.health);
  EXPECT_FALSE(d.heatmap);
  // Given in the opposite order to the help, since the order of the flags must not matter.
  const auto a = std::get<Args>(parse({"ABAT", "--heatmap", "--health"}));
  EXPECT_TRUE(a.health);
  EXPECT_TRUE(a.heatmap);
  // Even "=false" is refused instead of switching the view off, so a flag has one meaning: given
  // or not.
  for (const char* bad : {"--health=1", "--heatmap=false"}) {
    auto r = parse({"ABAT", bad});
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r)) << bad;
    EXPECT_EQ(std::get<ParseExit>(r).status, 2) << bad;
  }
}

TEST(ViewOptions, HelpListsThemLastWithTheirKeys) {
  const auto help = std::get<ParseExit>(parse({"--help"})).out;
  const auto speed = help.find("--replay-speed X");
  // The trailing space makes the search match the complete name and not the start of a longer one.
  const auto health = help.find("--health ");
  const auto heatmap = help.find("--heatmap ");
  ASSERT_NE(speed, std::string::npos);
  ASSERT_NE(health, std::string::npos);
  ASSERT_NE(heatmap, std::string::npos);
  EXPECT_LT(speed, health);
  EXPECT_LT(health, heatmap);
  // Cuts out one option's entry, from its name to the next line that starts an option, so a
  // description wrapped over several lines stays whole. For the last entry the search finds
  // nothing, and substr limits the huge count to the end of the text.
  const auto line_of = [&](std::size_t at) {
    return help.substr(at, help.find("\n  -", at + 1) - at);
  };
  // The entry itself must name the key; a mention elsewhere in the help does not count.
  EXPECT_NE(line_of(health).find("key f"), std::string::npos) << line_of(health);
  EXPECT_NE(line_of(heatmap).find("key m"), std::string::npos) << line_of(heatmap);
}

}  // namespace
