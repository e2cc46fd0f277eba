// Alert rules: the grammar, and each kind firing at its threshold on the edge of its condition
// and arming again once the condition is false.
#include "model/alerts.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "model/big_trades.hpp"

using namespace quillmere;

namespace {

// If the parser returns an error string, the failure is recorded with the text and the error
// first, and std::get then throws std::bad_variant_access. A mistyped rule thus ends the test with
// its cause printed.
AlertRule rule(std::string_view text) {
  auto r = parse_alert_rule(text);
  if (auto* error = std::get_if<std::string>(&r)) ADD_FAILURE() << text << ": " << *error;
  return std::get<AlertRule>(r);
}

TEST(AlertRules, GrammarAcceptsSpacingAndKeepsTheWrittenValue) {
  const struct {
    std::string_view text;
    AlertKind kind;
    double threshold;
    std::string_view normalised;
  } good[] = {
      {"last >= 12.48", AlertKind::LastAtLeast, 12.48, "last >= 12.48"},
      {"  last<=12  ", AlertKind::LastAtMost, 12.0, "last <= 12"},
      {"trade >= 5000", AlertKind::TradeAtLeast, 5000.0, "trade >= 5000"},
      {"level>= 050000", AlertKind::LevelAtLeast, 50000.0, "level >= 050000"},
      {"spread >= 0.25", AlertKind::SpreadAtLeast, 0.25, "spread >= 0.25"},
  };
  // The kept text has one space on each side of the operator and none at the ends, but the number
  // stays as typed: "level>= 050000" has threshold 50000 and text "level >= 050000". Messages
  // quote that number, so its form matters.
  for (const auto& g : good) {
    SCOPED_TRACE(g.text);
    const AlertRule r = rule(g.text);
    EXPECT_EQ(r.kind, g.kind);
    EXPECT_DOUBLE_EQ(r.threshold, g.threshold);
    EXPECT_EQ(r.text, g.normalised);
  }
  // Exponents, signs, a trailing point and nan are refused, and trade sizes must be whole numbers.
  // The long level value is beyond what 64 bits can hold. Of the kinds tried here, only last also
  // takes <=.
  for (std::string_view bad :
       {"", "last", "last >=", "last > 12", "last == 12", "last >= 12e0", "last >= -1",
        "last >= 12.", "last >= nan", "trade >= 1.5", "trade <= 5", "level >= 99999999999999999999",
        "Last >= 1", "spread <= 1", "last >= 1 2"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_alert_rule(bad))) << bad;
  }
}

TradeUpdate trade(double price, std::int64_t size) {
  return TradeUpdate{"10:00:00", "X", price, size};
}

// Feeds the values in turn and gives, for each, the message when it fired and "" otherwise.
std::vector<std::string> fires_on_trades(std::string_view text,
                                         const std::vector<TradeUpdate>& trades) {
  // One watch serves the whole sequence because it remembers whether the rule is armed; a new one
  // for each trade would fire on every trade that meets the condition. With true it keeps trade
  // rules, while level and spread rules are left out, as book_only shows below.
  AlertWatch watch({rule(text)}, true);
  std::vector<std::string> out;
  std::int64_t t = 0;
  for (const auto& tr : trades) {
    std::vector<AlertFired> fired;
    // The time goes up by one with each trade, so the check on time_ns proves that a firing
    // carries the time of the trade that caused it.
    watch.on_trade(tr, ++t, fired);
    EXPECT_LE(fired.size(), 1u);
    out.push_back(fired.empty() ? "" : fired.front().message);
    if (!fired.empty()) {
      EXPECT_EQ(fired.front().time_ns, t);
    }
  }
  return out;
}

// The last price of the first sequence, 12.4799995, is 0.0000005 under the threshold and still has
// to fire, so the comparison must allow for tiny price errors.
TEST(AlertRules, TradeRulesFireAtTheThresholdOnceAndReArmBelowIt) {
  // Each sequence: just above, at, just below (re-arms), at again (fires again).
  EXPECT_EQ(fires_on_trades("last >= 12.48", {trade(12.47, 1), trade(12.48, 1), trade(12.49, 1),
                                              trade(12.47, 1), trade(12.4799995, 1)}),
            (std::vector<std::string>{"", "last 12.48 >= 12.48", "", "", "last 12.48 >= 12.48"}));
  EXPECT_EQ(fires_on_trades("last <= 12.5", {trade(12.51, 1), trade(12.5, 1), trade(12.49, 1),
                                             trade(12.51, 1), trade(12.49, 1)}),
            (std::vector<std::string>{"", "last 12.50 <= 12.5", "", "", "last 12.49 <= 12.5"}));
  // Written with more decimals than the screen's two, the value is quoted with as many.
  EXPECT_EQ(fires_on_trades("last >= 12.485", {trade(12.4851, 1)}),
            (std::vector<std::string>{"last 12.485 >= 12.485"}));
  // 1001 stays silent because the rule already fired at 1000; 999 arms it again, and 5000 fires.
  // The price plays no part in the condition and only appears in the message.
  EXPECT_EQ(
      fires_on_trades("trade >= 1000", {trade(10.0, 999), trade(10.0, 1000), trade(10.0, 1001),
                                        trade(10.0, 999), trade(10.5, 5000)}),
      (std::vector<std::string>{"", "trade 1000 >= 1000 at 10.00", "", "",
                                "trade 5000 >= 1000 at 10.50"}));
  // Trade rules ignore the book and book rules ignore trades.
  AlertWatch book_only({rule("level >= 1"), rule("spread >= 0.01")}, true);
  EXPECT_TRUE(book_only.empty());
}

// A size of 0 leaves that side without a row and its price unused, which gives a one-sided book.
L2Book book_with(std::int64_t bid_size, double bid, std::int64_t ask_size, double ask) {
  L2Book book("T");
  if (bid_size > 0) book.apply_update({"MM1", bid, bid_size, 0, DepthSide::Bid});
  if (ask_size > 0) book.apply_update({"MM2", ask, ask_size, 0, DepthSide::Ask});
  return book;
}

// Each book is a complete state, not a change to the one before, but the armed state carries over
// from book to book. The depth limits how many levels of each side the rule looks at.
std::vector<std::string> fires_on_books(std::string_view text, const std::vector<L2Book>& books,
                                        std::size_t depth = 10) {
  AlertWatch watch({rule(text)}, false);
  std::vector<std::string> out;
  for (const auto& b : books) {
    std::vector<AlertFired> fired;
    watch.on_book(b, depth, 1, fired);
    out.push_back(fired.empty() ? "" : fired.front().message);
  }
  return out;
}

TEST(AlertRules, BookRulesFireAtTheThresholdOnceAndReArmBelowIt) {
  // The fourth book has 100 on both sides, so the condition is false and the rule arms again; the
  // last one then fires from the ask side.
  EXPECT_EQ(fires_on_books("level >= 50000",
                           {book_with(49999, 10.0, 100, 10.1), book_with(50000, 10.0, 100, 10.1),
                            book_with(50001, 10.0, 100, 10.1), book_with(100, 10.0, 100, 10.1),
                            book_with(100, 10.0, 60000, 10.1)}),
            (std::vector<std::string>{"", "level 50000 >= 50000 (bid 10.00)", "", "",
                                      "level 60000 >= 50000 (ask 10.10)"}));
  // In doubles 10.2 - 10.0 comes out slightly under 0.2, yet it has to fire, so a bare >= would
  // not do. The book without asks has no spread: it stays silent, and the next book still fires at
  // 0.30.
  EXPECT_EQ(
      fires_on_books("spread >= 0.2", {book_with(1, 10.0, 1, 10.19), book_with(1, 10.0, 1, 10.2),
                                       book_with(1, 10.0, 1, 10.21), book_with(1, 10.0, 1, 10.1),
                                       book_with(1, 10.0, 0, 0.0), book_with(1, 10.0, 1, 10.3)}),
      (std::vector<std::string>{"", "spread 0.20 >= 0.2", "", "", "", "spread 0.30 >= 0.2"}));
}

TEST(AlertRules, LevelsAreTheDisplayedOnesSummedByPrice) {
  L2Book book("T");
  book.apply_update({"A", 10.00, 30000, 0, DepthSide::Bid});
  book.apply_update({"B", 10.00, 30000, 1, DepthSide::Bid});  // one level of 60000
  book.apply_update({"C", 9.90, 70000, 2, DepthSide::Bid});   // the second level
  // With one level shown, the best bid totals 60000 and the 70000 at 9.90 is out of sight, so
  // 65000 is not reached. Neither row of 30000 could reach 60000 alone, so the next check proves
  // the summing.
  EXPECT_EQ(fires_on_books("level >= 65000", {book}, 1), (std::vector<std::string>{""}));
  EXPECT_EQ(fires_on_books("level >= 60000", {book}, 1),
            (std::vector<std::string>{"level 60000 >= 60000 (bid 10.00)"}));
  EXPECT_EQ(fires_on_books("level >= 65000", {book}, 2),
            (std::vector<std::string>{"level 70000 >= 65000 (bid 9.90)"}));
}

TEST(BigTrades, TenTimesTheMedianOfTheLatestTradesAndNeverUnderTheFloor) {
  BigTradeThreshold automatic;
  EXPECT_EQ(automatic.value(), 100);
  for (int i = 0; i < 5; ++i) automatic.add(5);
  EXPECT_EQ(automatic.value(), 100);  // 10 x 5 is under the floor
  BigTradeThreshold medium;
  // The mean of these sizes is about 467 and would give about 4667, whereas the median ignores the
  // single large trade: 10 x 200 = 2000. A trade of exactly that size counts as big.
  for (int i = 0; i < 3; ++i) medium.add(i == 1 ? 1000 : 200);  // median 200 of 200, 1000, 200
  EXPECT_EQ(medium.value(), 2000);
  EXPECT_TRUE(medium.is_big(2000));
  EXPECT_FALSE(medium.is_big(1999));

  // Only the latest 1000 trades count: after 1000 trades of 300 the earlier 50s are gone, at
  // the latest one recompute later.
  BigTradeThreshold window;
  for (std::size_t i = 0; i < BigTradeThreshold::kWindow; ++i) window.add(50);
  EXPECT_EQ(window.value(), 500);
  // The first kWindow trades push out all the 50s. The extra kRecomputeEvery trades make sure the
  // value is worked out again once the window holds only 300s: 10 x 300 = 3000.
  for (std::size_t i = 0; i < BigTradeThreshold::kWindow + BigTradeThreshold::kRecomputeEvery;
       ++i) {
    window.add(300);
  }
  EXPECT_EQ(window.value(), 3000);

  // A threshold given at construction stays put: the median of these trades would otherwise raise
  // it to 1000000.
  BigTradeThreshold fixed(250);
  for (int i = 0; i < 100; ++i) fixed.add(100000);
  EXPECT_EQ(fixed.value(), 250);
}

}  // namespace
