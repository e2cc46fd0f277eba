// The big-print and alert options: absent by default, one rule per --alert, malformed rules
// refused before anything runs with the rule quoted and the usual usage text.
#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace quillmere;

namespace {

// Puts a program name in front, since parse_args expects one at index 0. Callers pick the
// alternative they expect with std::get, which throws and so fails the test when parsing went the
// other way.
std::variant<Args, ParseExit> parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "quillmere-tui");
  return parse_args(argv);
}

// Starts with two line breaks because it is appended directly to the one-line message, making the
// expected error text exact to the last character.
constexpr std::string_view kUsageTail =
    "\n\nUsage: quillmere [OPTIONS] [SYMBOL]\n\nFor more information, try '--help'.\n";

TEST(AlertOptions, AbsentByDefaultAndEachAlertTakesOneRule) {
  const auto d = std::get<Args>(parse({"ABAT"}));
  EXPECT_FALSE(d.big_trade);
  EXPECT_TRUE(d.alerts.empty());
  EXPECT_FALSE(d.no_bell);

  // A repeated option, then the symbol: the symbol is not taken for a third rule.
  const auto a = std::get<Args>(parse({"--alert", "last >= 12.48", "--big-trade", "0200",
                                       "--alert=trade>=5000", "--no-bell", "ABAT"}));
  EXPECT_EQ(a.symbol, "ABAT");
  EXPECT_EQ(a.big_trade, 200);
  EXPECT_TRUE(a.no_bell);
  ASSERT_EQ(a.alerts.size(), 2u);
  EXPECT_EQ(a.alerts[0].kind, AlertKind::LastAtLeast);
  EXPECT_EQ(a.alerts[0].text, "last >= 12.48");
  EXPECT_EQ(a.alerts[1].kind, AlertKind::TradeAtLeast);
  // The stored text is a normalised form: the rule was given without spaces and comes back with
  // them.
  EXPECT_EQ(a.alerts[1].text, "trade >= 5000");
}

TEST(AlertOptions, MalformedRulesAndSizesAreRefusedWithStatusTwo) {
  // Each case holds the arguments after the symbol and the message expected before the usage text.
  // Malformed rules are reported with "Error:" and the whole rule quoted, while a bad number for
  // --big-trade starts with "error:" and names only the option and value.
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--alert", "last >>= 12"},
       "Error: --alert 'last >>= 12': '>>=' is not an operator for last (expected >= or <=)"},
      {{"--alert", "trade >= -5"},
       "Error: --alert 'trade >= -5': '-5' is not a number of shares (a decimal integer, e.g. "
       "5000)"},
      {{"--alert", "level >= 1e3"},
       "Error: --alert 'level >= 1e3': '1e3' is not a number of shares (a decimal integer, e.g. "
       "5000)"},
      {{"--alert", "volume >= 5"},
       "Error: --alert 'volume >= 5': unknown name 'volume' (expected last, trade, level or "
       "spread)"},
      // The first bad rule is the one reported.
      {{"--alert", "last >= 1", "--alert", "spread <= 0.1", "--alert", "nope"},
       "Error: --alert 'spread <= 0.1': '<=' is not an operator for spread (expected >=)"},
      {{"--big-trade", "-5"}, "error: --big-trade: Value -5 is not unsigned"},
      {{"--big-trade", "1e3"}, "error: --big-trade: Value 1e3 is not a decimal integer"},
  };
  // An operator is taken as a whole, so ">>=" is named in full instead of being read as ">" or
  // ">=". A known operator can still be wrong for a name: spread takes only >=.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> argv = {"ABAT"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = parse(argv);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(r));
    const auto& exit = std::get<ParseExit>(r);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    // Compares the complete text, so any change of wording, quoting or spacing in the message has
    // to be repeated here.
    EXPECT_EQ(exit.err, c.first_line + std::string(kUsageTail));
  }
}

TEST(AlertOptions, HelpListsThemAfterTheViewsAndBeforeVersion) {
  const auto help = std::get<ParseExit>(parse({"--help"})).out;
  const auto heatmap = help.find("--heatmap ");
  const auto big = help.find("--big-trade N");
  const auto alert = help.find("--alert RULE");
  const auto bell = help.find("--no-bell");
  const auto version = help.find("--version");
  ASSERT_NE(big, std::string::npos);
  ASSERT_NE(alert, std::string::npos);
  ASSERT_NE(bell, std::string::npos);
  // A missing --heatmap would give npos, the largest value, and fail this comparison, so it needs
  // no assertion of its own.
  EXPECT_LT(heatmap, big);
  EXPECT_LT(big, alert);
  EXPECT_LT(alert, bell);
  EXPECT_LT(bell, version);
  // No default is printed for the rules.
  EXPECT_EQ(help.find("RULE="), std::string::npos);
}

}  // namespace
