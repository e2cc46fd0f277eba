// The simulator's market model and fault decisions: the depth table it describes must be one a
// position-keyed mirror can follow exactly, prices and sizes must look like a real book, and a
// seed must replay the same market.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <string>

#include "envelopes.hpp"
#include "faults.hpp"
#include "market.hpp"

using namespace quillmere::sim;
using namespace std::chrono_literals;

namespace {

// Rounds to the nearest cent instead of truncating, because a decimal price is rarely exact in
// binary: 4.35 * 100.0 comes out just under 435, and a plain cast would give 434.
std::int64_t to_ticks(double price) {
  return std::llround(price * 100.0);
}

// The tolerance applies to the price already scaled to cents, so it absorbs floating-point noise
// only. A price such as 1.005 lies about half a cent off the grid and fails.
bool on_tick_grid(double price) {
  return std::fabs(price * 100.0 - std::round(price * 100.0)) < 1e-6;
}

// What a consumer keeps: rows by side and position, exactly as announced. Stricter than the
// viewer's book, it insists that inserts land on free positions and updates and deletes on
// live ones, which is what a stable-position table promises.
class Mirror {
 public:
  // The maker is an owned string, so a row outlives the event or snapshot it was filled from. The
  // defaulted equality is what lets matches() compare whole maps at once.
  struct Row {
    std::int64_t price;
    std::int64_t size;
    std::string maker;
    bool operator==(const Row&) const = default;
  };

  // Snapshot entries of size zero are free positions and are left out, so the presence of a key
  // alone means that the row is live. apply() depends on that.
  explicit Mirror(const Market& market) {
    for (Side side : {Side::Bid, Side::Ask}) {
      for (const auto& entry : market.snapshot(side)) {
        if (entry.size > 0)
          rows(side)[entry.position] = {to_ticks(entry.price), entry.size,
                                        std::string(entry.maker)};
      }
    }
  }

  ::testing::AssertionResult apply(const DepthChange& d, std::int32_t positions) {
    if (d.position < 0 || d.position >= positions) {
      return ::testing::AssertionFailure() << "position " << d.position << " out of range";
    }
    // Checked before the operation is looked at, so a delete must carry a positive price on the
    // cent grid as well.
    if (!on_tick_grid(d.price) || d.price <= 0) {
      return ::testing::AssertionFailure() << "price " << d.price << " off the cent grid";
    }
    auto& side = rows(d.side);
    // Taken with contains() before anything is written, since operator[] would create the row and
    // make every position look live.
    const bool live = side.contains(d.position);
    switch (d.op) {
      case RowOp::Insert:
      case RowOp::Update:
        // One comparison covers both mistakes. An insert over a live row gives true == true and an
        // update of a free row gives false == false; the two legal pairings differ and pass.
        if ((d.op == RowOp::Insert) == live) {
          return ::testing::AssertionFailure()
                 << (live ? "insert over a live row" : "update of a free row") << " at "
                 << d.position;
        }
        if (d.size <= 0 || d.size % 100 != 0) {
          return ::testing::AssertionFailure() << "size " << d.size << " is not a round lot";
        }
        // Reached for an update only once the row is known to be live, so operator[] adds nothing
        // here. A position that is to show another price has to be deleted and inserted again.
        if (d.op == RowOp::Update && side[d.position].price != to_ticks(d.price)) {
          return ::testing::AssertionFailure() << "an update moved the row's price";
        }
        // An update replaces the maker along with the size; only the price is held fixed.
        side[d.position] = {to_ticks(d.price), d.size, std::string(d.maker)};
        break;
      case RowOp::Delete:
        if (!live) return ::testing::AssertionFailure() << "delete of a free row at " << d.position;
        if (d.size != 0) return ::testing::AssertionFailure() << "delete with a size";
        side.erase(d.position);
        break;
    }
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult matches(const Market& market) const {
    for (Side side : {Side::Bid, Side::Ask}) {
      // Rebuilds the expected rows with the same zero-size filter as the constructor, so a row
      // missing on either side shows up as a difference. The tests call this only when settled()
      // holds.
      std::map<std::int32_t, Row> expected;
      for (const auto& entry : market.snapshot(side)) {
        if (entry.size > 0)
          expected[entry.position] = {to_ticks(entry.price), entry.size, std::string(entry.maker)};
      }
      if (expected != rows(side)) {
        return ::testing::AssertionFailure() << (side == Side::Bid ? "bids" : "asks") << " differ";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Book-shaped: uncrossed, every level with one to five distinct makers.
  ::testing::AssertionResult well_formed(const Market& market) const {
    for (Side side : {Side::Bid, Side::Ask}) {
      std::map<std::int64_t, std::set<std::string>> levels;
      for (const auto& [position, row] : rows(side)) {
        // Makers are gathered per price, and insert().second is false when that maker already has
        // a row at the same price, whatever the two positions are.
        if (!levels[row.price].insert(row.maker).second) {
          return ::testing::AssertionFailure() << row.maker << " quotes twice at " << row.price;
        }
      }
      if (static_cast<int>(levels.size()) != market.levels_per_side()) {
        return ::testing::AssertionFailure()
               << levels.size() << " levels instead of " << market.levels_per_side();
      }
      for (const auto& [price, makers] : levels) {
        // Only the upper limit needs a check: a price gets into the map through a row, so it has
        // at least one maker.
        if (makers.size() > static_cast<std::size_t>(Market::kMaxMakersPerLevel)) {
          return ::testing::AssertionFailure() << makers.size() << " makers at " << price;
        }
      }
      // The map sorts prices upwards, so the best bid is its last key and the best ask its first.
      const auto best = side == Side::Bid ? levels.rbegin()->first : levels.begin()->first;
      const auto expected = side == Side::Bid ? market.best_bid_ticks() : market.best_ask_ticks();
      if (best != expected)
        return ::testing::AssertionFailure() << "best price " << best << " != " << expected;
    }
    // The loop has already tied both market prices to the mirrored rows, so this covers the mirror
    // too. Equal prices fail as well, not only a bid above the ask.
    if (market.best_bid_ticks() >= market.best_ask_ticks()) {
      return ::testing::AssertionFailure() << "crossed book";
    }
    return ::testing::AssertionSuccess();
  }

  // Gives zero when no row is left at the price, which the trade test relies on when a print uses
  // up the whole touch.
  std::int64_t level_size(Side side, std::int64_t price) const {
    std::int64_t total = 0;
    for (const auto& [position, row] : rows(side)) total += row.price == price ? row.size : 0;
    return total;
  }

  // Adds up the rows at each price first, so this is a median over levels and not over single
  // orders. With an even count it takes the upper middle: 100, 200, 300, 400 gives index 2, which
  // is 300. An empty side gives 0.
  std::int64_t median_level(Side side) const {
    std::map<std::int64_t, std::int64_t> levels;
    for (const auto& [position, row] : rows(side)) levels[row.price] += row.size;
    std::vector<std::int64_t> totals;
    for (const auto& [price, total] : levels) totals.push_back(total);
    std::sort(totals.begin(), totals.end());
    return totals.empty() ? 0 : totals[totals.size() / 2];
  }

  const std::map<std::int32_t, Row>& side_rows(Side side) const { return rows(side); }

  // Rows are ordered by position, so the whole side has to be scanned for its best price. An empty
  // side returns the starting extreme, which is worse than any real price.
  std::int64_t best(Side side) const {
    const auto& r = rows(side);
    std::int64_t best = side == Side::Bid ? INT64_MIN : INT64_MAX;
    for (const auto& [position, row] : r)
      best = side == Side::Bid ? std::max(best, row.price) : std::min(best, row.price);
    return best;
  }

 private:
  std::map<std::int32_t, Row>& rows(Side side) { return side == Side::Bid ? bids_ : asks_; }
  const std::map<std::int32_t, Row>& rows(Side side) const {
    return side == Side::Bid ? bids_ : asks_;
  }

  // Keyed by position, with live rows only. Key order says nothing about price order.
  std::map<std::int32_t, Row> bids_;
  std::map<std::int32_t, Row> asks_;
};

// A fixed instant keeps the tests independent of the wall clock. The trade test steps back twelve
// hours from it to reach midnight.
const auto kNoon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 12h;

}  // namespace

// Steps between the times handed to the market: a feed of a thousand messages a second, a
// slow one, and a whole batch handed out at one instant.
TEST(SimMarket, MirrorFollowsTheTableAndTheBookStaysWellFormed) {
  struct Case {
    const char* symbol;
    std::uint64_t seed;
    std::chrono::microseconds step;
  };
  for (const auto& [symbol, seed, step] :
       {Case{"ABAT", 1, 1ms}, Case{"NVDA", 99, 20ms}, Case{"X", 7, 0ms}}) {
    SCOPED_TRACE(symbol);
    Market market(symbol, seed);
    ASSERT_GE(market.levels_per_side(), Market::kMinLevels);
    ASSERT_LE(market.levels_per_side(), Market::kMaxLevels);
    Mirror mirror(market);
    ASSERT_TRUE(mirror.well_formed(market));
    int checks = 0;
    for (int i = 0; i < 100000; ++i) {
      // Time is computed from the index: 100000 events span 100 seconds at 1ms and about 33
      // minutes at 20ms, while a 0ms step passes the same instant on every call.
      const auto event = market.next(kNoon + i * step);
      if (const auto* d = std::get_if<DepthChange>(&event)) {
        ASSERT_TRUE(mirror.apply(*d, market.positions_per_side())) << "event " << i;
      }
      // Every depth change is applied, but the full comparison runs on at most 1031 of the events,
      // and only between changes that belong together, when the market reports itself settled.
      if (market.settled() && i % 97 == 0) {
        ASSERT_TRUE(mirror.matches(market)) << "event " << i;
        ASSERT_TRUE(mirror.well_formed(market)) << "event " << i;
        ++checks;
      }
    }
    // Without this the test could pass with hardly any comparison made, if the market were seldom
    // settled at the sampled events.
    EXPECT_GT(checks, 100);
  }
}

TEST(SimMarket, SnapshotNamesEveryPositionAndFreesTheUnused) {
  Market market("ABAT", 3);
  std::chrono::system_clock::time_point now = kNoon;
  // The clock moves for 5000 events and then stands still while the loop below calls next() until
  // the market is settled, so the snapshot is not taken halfway through a group of changes.
  for (int i = 0; i < 5000; ++i) market.next(now += 1ms);
  while (!market.settled()) market.next(now);
  for (Side side : {Side::Bid, Side::Ask}) {
    const auto rows = market.snapshot(side);
    ASSERT_EQ(static_cast<std::int32_t>(rows.size()), market.positions_per_side());
    int live = 0;
    for (std::size_t p = 0; p < rows.size(); ++p) {
      EXPECT_EQ(rows[p].position, static_cast<std::int32_t>(p));
      EXPECT_EQ(rows[p].side, side);
      if (rows[p].size == 0) {
        EXPECT_TRUE(rows[p].maker.empty());
      } else {
        ++live;
        EXPECT_FALSE(rows[p].maker.empty());
      }
    }
    // Several makers per level on average, and room left for more.
    EXPECT_GT(live, market.levels_per_side());
    EXPECT_LT(live, market.positions_per_side());
  }
}

// A trade takes its size from the touch it prints at: the level is that much smaller once the
// trade's changes are through, or it is gone and the touch has moved away. The clock runs
// through a whole day (a slow feed, so the market is always behind and trading).
TEST(SimMarket, TradesTakeTheirSizeFromTheTouchAndFeedVolumeAndVwap) {
  Market market("ABAT", 11);
  Mirror mirror(market);
  double volume = market.volume().total_volume;
  // Turns the opening average price back into a traded value, so that later prints can be added to
  // the market's starting totals.
  double notional = volume * market.volume().vwap;
  const auto midnight = kNoon - 12h;
  // Carries a print from its TradePrint event to the VolumeStats event that closes it.
  // level_before is the size resting at the touch before the trade's depth changes arrive.
  struct Taken {
    TradePrint print;
    Side side;
    std::int64_t level_before;
  };
  std::optional<Taken> last_trade;
  int trades = 0;
  int touches_used_up = 0;
  for (int i = 0; i < 60000; ++i) {
    // 60000 steps of 1440ms make exactly 24 hours. The last event falls at 23:59:58.56, so the
    // expected clock text never has to wrap past midnight.
    const auto now = midnight + i * 1440ms;
    const auto event = market.next(now);
    if (const auto* d = std::get_if<DepthChange>(&event)) {
      ASSERT_TRUE(mirror.apply(*d, market.positions_per_side()));
    } else if (const auto* t = std::get_if<TradePrint>(&event)) {
      // The order enforced is one trade, then its depth changes, then its volume. A second trade
      // may not start while one is still open.
      ASSERT_FALSE(last_trade) << "a trade before the previous one's volume";
      ++trades;
      const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::seconds>(now - midnight));
      EXPECT_EQ(t->time_text(), fmt::format("{:02}:{:02}:{:02}", clock.hours().count(),
                                            clock.minutes().count(), clock.seconds().count()));
      EXPECT_TRUE(t->size > 0 && t->size % 100 == 0) << t->size;
      EXPECT_FALSE(t->exchange.empty());
      const auto price = to_ticks(t->price);
      // The print's side is inferred from its price: a match with the best ask means the ask, and
      // anything else is taken as the bid. The assertion that follows then rejects a price that is
      // at neither touch.
      const Side side = price == mirror.best(Side::Ask) ? Side::Ask : Side::Bid;
      ASSERT_EQ(price, mirror.best(side))
          << "trade at " << price << " inside " << mirror.best(Side::Bid) << " x "
          << mirror.best(Side::Ask);
      const auto before = mirror.level_size(side, price);
      ASSERT_LE(t->size, before) << "more printed than rested at the touch";
      last_trade = Taken{*t, side, before};
    } else if (const auto* v = std::get_if<VolumeStats>(&event)) {
      ASSERT_TRUE(last_trade) << "volume without a trade";
      const auto& [print, side, before] = *last_trade;
      const auto price = to_ticks(print.price);
      // A print of 300 against a level of 800 must leave 500, and one of 800 must leave 0. Any
      // unrelated change to that level between the print and its volume would break the equality.
      EXPECT_EQ(mirror.level_size(side, price), before - print.size) << "event " << i;
      if (before == print.size) {
        ++touches_used_up;
        EXPECT_TRUE(side == Side::Ask ? mirror.best(side) > price : mirror.best(side) < price)
            << "a used-up touch stayed at " << price;
      }
      volume += static_cast<double>(print.size);
      notional += static_cast<double>(print.size) * print.price;
      // Must come after the last use of print, side and before, which are references into the
      // optional.
      last_trade.reset();
      EXPECT_DOUBLE_EQ(v->total_volume, volume);
      // The average is total value over total volume: 1000 shares at 10.00 and 100 at 10.11 give
      // 11011 / 1100 = 10.01. The tolerance is relative, one part in a billion.
      EXPECT_NEAR(v->vwap, notional / volume, 1e-9 * notional / volume);
    }
  }
  EXPECT_GT(trades, 500);
  EXPECT_GT(touches_used_up, 20);
}

// Twenty simulated minutes at 500 messages a second, as a depth view would see them: rows
// that keep their size for seconds, a wall that stands for a minute or more, quiet and busy
// spells of trading.
TEST(SimMarket, OrdersRestWallsStandAndTradingComesInSpells) {
  Market market("ABAT", 21);
  Mirror mirror(market);
  constexpr auto kStep = 2ms;
  constexpr int kEvents = 20 * 60 * 500;
  using Seconds = std::chrono::duration<double>;
  // When each position last changed. Seeding the opening rows with noon lets a row that is never
  // touched age from the start of the run.
  std::map<std::pair<Side, std::int32_t>, std::chrono::system_clock::time_point> changed;
  for (Side side : {Side::Bid, Side::Ask}) {
    for (const auto& [position, row] : mirror.side_rows(side)) changed[{side, position}] = kNoon;
  }
  std::map<std::pair<Side, std::int32_t>, std::chrono::system_clock::time_point> walls;
  std::vector<double> wall_lives;
  std::optional<double> first_wall;
  std::vector<double> ages;
  // Eighty windows of 15 seconds, four to each minute.
  std::vector<int> trades_per_window(20 * 4);

  for (int i = 0; i < kEvents; ++i) {
    const auto now = kNoon + i * kStep;
    const auto event = market.next(now);
    if (const auto* d = std::get_if<DepthChange>(&event)) {
      ASSERT_TRUE(mirror.apply(*d, market.positions_per_side()));
      const std::pair key{d->side, d->position};
      changed[key] = now;
      // The insert is already in the mirror, so the median includes it. The floor of 5000 matters
      // on thin books: with a median level of 300, ten times the median would be only 3000.
      if (d->op == RowOp::Insert && d->size >= 10 * mirror.median_level(d->side) &&
          d->size >= 5000) {
        walls[key] = now;
        if (!first_wall) first_wall = Seconds(now - kNoon).count();
      } else if (d->op == RowOp::Delete && walls.contains(key)) {
        wall_lives.push_back(Seconds(now - walls[key]).count());
        walls.erase(key);
      }
    } else if (std::holds_alternative<TradePrint>(event)) {
      // A window is 7500 events, so the last event, 599999, falls in window 79.
      ++trades_per_window[static_cast<std::size_t>(i) / (15 * 500)];
    }
    // Samples the ages of all live rows about once a simulated second, so a row that rests for ten
    // seconds counts some ten times and the median is weighted by time.
    if (i % 500 == 0 && market.settled()) {
      for (Side side : {Side::Bid, Side::Ask}) {
        for (const auto& [position, row] : mirror.side_rows(side))
          ages.push_back(Seconds(now - changed[{side, position}]).count());
      }
    }
  }
  // Walls still standing at the end count with the life they have had so far, which can only
  // understate it.
  for (const auto& [key, since] : walls)
    wall_lives.push_back(Seconds(kNoon + kEvents * kStep - since).count());

  std::sort(ages.begin(), ages.end());
  EXPECT_GT(ages[ages.size() / 2], 5.0) << "median age of a row's size";
  ASSERT_TRUE(first_wall) << "no wall in twenty minutes";
  EXPECT_LT(*first_wall, 180.0);
  std::sort(wall_lives.begin(), wall_lives.end());
  // There is at least one life here, because the first wall seen was either deleted or picked up
  // by the loop over the remaining walls.
  EXPECT_GE(wall_lives[wall_lives.size() / 2], 60.0) << wall_lives.size() << " walls";
  const auto [quietest, busiest] =
      std::minmax_element(trades_per_window.begin(), trades_per_window.end());
  // The max() keeps the check meaningful when a window has no trades: a quietest of 0 still asks
  // for 4 in the busiest, and a quietest of 3 asks for 12.
  EXPECT_GE(*busiest, 4 * std::max(1, *quietest)) << *quietest << " to " << *busiest;
}

TEST(SimMarket, StaysInsideItsLuldBandsAndShowsAndWithdrawsStatusNotes) {
  Market market("ABAT", 5);
  const auto bands = luld_bands("ABAT");
  const auto ref = static_cast<double>(reference_ticks("ABAT")) / 100.0;
  // The bands sit on the cent grid, so they may differ from the exact 5% by up to half a cent;
  // 0.006 allows just that. A reference of 2.33 gives 2.4465, and 2.45 is within the tolerance.
  EXPECT_NEAR(bands.limit_up, ref * 1.05, 0.006);
  EXPECT_NEAR(bands.limit_down, ref * 0.95, 0.006);
  EXPECT_TRUE(on_tick_grid(bands.limit_up) && on_tick_grid(bands.limit_down));

  std::vector<std::string> notes;
  for (int i = 0; i < 400000; ++i) {
    const auto event = market.next(kNoon + i * 5ms);
    if (const auto* s = std::get_if<DepthStatusText>(&event)) notes.emplace_back(s->text);
    // At 5ms an event, the touch is checked against the bands every five simulated seconds over
    // about 33 minutes.
    if (i % 1000 == 0) {
      ASSERT_GT(static_cast<double>(market.best_bid_ticks()) / 100.0, bands.limit_down) << i;
      ASSERT_LT(static_cast<double>(market.best_ask_ticks()) / 100.0, bands.limit_up) << i;
    }
  }
  // Notes come and go in turn: a text, then the empty text that withdraws it.
  ASSERT_GE(notes.size(), 4u);
  for (std::size_t i = 0; i < notes.size(); ++i) EXPECT_EQ(notes[i].empty(), i % 2 == 1) << i;
}

TEST(SimMarket, SeedAndSymbolReplayTheSameStream) {
  // Event times derive from the sequence number and not from a real clock, so the symbol and the
  // seed are all that can vary between two calls.
  const auto stream = [](std::string symbol, std::uint64_t seed) {
    Market market(std::move(symbol), seed);
    std::string bytes;
    encode_snapshot(bytes, 1, market.symbol(), market.snapshot(Side::Bid),
                    market.snapshot(Side::Ask));
    for (std::uint64_t seq = 2; seq < 20000; ++seq)
      encode_event(bytes, seq, market.symbol(), market.next(kNoon + seq * 3ms));
    return bytes;
  };
  const auto base = stream("ABAT", 42);
  EXPECT_EQ(base, stream("ABAT", 42));
  EXPECT_NE(base, stream("ABAT", 43));
  EXPECT_NE(base, stream("ABAS", 42));
}

TEST(SimMarket, ContractDetailsAreStablePerSymbol) {
  std::set<std::string> names;
  for (const char* symbol : {"ABAT", "AAPL", "TSLA", "GME", "SPY", "QQQ"}) {
    SCOPED_TRACE(symbol);
    const auto details = contract_details(symbol);
    EXPECT_FALSE(details.long_name.empty());
    EXPECT_FALSE(details.industry.empty());
    EXPECT_FALSE(details.category.empty());
    EXPECT_EQ(details.long_name, contract_details(symbol).long_name);
    names.insert(details.long_name);
    EXPECT_GE(reference_ticks(symbol), 200);
  }
  // Six symbols may share a few names, but not all fall back to the same one.
  EXPECT_GE(names.size(), 4u);
}

TEST(SimFaults, StallScheduleAndDrops) {
  // An empty end means that the connection is not stalled at that age.
  struct Case {
    const char* name;
    double every, length, age;
    std::optional<double> end;
  };
  // The period runs from start to start, so with 10 and 2 the third stall covers 30 to 32. The
  // start belongs to the stall and the end does not: age 10 is stalled and age 12 is not. With 0.5
  // and 0.25, age 1.1 lies in the stall that began at 1.0 and ends at 1.25.
  const Case cases[] = {
      {"before the first stall", 10, 2, 9.9, std::nullopt},
      {"first stall begins", 10, 2, 10.0, 12.0},
      {"inside the first stall", 10, 2, 11.5, 12.0},
      {"between stalls", 10, 2, 12.0, std::nullopt},
      {"inside the third stall", 10, 2, 31.0, 32.0},
      {"fractional periods", 0.5, 0.25, 1.1, 1.25},
      {"stalls as long as the pause never end", 5, 5, 6, INFINITY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FaultOptions options;
    options.stall_every = Seconds(c.every);
    options.stall_for = Seconds(c.length);
    const auto end = stall_end(options, Seconds(c.age));
    // Has to be an assertion that stops the test, since c.end is dereferenced below whenever an
    // end was returned.
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_DOUBLE_EQ(end->count(), *c.end);
    }
  }
  EXPECT_FALSE(stall_end(FaultOptions{}, Seconds(100)));

  FaultOptions drops;
  // With default options no age is old enough for a drop. Once a period is set, the drop is due
  // from exactly that age on.
  EXPECT_FALSE(drop_due(drops, Seconds(1e6)));
  drops.drop_every = Seconds(3);
  EXPECT_FALSE(drop_due(drops, Seconds(2.99)));
  EXPECT_TRUE(drop_due(drops, Seconds(3)));
}

TEST(SimFaults, ParsesStallOption) {
  const auto ok = parse_stall("30:2.5");
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->first.count(), 30);
  EXPECT_DOUBLE_EQ(ok->second.count(), 2.5);
  // Covers missing halves, a zero length, a negative period, text that is not a number, trailing
  // characters and a third field. The whole string has to be consumed.
  for (const char* bad : {"", "30", "30:", ":2", "30:0", "-1:2", "a:b", "30:2x", "30:2:1"}) {
    EXPECT_FALSE(parse_stall(bad)) << bad;
  }
}

TEST(SimFaults, GarbageNeverStartsAWholeMapAndSharesMatchTheirOdds) {
  FaultOptions options;
  options.corrupt = 0.25;
  options.skip_seq = 0.1;
  FaultInjector faults(options, 9);
  int corrupted = 0;
  int skipped = 0;
  for (int i = 0; i < 20000; ++i) {
    corrupted += faults.corrupt_next();
    const auto skip = faults.seq_skip();
    EXPECT_LE(skip, 5u);
    skipped += skip > 0;
    std::string garbage;
    faults.garbage(garbage);
    ASSERT_FALSE(garbage.empty());
    // Goes through an unsigned type because char may be signed; 0xde would then be negative and
    // never equal the constants below.
    const auto first = static_cast<std::uint8_t>(garbage[0]);
    // These are MessagePack's map headers: 0x80 to 0x8f for small maps, 0xde and 0xdf for those
    // with 16-bit and 32-bit counts.
    const bool map_header = (first & 0xf0) == 0x80 || first == 0xde || first == 0xdf;
    // A map header only ever starts the cut-off envelope, whose first key has no value.
    if (map_header) {
      // 0x89 announces nine entries and 0xa3 a three-character string, so the data stops right
      // after the first key. The explicit length of 5 counts the two header bytes and the three
      // letters.
      EXPECT_EQ(garbage, std::string("\x89\xa3seq", 5));
    }
  }
  // For 20000 independent draws the standard deviation is about 0.003 here and 0.002 for the
  // skips, so both tolerances are wide and a miss points to wrong odds, not to chance.
  EXPECT_NEAR(corrupted / 20000.0, 0.25, 0.03);
  EXPECT_NEAR(skipped / 20000.0, 0.1, 0.02);

  // Default options must leave the stream untouched, whatever the seed draws.
  FaultInjector quiet(FaultOptions{}, 9);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(quiet.corrupt_next());
    EXPECT_EQ(quiet.seq_skip(), 0u);
  }
}
