// The simulator's market model and fault decisions: the depth table it describes must be one a
// position-keyed mirror can follow exactly, prices and sizes must look like a real book, and a
// seed must replay the same market.
#include <gtest/gtest.h>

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

std::int64_t to_ticks(double price) {
  return std::llround(price * 100.0);
}

bool on_tick_grid(double price) {
  return std::fabs(price * 100.0 - std::round(price * 100.0)) < 1e-6;
}

// What a consumer keeps: rows by side and position, exactly as announced. Stricter than the
// viewer's book, it insists that inserts land on free positions and updates and deletes on
// live ones, which is what a stable-position table promises.
class Mirror {
 public:
  struct Row {
    std::int64_t price;
    std::int64_t size;
    std::string maker;
    bool operator==(const Row&) const = default;
  };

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
    if (!on_tick_grid(d.price) || d.price <= 0) {
      return ::testing::AssertionFailure() << "price " << d.price << " off the cent grid";
    }
    auto& side = rows(d.side);
    const bool live = side.contains(d.position);
    switch (d.op) {
      case RowOp::Insert:
      case RowOp::Update:
        if ((d.op == RowOp::Insert) == live) {
          return ::testing::AssertionFailure()
                 << (live ? "insert over a live row" : "update of a free row") << " at "
                 << d.position;
        }
        if (d.size <= 0 || d.size % 100 != 0) {
          return ::testing::AssertionFailure() << "size " << d.size << " is not a round lot";
        }
        if (d.op == RowOp::Update && side[d.position].price != to_ticks(d.price)) {
          return ::testing::AssertionFailure() << "an update moved the row's price";
        }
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
        if (!levels[row.price].insert(row.maker).second) {
          return ::testing::AssertionFailure() << row.maker << " quotes twice at " << row.price;
        }
      }
      if (static_cast<int>(levels.size()) != market.levels_per_side()) {
        return ::testing::AssertionFailure()
               << levels.size() << " levels instead of " << market.levels_per_side();
      }
      for (const auto& [price, makers] : levels) {
        if (makers.size() > static_cast<std::size_t>(Market::kMaxMakersPerLevel)) {
          return ::testing::AssertionFailure() << makers.size() << " makers at " << price;
        }
      }
      const auto best = side == Side::Bid ? levels.rbegin()->first : levels.begin()->first;
      const auto expected = side == Side::Bid ? market.best_bid_ticks() : market.best_ask_ticks();
      if (best != expected)
        return ::testing::AssertionFailure() << "best price " << best << " != " << expected;
    }
    if (market.best_bid_ticks() >= market.best_ask_ticks()) {
      return ::testing::AssertionFailure() << "crossed book";
    }
    return ::testing::AssertionSuccess();
  }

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

  std::map<std::int32_t, Row> bids_;
  std::map<std::int32_t, Row> asks_;
};

const auto kNoon = std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + 12h;

}  // namespace

TEST(SimMarket, MirrorFollowsTheTableAndTheBookStaysWellFormed) {
  for (const auto& [symbol, seed] :
       {std::pair{"ABAT", 1u}, std::pair{"NVDA", 99u}, std::pair{"X", 7u}}) {
    SCOPED_TRACE(symbol);
    Market market(symbol, seed);
    ASSERT_GE(market.levels_per_side(), Market::kMinLevels);
    ASSERT_LE(market.levels_per_side(), Market::kMaxLevels);
    Mirror mirror(market);
    ASSERT_TRUE(mirror.well_formed(market));
    int checks = 0;
    for (int i = 0; i < 100000; ++i) {
      const auto event = market.next(kNoon);
      if (const auto* d = std::get_if<DepthChange>(&event)) {
        ASSERT_TRUE(mirror.apply(*d, market.positions_per_side())) << "event " << i;
      }
      if (market.settled() && i % 97 == 0) {
        ASSERT_TRUE(mirror.matches(market)) << "event " << i;
        ASSERT_TRUE(mirror.well_formed(market)) << "event " << i;
        ++checks;
      }
    }
    EXPECT_GT(checks, 100);
  }
}

TEST(SimMarket, SnapshotNamesEveryPositionAndFreesTheUnused) {
  Market market("ABAT", 3);
  for (int i = 0; i < 5000; ++i) market.next(kNoon);
  while (!market.settled()) market.next(kNoon);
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

TEST(SimMarket, TradesPrintAtTheTouchAndFeedVolumeAndVwap) {
  Market market("ABAT", 11);
  Mirror mirror(market);
  double volume = market.volume().total_volume;
  double notional = volume * market.volume().vwap;
  const std::pair<std::chrono::system_clock::time_point, std::string> clocks[] = {
      {kNoon - 12h, "00:00:00"},
      {kNoon - 12h + 9h + 30min + 5s, "09:30:05"},
      {kNoon + 11h + 59min + 59s + 999ms, "23:59:59"}};
  int trades = 0;
  std::optional<TradePrint> last_trade;
  for (int i = 0; i < 60000; ++i) {
    const auto& [now, text] = clocks[static_cast<std::size_t>(i) % 3];
    const auto event = market.next(now);
    if (const auto* d = std::get_if<DepthChange>(&event)) {
      ASSERT_TRUE(mirror.apply(*d, market.positions_per_side()));
    } else if (const auto* t = std::get_if<TradePrint>(&event)) {
      ++trades;
      EXPECT_EQ(t->time_text(), text);
      EXPECT_TRUE(t->size > 0 && t->size % 100 == 0) << t->size;
      const auto price = to_ticks(t->price);
      EXPECT_TRUE(price == mirror.best(Side::Bid) || price == mirror.best(Side::Ask))
          << "trade at " << price << " inside " << mirror.best(Side::Bid) << " x "
          << mirror.best(Side::Ask);
      EXPECT_FALSE(t->exchange.empty());
      last_trade = *t;
    } else if (const auto* v = std::get_if<VolumeStats>(&event)) {
      ASSERT_TRUE(last_trade) << "volume without a trade";
      volume += static_cast<double>(last_trade->size);
      notional += static_cast<double>(last_trade->size) * last_trade->price;
      last_trade.reset();
      EXPECT_DOUBLE_EQ(v->total_volume, volume);
      EXPECT_NEAR(v->vwap, notional / volume, 1e-9 * notional / volume);
    }
  }
  EXPECT_GT(trades, 500);
}

TEST(SimMarket, StaysInsideItsLuldBandsAndShowsAndWithdrawsStatusNotes) {
  Market market("ABAT", 5);
  const auto bands = luld_bands("ABAT");
  const auto ref = static_cast<double>(reference_ticks("ABAT")) / 100.0;
  EXPECT_NEAR(bands.limit_up, ref * 1.05, 0.006);
  EXPECT_NEAR(bands.limit_down, ref * 0.95, 0.006);
  EXPECT_TRUE(on_tick_grid(bands.limit_up) && on_tick_grid(bands.limit_down));

  std::vector<std::string> notes;
  for (int i = 0; i < 400000; ++i) {
    const auto event = market.next(kNoon);
    if (const auto* s = std::get_if<DepthStatusText>(&event)) notes.emplace_back(s->text);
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
  const auto stream = [](std::string symbol, std::uint64_t seed) {
    Market market(std::move(symbol), seed);
    std::string bytes;
    encode_snapshot(bytes, 1, market.symbol(), market.snapshot(Side::Bid),
                    market.snapshot(Side::Ask));
    for (std::uint64_t seq = 2; seq < 20000; ++seq)
      encode_event(bytes, seq, market.symbol(), market.next(kNoon));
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
  EXPECT_GE(names.size(), 4u);
}

TEST(SimFaults, StallScheduleAndDrops) {
  struct Case {
    const char* name;
    double every, length, age;
    std::optional<double> end;
  };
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
    ASSERT_EQ(end.has_value(), c.end.has_value());
    if (end) {
      EXPECT_DOUBLE_EQ(end->count(), *c.end);
    }
  }
  EXPECT_FALSE(stall_end(FaultOptions{}, Seconds(100)));

  FaultOptions drops;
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
    const auto first = static_cast<std::uint8_t>(garbage[0]);
    const bool map_header = (first & 0xf0) == 0x80 || first == 0xde || first == 0xdf;
    // A map header only ever starts the cut-off envelope, whose first key has no value.
    if (map_header) {
      EXPECT_EQ(garbage, std::string("\x89\xa3seq", 5));
    }
  }
  EXPECT_NEAR(corrupted / 20000.0, 0.25, 0.03);
  EXPECT_NEAR(skipped / 20000.0, 0.1, 0.02);

  FaultInjector quiet(FaultOptions{}, 9);
  for (int i = 0; i < 1000; ++i) {
    EXPECT_FALSE(quiet.corrupt_next());
    EXPECT_EQ(quiet.seq_skip(), 0u);
  }
}
