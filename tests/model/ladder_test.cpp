/*
 * Checks the arithmetic behind a price ladder: folding prices into groups, the cost of sweeping a
 * side to a limit, the volume traded at a price, and the net size added or pulled in a recent time
 * window. Helpers build depth rows and load them into an L2Book, whose two sides are handed to the
 * code under test. Prices are compared as integer keys in ten-thousandths of a dollar, so equality
 * is exact. The flow tests depend on order: the touch is set before a trade is reported, and a
 * row's change is worked out before the book takes the update.
 */
#include "model/ladder.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace quillmere;

namespace {

// Stands for a price that holds no number. The cases using it give the row a size and expect that
// size to be missing from the result.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Times are counted in nanoseconds, so the tests write them as a start plus whole multiples of
// this.
constexpr std::int64_t kSecond = 1'000'000'000;

// Reorders its arguments into the member order that DepthUpdate's brace initialisation needs:
// maker, price, size, position, side, operation.
DepthUpdate row(DepthSide side, std::int32_t position, double price, std::int64_t size,
                std::string mm = "NSDQ") {
  return DepthUpdate{std::move(mm), price, size, position, side, DepthOperation::Insert};
}
DepthUpdate bid(std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
  return row(DepthSide::Bid, position, price, size, std::move(mm));
}
DepthUpdate ask(std::int32_t position, double price, std::int64_t size, std::string mm = "NSDQ") {
  return row(DepthSide::Ask, position, price, size, std::move(mm));
}

// Rows are applied in the order given. Positions within a side must differ, because a second row
// at an occupied position replaces the first instead of pushing it down.
L2Book book_of(const std::vector<DepthUpdate>& updates) {
  L2Book book("TEST");
  for (const auto& u : updates) book.apply_update(u);
  return book;
}

// Bids 12.45 (two makers, 500), 12.44 (1,000), 12.40 (700); asks 12.47 (400), 12.50 (250),
// 12.52 (100).
const std::vector<DepthUpdate> kBook = {
    bid(0, 12.45, 300), bid(1, 12.45, 200, "ARCA"), bid(2, 12.44, 1000),        bid(3, 12.40, 700),
    ask(0, 12.47, 400), ask(1, 12.50, 250),         ask(2, 12.52, 100, "EDGX"),
};

}  // namespace

// A tick is a cent, or 100 key units, so five ticks make a step of 500. Bids round down to a
// multiple of the step and asks round up: 124'501 / 500 is 249.002, giving 124'500 for a bid and
// 125'000 for an ask. Zero ticks leaves the key alone. The negative case shows that rounding goes
// by direction, not toward zero: with a step of 200, -150 becomes -200 as a bid and 0 as an ask.
TEST(GroupKey, BidsDownAsksUpExactMultiplesStay) {
  struct Case {
    const char* name;
    std::int64_t key;
    int ticks;
    std::int64_t bid;
    std::int64_t ask;
  };
  const Case cases[] = {
      {"no grouping", 124'321, 0, 124'321, 124'321},
      {"exact multiple of five cents", 124'500, 5, 124'500, 124'500},
      {"a ten-thousandth above", 124'501, 5, 124'500, 125'000},
      {"a ten-thousandth below", 124'999, 5, 124'500, 125'000},
      {"two cents, odd cent", 124'300, 2, 124'200, 124'400},
      {"a dollar", 1'235'000, 100, 1'230'000, 1'240'000},
      {"12.35 as a double is just under; its key is not", price_key(12.35), 5, 123'500, 123'500},
      {"12.30 in quarters", price_key(12.30), 25, 122'500, 125'000},
      {"0.15 in dimes", price_key(0.15), 10, 1'000, 2'000},
      {"below zero", -150, 2, -200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_key(c.key, c.ticks, DepthSide::Bid), c.bid);
    EXPECT_EQ(group_key(c.key, c.ticks, DepthSide::Ask), c.ask);
  }
}

// Rows are taken from the best price on, as long as their group key is at or better than the
// limit. With no rows taken, the average is 0 and nothing is divided by the zero share count. In
// the rounding case the keys 100'000 and 100'001 average 100'000.5, which becomes 100'001, while
// the value of 2'000.01 cents becomes 2'000.
TEST(Sweep, CumulativeSizeAverageAndValueFromTheTouch) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> rows;
    DepthSide side;
    std::int64_t limit;
    int ticks;
    std::int64_t shares;
    std::int64_t average;
    std::int64_t cents;
  };
  const Case cases[] = {
      {"best bid, two makers", kBook, DepthSide::Bid, 124'500, 0, 500, 124'500, 622'500},
      // (12.45 × 500 + 12.44 × 1000) / 1500 = 12.44333...
      {"two bid levels", kBook, DepthSide::Bid, 124'400, 0, 1'500, 124'433, 1'866'500},
      // 2734.50 dollars / 2200 = 12.429545...
      {"three bid levels", kBook, DepthSide::Bid, 124'000, 0, 2'200, 124'295, 2'734'500},
      {"a limit between levels takes those above it", kBook, DepthSide::Bid, 124'200, 0, 1'500,
       124'433, 1'866'500},
      {"best ask", kBook, DepthSide::Ask, 124'700, 0, 400, 124'700, 498'800},
      // (12.47 × 400 + 12.50 × 250) / 650 = 12.48153...
      {"two ask levels", kBook, DepthSide::Ask, 125'000, 0, 650, 124'815, 811'300},
      {"all asks", kBook, DepthSide::Ask, 125'200, 0, 750, 124'867, 936'500},
      {"nothing at or better than the limit", kBook, DepthSide::Ask, 124'600, 0, 0, 0, 0},
      // Grouped by five cents the asks are 12.50 (12.47 and 12.50) and 12.55 (12.52); the fill
      // is still at the rows' own prices.
      {"first ask group", kBook, DepthSide::Ask, 125'000, 5, 650, 124'815, 811'300},
      {"bid group 12.40 takes 12.44 too", kBook, DepthSide::Bid, 124'000, 5, 2'200, 124'295,
       2'734'500},
      {"half a ten-thousandth rounds up",
       {bid(0, 10.0, 1), bid(1, 10.0001, 1)},
       DepthSide::Bid,
       100'000,
       0,
       2,
       100'001,
       2'000},
      {"a row without a price is no fill",
       {bid(0, 10.0, 100), bid(1, kNaN, 100)},
       DepthSide::Bid,
       0,
       0,
       100,
       100'000,
       100'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const L2Book book = book_of(c.rows);
    // The limit is compared with the group's key, not the row's own price. With five ticks the ask
    // at 12.47 belongs to group 12.50, so a limit of 125'000 takes it together with the 12.50 row:
    // 400 + 250 = 650 shares.
    const Sweep s =
        sweep_to(c.side == DepthSide::Bid ? book.bids() : book.asks(), c.side, c.limit, c.ticks);
    EXPECT_EQ(s.shares, c.shares);
    EXPECT_EQ(s.average_key(), c.average);
    EXPECT_EQ(s.value_cents(), c.cents);
  }
}

// In steps of five cents, bids at 12.43, 12.41 and 12.40 fall into group 12.40, giving 100 + 200 +
// 300 = 600. The row without a price adds neither a group nor its 999 shares, so two groups come
// back although ten are allowed.
TEST(LevelGrouper, GroupsSumSizesAndMergeMakersOnACrossedBook) {
  // The ask at 12.41 is below the best bid at 12.43; each side still groups on its own.
  const L2Book book = book_of({
      bid(0, 12.43, 100),
      bid(1, 12.41, 200, "ARCA"),
      bid(2, 12.40, 300),
      bid(3, 12.35, 50, "EDGX"),
      bid(4, 12.349999999, 25, "EDGX"),  // rounds to 12.35: an exact multiple, its own group
      bid(5, kNaN, 999),
      ask(0, 12.41, 100, "ARCA"),
      ask(1, 12.45, 200),
      ask(2, 12.46, 300),
  });
  using Entries = std::vector<std::pair<std::string, std::int64_t>>;
  LevelGrouper grouper;
  // One grouper and one buffer serve the three calls, so leftovers of an earlier call would show
  // up in a later one. Read only as many elements as the returned count says; the vector's own
  // size may be larger.
  std::vector<AggregatedLevel> out;

  ASSERT_EQ(grouper.group(book.bids(), 5, DepthSide::Bid, 10, out), 2u);
  EXPECT_EQ(price_key(out[0].price), 124'000);
  EXPECT_EQ(out[0].total_size, 600);
  EXPECT_EQ(out[0].entries, (Entries{{"NSDQ", 400}, {"ARCA", 200}}));
  EXPECT_EQ(price_key(out[1].price), 123'500);
  EXPECT_EQ(out[1].total_size, 75);
  EXPECT_EQ(out[1].entries, (Entries{{"EDGX", 75}}));

  ASSERT_EQ(grouper.group(book.asks(), 5, DepthSide::Ask, 10, out), 2u);
  EXPECT_EQ(price_key(out[0].price), 124'500);
  EXPECT_EQ(out[0].total_size, 300);
  // Makers come largest first: ARCA has the better-placed row with 100, yet NSDQ leads with its
  // 200.
  EXPECT_EQ(out[0].entries, (Entries{{"NSDQ", 200}, {"ARCA", 100}}));
  EXPECT_EQ(price_key(out[1].price), 125'000);
  EXPECT_EQ(out[1].total_size, 300);
  EXPECT_EQ(out[1].entries, (Entries{{"NSDQ", 300}}));

  // The depth counts groups; the buffer keeps its levels but no stale maker survives.
  ASSERT_EQ(grouper.group(book.bids(), 100, DepthSide::Bid, 1, out), 1u);
  EXPECT_EQ(price_key(out[0].price), 120'000);
  EXPECT_EQ(out[0].total_size, 675);
  EXPECT_EQ(out[0].entries, (Entries{{"NSDQ", 400}, {"ARCA", 200}, {"EDGX", 75}}));
}

// After the six trades 12.40 holds 250, 12.42 holds 300, 12.45 holds 50 and 12.47 holds 200.
// Ranges include both ends. The five-cent bid group at 12.40 covers keys 124'000 to 124'499 and so
// sums 250 + 300, while the ask group at 12.45 covers 124'001 to 124'500 and sums 300 + 50.
TEST(VolumeAtPrice, SumsOverALevelsPricesAndMarksTheBusiest) {
  VolumeAtPrice v;
  EXPECT_EQ(v.busiest(), std::nullopt);
  for (auto [price, size] :
       {std::pair{12.40, 100}, {12.42, 300}, {12.45, 50}, {12.47, 200}, {12.40, 150}, {12.42, 0}}) {
    v.add(price_key(price), size);
  }
  struct Case {
    const char* name;
    std::int64_t key;
    int ticks;
    DepthSide side;
    std::int64_t traded;
  };
  const Case cases[] = {
      {"one price", 124'200, 0, DepthSide::Bid, 300},
      {"a price traded twice", 124'000, 0, DepthSide::Ask, 250},
      {"no trade there", 124'100, 0, DepthSide::Bid, 0},
      {"bid group 12.40 holds 12.40 to 12.4499", 124'000, 5, DepthSide::Bid, 550},
      {"ask group 12.45 holds 12.4001 to 12.45", 124'500, 5, DepthSide::Ask, 350},
      {"ask group 12.50", 125'000, 5, DepthSide::Ask, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [lo, hi] = level_key_range(c.key, c.ticks, c.side);
    EXPECT_EQ(v.traded(lo, hi), c.traded);
  }
  EXPECT_EQ(v.busiest(), 124'200);
  // 250 + 51 = 301, one more than the 300 at 12.42, so the busiest price has to be checked again
  // on an add.
  v.add(124'000, 51);  // 12.40 passes 12.42
  EXPECT_EQ(v.busiest(), 124'000);
}

// With a limit of 4096 prices, the last add brings the 4097th. Key 0 is then 104'096 away from the
// newest price and the next candidate just 4'095, so key 0 goes, even though it has the largest
// volume.
TEST(VolumeAtPrice, KeepsABoundedNumberOfPricesDroppingTheFarthest) {
  VolumeAtPrice v;
  v.add(0, 1'000'000);  // the busiest, far below everything after
  for (std::int64_t k = 1; k <= static_cast<std::int64_t>(VolumeAtPrice::kMaxPrices); ++k) {
    v.add(100'000 + k, 1);
  }
  EXPECT_EQ(v.size(), VolumeAtPrice::kMaxPrices);
  EXPECT_EQ(v.traded(0, 0), 0);
  // The remaining prices hold one share apiece; in this tie the lowest key is expected.
  EXPECT_EQ(v.busiest(), 100'001);  // found again among what is left
  EXPECT_EQ(v.traded(100'001, 100'000 + VolumeAtPrice::kMaxPrices), 4096);
}

namespace {

// Applies `u` at `at` to the book and feeds its size changes to the tally, as the depth
// forwarder does.
void apply(L2Book& book, LadderTally& tally, DepthUpdate u, std::int64_t at) {
  // The old row has to be looked up and compared before apply_update runs, since afterwards the
  // book holds the new row and the size difference is gone. For the same reason `u` is moved from
  // in the last step only.
  const BookSide& side = u.side == DepthSide::Bid ? book.bids() : book.asks();
  const auto it = side.find(u.position);
  std::vector<FlowChange> changes;
  // A null previous row means the position was empty, so the whole new size counts as added.
  flow_changes(u, it == side.end() ? nullptr : &it->second, at, changes);
  for (const auto& c : changes) tally.on_change(c);
  book.apply_update(std::move(u));
}

}  // namespace

TEST(LevelFlow, AddedMinusPulledOverTheWindowNotCountingTrades) {
  const std::int64_t t0 = 1'000 * kSecond;
  L2Book book("TEST");
  LadderTally tally;
  const std::int64_t k1240 = 124'000;
  const std::int64_t k1241 = 124'100;
  apply(book, tally, bid(0, 12.40, 500), t0);            // stacked 500
  apply(book, tally, bid(0, 12.40, 300), t0 + kSecond);  // pulled 200
  // Must come before on_trade, which compares the trade's price with the touch to choose the side
  // that gets the size back.
  tally.set_touch(book.best_bid(), book.best_ask());
  tally.on_trade(TradeUpdate{"", "", 12.40, 100, 0}, t0 + 2 * kSecond);
  apply(book, tally, bid(0, 12.40, 200), t0 + 2 * kSecond);  // taken by the trade
  apply(book, tally, bid(0, 12.41, 200), t0 + 3 * kSecond);  // moved up a cent
  auto delete_row = bid(1, 12.40, 0);
  apply(book, tally, delete_row, t0 + 3 * kSecond);  // no row there: nothing

  struct Case {
    const char* name;
    std::int64_t now;
    std::int64_t lo, hi;
    std::int64_t net;
  };
  // Records later than `now` are left out, which is why the question about two seconds gives 300
  // although the move is already recorded. A record exactly ten seconds old is out too: at eleven
  // seconds the one from second 1 no longer counts, leaving 100 - 100 - 200 = -200.
  const Case cases[] = {
      {"12.40 after all of it", t0 + 3 * kSecond, k1240, k1240, 500 - 200 - 200},
      {"12.41", t0 + 3 * kSecond, k1241, k1241, 200},
      {"both, as one group", t0 + 3 * kSecond, k1240, k1241 + 399, 300},
      {"before the move", t0 + 2 * kSecond, k1240, k1240, 300},
      // Ten seconds on, the first two records are out of the window.
      {"12.40 later", t0 + 11 * kSecond, k1240, k1240, -200},
      {"all gone", t0 + 14 * kSecond, k1240, k1241, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tally.flow(DepthSide::Bid).net(c.lo, c.hi, c.now), c.net);
  }
  EXPECT_EQ(tally.traded.traded(k1240, k1240), 100);
  // A record at the later time moves the window itself: the same answer from the running sum.
  tally.on_change(FlowChange{t0 + 11 * kSecond, 1, 1, DepthSide::Bid});
  EXPECT_EQ(tally.flow(DepthSide::Bid).net(k1240, k1240, t0 + 11 * kSecond), -200);
  // The 200 added at 12.41 is eight seconds old here, so it is still inside the window.
  EXPECT_EQ(tally.flow(DepthSide::Bid).net(k1241, k1241, t0 + 11 * kSecond), 200);

  // A record older than the window the flow has reached changes nothing.
  tally.on_change(FlowChange{t0 + 30 * kSecond, k1240, 7, DepthSide::Bid});
  tally.on_change(FlowChange{t0, k1240, 1'000, DepthSide::Bid});
  EXPECT_EQ(tally.flow(DepthSide::Bid).net(k1240, k1240, t0 + 30 * kSecond), 7);
}

TEST(LadderTally, ATradeGivesBackTheSizeOfTheSideItTookFrom) {
  // The touch is 12.40 / 12.45; a trade at or through a side took that side's size, one inside
  // the spread took no shown size.
  struct Case {
    const char* name;
    double price;
    std::int64_t bid;
    std::int64_t ask;
  };
  const Case cases[] = {
      {"at the bid", 12.40, 100, 0},      {"through the bid", 12.38, 100, 0},
      {"at the ask", 12.45, 0, 100},      {"through the ask", 12.47, 0, 100},
      {"inside the spread", 12.42, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tally per case keeps one trade's flow and volume out of the next case's sums.
    LadderTally tally;
    tally.set_touch(12.40, 12.45);
    tally.on_trade(TradeUpdate{"", "", c.price, 100, 0}, kSecond);
    const std::int64_t key = price_key(c.price);
    // The size is given back at the trade's own price: a trade at 12.38 shows under 12.38, not
    // under the bid of 12.40.
    EXPECT_EQ(tally.flow(DepthSide::Bid).net(key, key, kSecond), c.bid);
    EXPECT_EQ(tally.flow(DepthSide::Ask).net(key, key, kSecond), c.ask);
    // Traded volume counts wherever the price lies, even inside the spread where neither side gets
    // size back.
    EXPECT_EQ(tally.traded.traded(key, key), 100);
  }
}
