#include "model/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using namespace quillmere;

namespace {

// Levels carrying only the totals the tracker reads.
std::vector<AggregatedLevel> levels(std::initializer_list<std::int64_t> sizes) {
  std::vector<AggregatedLevel> out;
  double price = 10.0;
  for (auto size : sizes) out.push_back(AggregatedLevel{price -= 0.01, size, {}});
  return out;
}

// One observation: bid size B and ask size A as single levels (empty when 0), and a best bid.
struct Frame {
  std::int64_t bid_size;
  std::int64_t ask_size;
  std::optional<double> best_bid = 10.0;
};

MetricsSnapshot feed(MetricsTracker& tracker, const Frame& f) {
  auto bids = f.bid_size == 0 ? levels({}) : levels({f.bid_size});
  auto asks = f.ask_size == 0 ? levels({}) : levels({f.ask_size});
  return tracker.update(bids, asks, f.best_bid);
}

MetricsSnapshot feed_all(MetricsTracker& tracker, const std::vector<Frame>& frames) {
  MetricsSnapshot last;
  for (const auto& f : frames) last = feed(tracker, f);
  return last;
}

}  // namespace

TEST(MetricsTracker, FirstCall) {
  MetricsTracker tracker;
  // B and A are sums over all levels shown.
  auto s = tracker.update(levels({100, 200}), levels({60, 40}), 10.00);
  EXPECT_EQ(s.pressure, 3.0);
  EXPECT_FALSE(s.z);
  EXPECT_EQ(s.cum5, 0.5);
  EXPECT_EQ(s.cum20, 0.5);
  EXPECT_EQ(s.cum100, 0.5);
  EXPECT_EQ(s.upticks, 0u);
  EXPECT_EQ(s.downticks, 0u);
  // The first sighting was recorded as the last bid: a rise now counts.
  EXPECT_EQ(tracker.update(levels({300}), levels({100}), 10.01).upticks, 1u);
}

TEST(MetricsTracker, EmptySides) {
  struct Case {
    const char* name;
    Frame frame;
    double pressure;
    double cum;  // all three sums after a first call with imbalance 0.5
  };
  const Case cases[] = {
      {"asks empty", {300, 0}, 1.0, 1.5},
      {"bids empty", {0, 100}, 0.0, -0.5},
      {"both empty leaves the imbalance windows alone", {0, 0}, 1.0, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsTracker tracker;
    feed(tracker, {300, 100});
    auto s = feed(tracker, c.frame);
    EXPECT_EQ(s.pressure, c.pressure);
    EXPECT_EQ(s.cum5, c.cum);
    EXPECT_EQ(s.cum20, c.cum);
    EXPECT_EQ(s.cum100, c.cum);
  }
  // Both empty still adds a pressure of 1.0 to the history.
  MetricsTracker tracker;
  auto s = feed_all(tracker, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {0, 0}});
  ASSERT_TRUE(s.z);
  EXPECT_EQ(*s.z, 0.0);
}

TEST(MetricsTracker, ZScore) {
  struct Case {
    const char* name;
    std::vector<Frame> frames;  // pressure = bid size when the ask size is 1
    std::optional<double> z;
  };
  std::vector<Frame> flushed(5, Frame{100, 1});  // pushed out by the next 20
  for (int i = 0; i < 19; ++i) flushed.push_back({1, 1});
  flushed.push_back({2, 1});
  const Case cases[] = {
      {"four pressures: absent", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, std::nullopt},
      {"five identical: flat, so 0.0", {{7, 1}, {7, 1}, {7, 1}, {7, 1}, {7, 1}}, 0.0},
      {"1,1,1,1,2", {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {2, 1}}, 2.0},
      {"2,1,1,1,1 (newest below the mean)", {{2, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}, -0.5},
      {"only the last 20 count", flushed, std::sqrt(19.0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsTracker tracker;
    auto s = feed_all(tracker, c.frames);
    ASSERT_EQ(s.z.has_value(), c.z.has_value());
    if (c.z) {
      EXPECT_DOUBLE_EQ(*s.z, *c.z);
    }
  }
}

TEST(MetricsTracker, ImbalanceWindows) {
  {
    SCOPED_TRACE("0.1 to 0.6");
    MetricsTracker tracker;
    auto s = feed_all(tracker, {{55, 45}, {60, 40}, {65, 35}, {70, 30}, {75, 25}, {80, 20}});
    EXPECT_DOUBLE_EQ(s.cum5, 2.0);
    EXPECT_DOUBLE_EQ(s.cum20, 2.1);
    EXPECT_DOUBLE_EQ(s.cum100, 2.1);
  }
  {
    SCOPED_TRACE("100 times +1 then one -1");
    MetricsTracker tracker;
    feed_all(tracker, std::vector<Frame>(100, Frame{5, 0}));
    auto s = feed(tracker, {0, 5});
    EXPECT_EQ(s.cum5, 3.0);
    EXPECT_EQ(s.cum20, 18.0);
    EXPECT_EQ(s.cum100, 98.0);
  }
  {
    // The sums are kept by adding the new value and then subtracting the dropped one, not
    // recomputed, and keep that rounding: these figures differ in their last bits both from a
    // fresh sum of the window and from subtracting before adding.
    SCOPED_TRACE("drift of the running sums");
    const Frame pattern[] = {{1, 9}, {4, 7}, {4, 1}, {9, 4}, {9, 9}, {2, 4}};
    MetricsTracker tracker;
    MetricsSnapshot s;
    for (int round = 0; round < 20; ++round) {
      for (const auto& f : pattern) s = feed(tracker, f);
    }
    EXPECT_EQ(s.cum5, 0.37855477855477854);
    EXPECT_EQ(s.cum20, -1.597668997668997);
    EXPECT_EQ(s.cum100, -6.091841491841487);
  }
}

TEST(MetricsTracker, Ticks) {
  struct Step {
    std::optional<double> best_bid;
    std::uint32_t upticks, downticks;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"moves within 1e-5 are no ticks",
       {{10.00, 0, 0},
        {10.000005, 0, 0},
        {10.01, 1, 0},
        {10.00, 1, 1},
        {9.999991, 1, 1},
        {10.000011, 2, 1},
        {10.0, 2, 2}}},
      {"a frame without a best bid keeps the last one",
       {{10.00, 0, 0}, {std::nullopt, 0, 0}, {10.01, 1, 0}, {std::nullopt, 1, 0}, {10.00, 1, 1}}},
      {"no best bid at first, then a first sighting",
       {{std::nullopt, 0, 0}, {10.00, 0, 0}, {9.00, 0, 1}}},
      {"a small step still moves the reference",
       {{10.00, 0, 0}, {10.000008, 0, 0}, {10.000016, 0, 0}, {10.000024, 0, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricsTracker tracker;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      auto s = feed(tracker, {100, 100, c.steps[i].best_bid});
      EXPECT_EQ(s.upticks, c.steps[i].upticks);
      EXPECT_EQ(s.downticks, c.steps[i].downticks);
    }
  }
}

TEST(MetricsTracker, TickHistoryKeepsTheLastTwenty) {
  MetricsTracker tracker;
  MetricsSnapshot s;
  for (int i = 0; i <= 25; ++i) s = feed(tracker, {100, 100, 10.0 + 0.01 * i});
  EXPECT_EQ(s.upticks, 20u);
  EXPECT_EQ(s.downticks, 0u);
  for (int i = 1; i <= 3; ++i) s = feed(tracker, {100, 100, 10.25 - 0.01 * i});
  EXPECT_EQ(s.upticks, 17u);
  EXPECT_EQ(s.downticks, 3u);
}

// Sizes straight off the wire may be absurd; the sums must neither trap nor flip sign.
TEST(MetricsTracker, HugeSizesSaturate) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  MetricsTracker tracker;
  auto s = tracker.update(levels({kMax, kMax}), levels({kMax}), 10.0);
  EXPECT_EQ(s.pressure, 1.0);
  EXPECT_EQ(s.cum5, 0.0);
  s = tracker.update(levels({kMax}), levels({-kMax, -kMax}), 10.0);
  EXPECT_EQ(s.pressure, 1.0);  // no positive ask size
  EXPECT_EQ(s.cum5, 0.0);      // total below zero: window untouched
}
