/*
 * Checks how depth rows, addressed by side and position, become best prices, a spread and price
 * levels. Small builders make updates, book_of applies them in order to a fresh book, and rows_of
 * and levels_of flatten the result into standard types that compare in one assertion. The row
 * container is also tested alone, against std::map, since the book and the aggregation both rest
 * on its ordering by position. Aggregation groups rows by price_key, so the rounding cases there
 * explain which prices share a level. Most tests are tables of cases, each naming itself through
 * SCOPED_TRACE.
 */
#include "model/book.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

using namespace quillmere;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The two ends of the 64-bit range, where price keys and level totals must stop instead of
// wrapping round.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The arguments come in the order the cases read best, position before price and size, while
// DepthUpdate takes position after them. Both orders convert silently between numbers, so a swap
// here would compile.
DepthUpdate row(DepthSide side, std::int32_t position, double price, std::int64_t size,
                std::string mm = "MM", DepthOperation op = DepthOperation::Insert) {
  return DepthUpdate{std::move(mm), price, size, position, side, op};
}
DepthUpdate bid(std::int32_t position, double price, std::int64_t size, std::string mm = "MM") {
  return row(DepthSide::Bid, position, price, size, std::move(mm));
}
DepthUpdate ask(std::int32_t position, double price, std::int64_t size, std::string mm = "MM") {
  return row(DepthSide::Ask, position, price, size, std::move(mm));
}
// Takes the operation as a raw byte so that cases can pass values such as 3 and 255. In the cases
// below 1 updates and 2 deletes.
DepthUpdate with_op(DepthUpdate u, std::uint8_t op) {
  u.operation = static_cast<DepthOperation>(op);
  return u;
}

// The order of the updates matters: a later one for the same side and position replaces or removes
// what an earlier one stored.
L2Book book_of(const std::vector<DepthUpdate>& updates) {
  L2Book book("TEST");
  for (const auto& u : updates) book.apply_update(u);
  return book;
}

using Rows = std::map<std::int32_t, std::tuple<std::string, double, std::int64_t>>;

// Keyed by position, so this comparison says nothing about iteration order, which the random test
// checks. A position yielded twice would be dropped by emplace, which is one reason to compare
// size() separately.
Rows rows_of(const BookSide& side) {
  Rows out;
  for (const auto& [position, entry] : side) {
    out.emplace(position, std::tuple{entry.market_maker, entry.price, entry.size});
  }
  return out;
}

// A level as (price, total, entries) so whole aggregations compare in one assertion.
using Level = std::tuple<double, std::int64_t, std::vector<std::pair<std::string, std::int64_t>>>;

// Prices are compared exactly, so a level must carry the price of one of its rows. A price rebuilt
// from the key would fail: 10.00001 has key 100000, which would give back 10.0.
std::vector<Level> levels_of(const std::vector<AggregatedLevel>& levels) {
  std::vector<Level> out;
  for (const auto& l : levels) out.emplace_back(l.price, l.total_size, l.entries);
  return out;
}

}  // namespace

TEST(L2Book, NewBookIsEmpty) {
  L2Book book("AAPL");
  EXPECT_EQ(book.symbol(), "AAPL");
  EXPECT_EQ(book.update_count(), 0u);
  EXPECT_TRUE(book.bids_empty());
  EXPECT_TRUE(book.asks_empty());
  // A side without rows has no best price at all, rather than a price of 0, and the spread needs
  // both sides.
  EXPECT_FALSE(book.best_bid());
  EXPECT_FALSE(book.best_ask());
  EXPECT_FALSE(book.spread());
  EXPECT_TRUE(L2Book::aggregate(book.bids(), 10, true).empty());
  EXPECT_TRUE(L2Book::aggregate(book.asks(), 10, false).empty());
}

TEST(L2Book, BestPricesAndSpread) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    std::optional<double> best_bid, best_ask, spread;
  };
  // The spread is best ask minus best bid, with its sign kept: a bid of 10.00 against an ask of
  // 9.99 gives -0.01, not 0. After a delete the best is found among the rows left, here 9.99.
  const Case cases[] = {
      {"one bid only", {bid(0, 10.00, 100)}, 10.00, std::nullopt, std::nullopt},
      {"one ask only", {ask(0, 10.02, 100)}, std::nullopt, 10.02, std::nullopt},
      {"normal", {bid(0, 10.00, 100), ask(0, 10.02, 100)}, 10.00, 10.02, 0.02},
      {"crossed", {bid(0, 10.00, 100), ask(0, 9.99, 100)}, 10.00, 9.99, -0.01},
      {"locked", {bid(0, 10.00, 100), ask(0, 10.00, 100)}, 10.00, 10.00, 0.0},
      // Best comes from the rows, whatever their positions.
      {"best is not position 0",
       {bid(0, 9.98, 1), bid(1, 10.01, 1), bid(7, 9.50, 1), ask(0, 10.05, 1), ask(3, 10.03, 1),
        ask(-2, 10.04, 1)},
       10.01,
       10.03,
       0.02},
      {"deleted best falls back",
       {bid(0, 10.00, 1), bid(1, 9.99, 1), with_op(bid(0, 10.00, 1), 2)},
       9.99,
       std::nullopt,
       std::nullopt},
      // A number always beats NaN; NaN alone still counts as a price and must not trap.
      {"NaN ranks below numbers",
       {bid(0, kNaN, 1), bid(1, 10.00, 1), bid(2, kNaN, 1), ask(0, kNaN, 1), ask(1, 10.02, 1)},
       10.00,
       10.02,
       0.02},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    L2Book book = book_of(c.updates);
    // Best prices are copies of row prices, so they must match exactly. The spread is a
    // subtraction and gets a tolerance, as 10.02 - 10.00 is not exactly 0.02 in doubles.
    EXPECT_EQ(book.best_bid(), c.best_bid);
    EXPECT_EQ(book.best_ask(), c.best_ask);
    // Has to stop the test on a mismatch, because the next check dereferences the optional.
    ASSERT_EQ(book.spread().has_value(), c.spread.has_value());
    if (c.spread) {
      EXPECT_NEAR(*book.spread(), *c.spread, 1e-9);
    }
  }
}

// Kept out of the table above because NaN never equals itself, so an EXPECT_EQ on the best price
// would fail even when the result is right. The NaN bid also carries through the subtraction into
// the spread.
TEST(L2Book, AllNaNSideDoesNotTrap) {
  L2Book book = book_of({bid(0, kNaN, 1), ask(0, 10.0, 1)});
  ASSERT_TRUE(book.best_bid());
  EXPECT_TRUE(std::isnan(*book.best_bid()));
  ASSERT_TRUE(book.spread());
  EXPECT_TRUE(std::isnan(*book.spread()));
}

TEST(L2Book, ApplyUpdate) {
  struct Case {
    const char* name;
    std::vector<DepthUpdate> updates;
    Rows bids, asks;
  };
  // The position alone picks the row. Insert and update both store the row given, and a size of 0
  // removes it under either. Nothing moves up to close a gap: after the delete at position 2, the
  // row at 3 stays at 3. In the last case -1 goes by size 0 and 5000 by delete, leaving the two
  // extreme positions, 1023 and 1024.
  const Case cases[] = {
      {"insert overwrites the row at its position",
       {bid(0, 10.00, 100, "A"), bid(0, 10.05, 200, "B")},
       {{0, {"B", 10.05, 200}}},
       {}},
      {"update creates a missing row",
       {with_op(ask(4, 10.1, 5, "X"), 1)},
       {},
       {{4, {"X", 10.1, 5}}}},
      {"update with size 0 removes", {bid(0, 10.0, 100), with_op(bid(0, 10.0, 0), 1)}, {}, {}},
      {"insert with size 0 removes", {bid(0, 10.0, 100), bid(0, 10.0, 0)}, {}, {}},
      {"insert with size 0 on an empty position stores nothing", {bid(3, 10.0, 0)}, {}, {}},
      {"delete removes whatever its price and size",
       {bid(1, 10.0, 100), with_op(bid(1, 0, 7), 2)},
       {},
       {}},
      {"delete of a missing row is harmless",
       {bid(0, 10.0, 1), with_op(bid(5, 10.0, 1), 2)},
       {{0, {"MM", 10.0, 1}}},
       {}},
      {"operation byte 3 deletes", {ask(2, 10.0, 1), with_op(ask(2, 10.0, 1), 3)}, {}, {}},
      {"operation byte 255 deletes", {ask(2, 10.0, 1), with_op(ask(2, 10.0, 1), 255)}, {}, {}},
      {"any side byte but 0 is the ask side",
       {row(static_cast<DepthSide>(7), 0, 10.0, 1)},
       {},
       {{0, {"MM", 10.0, 1}}}},
      {"sides are independent",
       {bid(0, 10.0, 1), ask(0, 10.1, 2), with_op(ask(0, 0, 0), 2)},
       {{0, {"MM", 10.0, 1}}},
       {}},
      {"rows never shift on insert or delete",
       {bid(0, 10.0, 1), bid(1, 9.9, 1), bid(2, 9.8, 1), bid(3, 9.7, 1), bid(1, 9.95, 4),
        with_op(bid(2, 0, 0), 2)},
       {{0, {"MM", 10.0, 1}}, {1, {"MM", 9.95, 4}}, {3, {"MM", 9.7, 1}}},
       {}},
      {"negative and huge positions are ordinary rows",
       {bid(-1, 9.0, 1), bid(std::numeric_limits<std::int32_t>::min(), 8.0, 2),
        bid(std::numeric_limits<std::int32_t>::max(), 7.0, 3), bid(5000, 6.0, 4), bid(1023, 5.0, 5),
        bid(1024, 4.0, 6), with_op(bid(5000, 0, 0), 2), bid(-1, 9.5, 0)},
       {{std::numeric_limits<std::int32_t>::min(), {"MM", 8.0, 2}},
        {1023, {"MM", 5.0, 5}},
        {1024, {"MM", 4.0, 6}},
        {std::numeric_limits<std::int32_t>::max(), {"MM", 7.0, 3}}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    L2Book book = book_of(c.updates);
    EXPECT_EQ(rows_of(book.bids()), c.bids);
    EXPECT_EQ(rows_of(book.asks()), c.asks);
    EXPECT_EQ(book.bids().size(), c.bids.size());
    EXPECT_EQ(book.bids_empty(), c.bids.empty());
    EXPECT_EQ(book.asks_empty(), c.asks.empty());
    // Every call counts, whatever it did.
    EXPECT_EQ(book.update_count(), c.updates.size());
  }
}

// The row container against std::map under a long random mix of writes, across the vector
// range, its edge, negative and large positions; contents and ascending order must agree.
TEST(BookSide, MatchesOrderedMapUnderRandomWrites) {
  // The fixed seed makes every run use the same writes, so a failing step number can be
  // reproduced.
  std::mt19937 rng(12345);
  const std::int32_t interesting[] = {-1000000,
                                      -2,
                                      -1,
                                      1022,
                                      1023,
                                      1024,
                                      1025,
                                      70000,
                                      std::numeric_limits<std::int32_t>::max(),
                                      std::numeric_limits<std::int32_t>::min()};
  BookSide side;
  std::map<std::int32_t, BookEntry> model;
  for (int step = 0; step < 20000; ++step) {
    // One write in four takes a position from the list; the others fall in 0 to 59. That range is
    // small enough for positions to come up again and again, so overwrites and erases of existing
    // rows are common.
    const std::int32_t position = rng() % 4 == 0 ? interesting[rng() % std::size(interesting)]
                                                 : static_cast<std::int32_t>(rng() % 60);
    switch (rng() % 3) {
      case 0:
      case 1: {
        // Price and size both come from the step number, so a row left over from an earlier write
        // cannot pass for the latest one.
        BookEntry e{"M" + std::to_string(step % 17), 100.0 + step, static_cast<int>(step)};
        side.insert_or_assign(position, e);
        model.insert_or_assign(position, e);
        break;
      }
      default:
        // The return value is compared too: 1 if a row was removed and 0 if there was none, as
        // with std::map.
        EXPECT_EQ(side.erase(position), model.erase(position));
    }
    // A full comparison costs time in proportion to the rows held, so it runs every 97 steps and
    // then after each of the last 99, from 19901 on.
    if (step % 97 == 0 || step > 19900) {
      ASSERT_EQ(side.size(), model.size()) << "step " << step;
      std::vector<std::int32_t> got_order, want_order;
      for (const auto& [p, e] : side) got_order.push_back(p);
      side.for_each([&](std::int32_t p, const BookEntry&) { want_order.push_back(p); });
      EXPECT_EQ(got_order, want_order) << "iterators and for_each disagree at step " << step;
      // The vector first held the order given by for_each and is reused here for the order of the
      // model.
      want_order.clear();
      for (const auto& [p, e] : model) {
        want_order.push_back(p);
        ASSERT_TRUE(side.contains(p));
        EXPECT_EQ(side.at(p).market_maker, e.market_maker);
        EXPECT_EQ(side.find(p)->second.size, e.size);
      }
      ASSERT_EQ(got_order, want_order) << "step " << step;
    }
  }
  // 61 lies outside 0 to 59 and is not in the list, so it was never written.
  EXPECT_FALSE(side.contains(61));
  EXPECT_THROW(side.at(61), std::out_of_range);
  side.clear();
  EXPECT_TRUE(side.empty());
  EXPECT_EQ(side.begin(), side.end());
}

TEST(BookSide, MapStyleConstructionAndIndexing) {
  // As with std::map, the first of two entries for the same position wins, so "dup" is dropped.
  // The entries are given out of order and must come out sorted, with -4 first.
  BookSide side{{3, {"C", 1.0, 3}}, {-4, {"N", 2.0, 4}}, {3, {"dup", 9.0, 9}}, {0, {"A", 3.0, 1}}};
  EXPECT_EQ(rows_of(side), (Rows{{-4, {"N", 2.0, 4}}, {0, {"A", 3.0, 1}}, {3, {"C", 1.0, 3}}}));
  // emplace on a taken position changes nothing and returns false; the row at 3 still has its
  // maker "C" at the end.
  EXPECT_FALSE(side.emplace(3, {"other", 5.0, 5}).second);
  EXPECT_TRUE(side.insert({7, {"G", 7.0, 7}}).second);
  // operator[] gives a reference to the stored row, so setting one field leaves the others as they
  // were.
  side[7].size = 70;
  side[3].size = 30;
  EXPECT_EQ(side.size(), 4u);
  EXPECT_EQ(side.at(7).size, 70);
  EXPECT_EQ(side.at(7).market_maker, "G");
  EXPECT_EQ(side.at(3).market_maker, "C");
  // A slot that held a row and was emptied comes back fresh through operator[].
  side.erase(0);
  // Position 0 held "A" before the erase; an empty name shows that the new row does not inherit
  // the old contents.
  EXPECT_EQ(side[0].market_maker, "");
}

TEST(PriceKey, RoundsHalfAwayFromZeroAndSaturates) {
  struct Case {
    double price;
    std::int64_t key;
  };
  // The key is the price times 10000, rounded. 0.03125 is exact in binary and scales to 312.5, so
  // it tells rounding away from zero (313) from rounding to even (312). 9.2e14 scales to 9.2e18,
  // which still fits in 64 bits, while 1e15 scales to 1e19 and stops at the maximum. NaN needs a
  // result of its own, 0, since converting it straight to an integer is undefined in C++.
  const Case cases[] = {
      {10.00004, 100000},
      {10.00001, 100000},
      {10.00006, 100001},
      {0.0, 0},
      {-0.0, 0},
      {0.03125, 313},  // exactly 312.5 after scaling
      {-0.03125, -313},
      {0.03124, 312},
      {-10.00006, -100001},
      {9.2e14, 9200000000000000000},
      {1e15, kMax},
      {-1e15, kMin},
      {1e300, kMax},
      {-1e300, kMin},
      {kInf, kMax},
      {-kInf, kMin},
      {kNaN, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.price);
    EXPECT_EQ(price_key(c.price), c.key);
  }
}

TEST(L2Book, Aggregate) {
  using Entries = std::vector<std::pair<std::string, std::int64_t>>;
  struct Case {
    const char* name;
    BookSide rows;
    std::size_t max_levels;
    bool descending;
    std::vector<Level> levels;
  };
  // It is the key, not the distance, that decides whether prices merge. 10.00004 and 10.00001 both
  // have key 100000 and share a level, priced 10.00001 because position 2 is lower than 5.
  // 10.00006 and 10.00004 are closer together, but their keys are 100001 and 100000, so they stay
  // apart. Within a level entries go by size, largest first, then by position: 20 leads, and the
  // four 10s follow at -3, 1, 9 and 2000. The limit applies after sorting, so it keeps the best
  // prices.
  const Case cases[] = {
      {"sizes summed, entries largest first",
       {{0, {"A", 10.00, 100}}, {1, {"B", 10.00, 300}}, {2, {"C", 9.99, 50}}},
       10,
       true,
       {{10.00, 400, Entries{{"B", 300}, {"A", 100}}}, {9.99, 50, Entries{{"C", 50}}}}},
      {"prices within a ten-thousandth share a level priced by the lowest position",
       {{5, {"A", 10.00004, 1}}, {2, {"B", 10.00001, 2}}},
       10,
       true,
       {{10.00001, 3, Entries{{"B", 2}, {"A", 1}}}}},
      {"prices across a key boundary make two levels",
       {{0, {"A", 10.00006, 1}}, {1, {"B", 10.00004, 2}}},
       10,
       true,
       {{10.00006, 1, Entries{{"A", 1}}}, {10.00004, 2, Entries{{"B", 2}}}}},
      {"asks ascending, cut to max_levels",
       {{0, {"A", 10.03, 1}}, {1, {"B", 10.01, 2}}, {2, {"C", 10.02, 3}}},
       2,
       false,
       {{10.01, 2, Entries{{"B", 2}}}, {10.02, 3, Entries{{"C", 3}}}}},
      {"bids descending, cut to max_levels",
       {{0, {"A", 10.03, 1}}, {1, {"B", 10.01, 2}}, {2, {"C", 10.02, 3}}},
       2,
       true,
       {{10.03, 1, Entries{{"A", 1}}}, {10.02, 3, Entries{{"C", 3}}}}},
      {"max_levels 0 gives nothing", {{0, {"A", 10.0, 1}}}, 0, true, {}},
      {"fewer levels than asked keeps them all",
       {{0, {"A", 10.0, 1}}},
       5,
       false,
       {{10.0, 1, Entries{{"A", 1}}}}},
      {"equal sizes keep ascending position, across sparse and vector rows",
       {{9, {"P9", 5.0, 10}},
        {2000, {"P2000", 5.0, 10}},
        {1, {"P1", 5.0, 10}},
        {-3, {"N3", 5.0, 10}},
        {4, {"P4", 5.0, 20}}},
       10,
       false,
       {{5.0, 60, Entries{{"P4", 20}, {"N3", 10}, {"P1", 10}, {"P9", 10}, {"P2000", 10}}}}},
      {"negative sizes count as they are",
       {{0, {"A", 1.0, -5}}, {1, {"B", 1.0, 2}}},
       3,
       true,
       {{1.0, -3, Entries{{"B", 2}, {"A", -5}}}}},
      {"totals saturate instead of wrapping",
       {{0, {"A", 1.0, kMax}}, {1, {"B", 1.0, kMax}}, {2, {"C", 2.0, kMin}}, {3, {"D", 2.0, -1}}},
       3,
       true,
       {{2.0, kMin, Entries{{"D", -1}, {"C", kMin}}},
        {1.0, kMax, Entries{{"A", kMax}, {"B", kMax}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(levels_of(L2Book::aggregate(c.rows, c.max_levels, c.descending)), c.levels);
    // Rows held in a plain hash map give the same levels, ties included.
    const std::unordered_map<std::int32_t, BookEntry> hashed(c.rows.begin(), c.rows.end());
    // A hash map yields its rows in no useful order, so aggregate cannot count on meeting the
    // lowest position first. It must compare positions itself, both to choose the price of a level
    // and to order entries of equal size.
    EXPECT_EQ(levels_of(L2Book::aggregate(hashed, c.max_levels, c.descending)), c.levels);
  }
}

// NaN prices have no required order; they must not trap and must not disturb the numbers.
TEST(L2Book, AggregateWithNaNPricesKeepsNumbersInOrder) {
  // The NaN rows sit first and in the middle, where a plain < comparison, which is false for NaN
  // either way, could upset the sorting of the numbers around them.
  BookSide rows{{0, {"N", kNaN, 1}},
                {1, {"A", 10.01, 2}},
                {2, {"B", 10.03, 3}},
                {3, {"M", kNaN, 4}},
                {4, {"C", 10.02, 5}}};
  for (bool descending : {true, false}) {
    SCOPED_TRACE(descending);
    auto levels = L2Book::aggregate(rows, 10, descending);
    // Five rows make four levels, because the two NaN rows share one: their sizes 1 and 4 give the
    // total of 5 checked below.
    ASSERT_EQ(levels.size(), 4u);
    const std::vector<double> numbers =
        descending ? std::vector{10.03, 10.02, 10.01} : std::vector{10.01, 10.02, 10.03};
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(levels[i].price, numbers[i]);
    // The NaN level comes last in both directions, so it cannot push a real price out when the
    // list is cut, as in the call for three levels.
    EXPECT_TRUE(std::isnan(levels[3].price));
    EXPECT_EQ(levels[3].total_size, 5);
    EXPECT_EQ(L2Book::aggregate(rows, 3, descending).size(), 3u);
  }
}

// Runs the same aggregation on rows that came in through apply_update. The limit of 1 drops the
// bid level at 9.99, and the ask at position 1 comes before the one at position 0 because its
// price is lower.
TEST(L2Book, AggregateFromBookSides) {
  L2Book book = book_of({bid(0, 10.00, 100, "A"), bid(1, 10.00, 300, "B"), bid(2, 9.99, 50, "C"),
                         ask(0, 10.02, 10, "D"), ask(1, 10.01, 20, "E")});
  EXPECT_EQ(levels_of(L2Book::aggregate(book.bids(), 1, true)),
            (std::vector<Level>{{10.00, 400, {{"B", 300}, {"A", 100}}}}));
  EXPECT_EQ(levels_of(L2Book::aggregate(book.asks(), 10, false)),
            (std::vector<Level>{{10.01, 20, {{"E", 20}}}, {10.02, 10, {{"D", 10}}}}));
}
