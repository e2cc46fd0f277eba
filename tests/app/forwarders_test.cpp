#include "app/forwarders.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <variant>

using namespace quillmere;
using namespace quillmere::app;
using namespace std::chrono_literals;

namespace {

// Sends `records` on a fresh channel into a forwarder started by `start`, closes the channel
// and waits until the forwarder has drained it.
template <class T, class Start>
void forward(Runtime& rt, std::vector<T> records, Start start) {
  auto [tx, rx] = channel<T>(4);
  start(rt.executor(), std::move(rx));
  block_on(rt.executor(), [](Sender<T> s, std::vector<T> rs) -> Task<void> {
    for (auto& r : rs) EXPECT_TRUE(co_await s.send(std::move(r)));
  }(std::move(tx), std::move(records)));
}

// Forwarders end on their own once drained; poll for the expected state a bounded time.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Forwarders : ::testing::Test {
  Runtime rt{2};
  Args args;
  RunCells cells = make_cells("ABAT", args);
  ~Forwarders() override { rt.shutdown(1s); }
};

template <class T>
T read(const SharedLocked<T>& cell) {
  std::lock_guard lock(cell->mutex);
  return cell->value;
}

}  // namespace

TEST_F(Forwarders, InitialCellsFollowTheOptions) {
  args.depth = 7;
  args.luld_enabled = true;
  auto c = make_cells("XYZ", args);
  EXPECT_EQ(c.book->value.symbol(), "XYZ");
  EXPECT_EQ(c.depth->load(), 7u);
  EXPECT_TRUE(c.luld_enabled->load());
  EXPECT_FALSE(c.chart_enabled->load());
  EXPECT_FALSE(c.luld_connected->load());
  EXPECT_EQ(c.trades->value.capacity(), 200u);
  EXPECT_EQ(c.price_history->value.capacity(), 300u);
  EXPECT_FALSE(c.company->value);
}

TEST_F(Forwarders, TapeKeepsTheLatest200AndHistoryTheLatest300) {
  std::vector<TradeUpdate> trades;
  for (int i = 0; i < 301; ++i) trades.push_back({"10:00:00", "X", 1.0 + i, i});
  forward(rt, trades, [&](Executor ex, Receiver<TradeUpdate> rx) {
    spawn_trade_forwarder(ex, std::move(rx), cells.price_history, cells.trades);
  });
  ASSERT_TRUE(eventually([&] { return read(cells.price_history).size() == 300; }));
  ASSERT_TRUE(eventually([&] { return read(cells.trades).back().size == 300; }));
  const auto tape = read(cells.trades);
  EXPECT_EQ(tape.size(), 200u);
  EXPECT_EQ(tape.front().size, 101);  // oldest first
  const auto history = read(cells.price_history);
  EXPECT_EQ(history.front(), 2.0);
  EXPECT_EQ(history.back(), 301.0);
}

TEST_F(Forwarders, AbsentCompanyKeepsTheEarlierOne) {
  // The absent item travels first on the second channel, followed by a marker company, so
  // once the marker shows the absent item has been handled.
  auto start = [&](Executor ex, Receiver<CompanyItem> rx) {
    spawn_company_forwarder(ex, std::move(rx), cells.company);
  };
  forward(rt, std::vector<CompanyItem>{CompanyInfo{"ACME", "Tech", "Soft"}}, start);
  ASSERT_TRUE(eventually([&] { return read(cells.company).has_value(); }));
  auto [tx, rx] = channel<CompanyItem>(4);
  start(rt.executor(), std::move(rx));
  CompanyItem absent;
  ASSERT_TRUE(tx.try_send(absent));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(read(cells.company)->long_name, "ACME");
}

TEST_F(Forwarders, EmptyStatusClearsTheLine) {
  auto start = [&](Executor ex, Receiver<std::string> rx) {
    spawn_status_forwarder(ex, std::move(rx), cells.status);
  };
  forward(rt, std::vector<std::string>{"No market depth permission"}, start);
  ASSERT_TRUE(eventually([&] { return read(cells.status) == "No market depth permission"; }));
  forward(rt, std::vector<std::string>{""}, start);
  EXPECT_TRUE(eventually([&] { return read(cells.status).empty(); }));
}

TEST_F(Forwarders, VolumeAndVwapArriveSeparatelyWithoutWipingEachOther) {
  forward(rt, std::vector<RtVolumeUpdate>{{1234567.0, 0.0}, {0.0, 12.4871}, {1300000.0, 0.0}},
          [&](Executor ex, Receiver<RtVolumeUpdate> rx) {
            spawn_rt_volume_forwarder(ex, std::move(rx), cells.volume, cells.vwap);
          });
  ASSERT_TRUE(eventually([&] { return read(cells.volume) == 1300000.0; }));
  EXPECT_EQ(read(cells.vwap), 12.4871);
}

TEST_F(Forwarders, VolumeThatIsNotANumberKeepsThePreviousValue) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  forward(rt,
          std::vector<RtVolumeUpdate>{
              {1234567.0, 10.5}, {kNaN, 0.0}, {kInf, kNaN}, {0.0, -kInf}, {0.0, 0.0}, {0.0, 11.0}},
          [&](Executor ex, Receiver<RtVolumeUpdate> rx) {
            spawn_rt_volume_forwarder(ex, std::move(rx), cells.volume, cells.vwap);
          });
  ASSERT_TRUE(eventually([&] { return read(cells.vwap) == 11.0; }));
  EXPECT_EQ(read(cells.volume), 1234567.0);
}

TEST_F(Forwarders, DepthAndLuldReachTheirCells) {
  forward(rt,
          std::vector<DepthUpdate>{{"ARCA", 10.0, 100, 0, DepthSide::Bid, DepthOperation::Insert}},
          [&](Executor ex, Receiver<DepthUpdate> rx) {
            spawn_depth_forwarder(ex, std::move(rx), cells.book);
          });
  auto [stop_tx, stop_rx] = watch(false);
  forward(rt, std::vector<LuldUpdate>{{12.5, 11.0}}, [&](Executor ex, Receiver<LuldUpdate> rx) {
    spawn_luld_forwarder(ex, std::move(rx), cells.luld_upper, cells.luld_lower, stop_rx);
  });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(cells.book->mutex);
    return cells.book->value.update_count() == 1;
  }));
  ASSERT_TRUE(eventually([&] { return read(cells.luld_lower) == 11.0; }));
  EXPECT_EQ(read(cells.luld_upper), 12.5);
}

TEST_F(Forwarders, ABookResetEmptiesTheBookWhereItStandsAmongTheRows) {
  const auto insert = [](std::string mm, std::int32_t position, DepthSide side) {
    return DepthItem(DepthUpdate{std::move(mm), 10.0, 100, position, side, DepthOperation::Insert});
  };
  forward(rt,
          std::vector<DepthItem>{insert("OLD", 0, DepthSide::Bid), insert("OLD", 3, DepthSide::Ask),
                                 BookReset{}, insert("NEW", 1, DepthSide::Bid)},
          [&](Executor ex, Receiver<DepthItem> rx) {
            spawn_depth_forwarder(ex, std::move(rx), cells.book);
          });
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(cells.book->mutex);
    return cells.book->value.update_count() == 4;  // the reset counts as a change
  }));
  std::lock_guard lock(cells.book->mutex);
  const L2Book& book = cells.book->value;
  EXPECT_TRUE(book.asks_empty());
  ASSERT_EQ(book.bids().size(), 1u);
  EXPECT_FALSE(book.bids().contains(0));
  EXPECT_EQ(book.bids().at(1).market_maker, "NEW");
}

TEST_F(Forwarders, BandForwarderLetsGoOfItsChannelWhenTheRunEnds) {
  auto [stop_tx, stop_rx] = watch(false);
  auto [tx, rx] = channel<LuldUpdate>(50);
  spawn_luld_forwarder(rt.executor(), std::move(rx), cells.luld_upper, cells.luld_lower, stop_rx);
  EXPECT_TRUE(tx.receiver_alive());
  stop_tx.set(true);
  EXPECT_TRUE(eventually([&] { return !tx.receiver_alive(); }));
}

// The counters of the health line come from the forwarders, and a reconnection leaves a break
// in the tape before the first trade after it: here a direct source's book reset (its sign of a
// new connection) between trades 2 and 3, and a relay's second connection before trade 5.
TEST_F(Forwarders, CountersAndTapeBreaksAfterAReconnection) {
  auto health = std::make_shared<FeedHealth>();
  auto trade = [](int n) { return TradeUpdate{"10:00:00", "X", 10.0 + n, n}; };
  auto insert = [](std::int32_t position) {
    return DepthItem(
        DepthUpdate{"MM", 10.0, 100, position, DepthSide::Bid, DepthOperation::Insert});
  };

  auto [trades_tx, trades_rx] = channel<TradeUpdate>(8);
  spawn_trade_forwarder(rt.executor(), std::move(trades_rx), cells.price_history, cells.trades,
                        health);
  auto send_trades = [&](std::vector<TradeUpdate> ts, std::size_t until) {
    block_on(rt.executor(), [](Sender<TradeUpdate>& s, std::vector<TradeUpdate> rs) -> Task<void> {
      for (auto& r : rs) EXPECT_TRUE(co_await s.send(std::move(r)));
    }(trades_tx, std::move(ts)));
    ASSERT_TRUE(eventually([&] { return health->trades.load() == until; }));
  };
  send_trades({trade(0), trade(1), trade(2)}, 3);
  EXPECT_TRUE(health->breaks.empty());

  forward(rt, std::vector<DepthItem>{insert(0), BookReset{}, insert(0)},
          [&](Executor ex, Receiver<DepthItem> rx) {
            spawn_depth_forwarder(ex, std::move(rx), cells.book, health);
          });
  ASSERT_TRUE(eventually([&] { return health->depth_updates.load() == 2; }));
  EXPECT_EQ(health->reconnects.load(), 1u);
  EXPECT_GT(health->last_depth_ns.load(), 0);
  send_trades({trade(3), trade(4)}, 5);

  health->note_connected();  // a relay's first connection is no reconnection
  EXPECT_EQ(health->reconnects.load(), 1u);
  health->note_connected();
  send_trades({trade(5)}, 6);
  trades_tx = Sender<TradeUpdate>();  // the forwarder ends

  EXPECT_EQ(read(cells.trades).size(), 6u);  // the breaks take no place in the tape
  // Taken after the tape's lock is let go: the forwarder and the frame take the tape's first.
  std::lock_guard lock(health->breaks_mutex);
  ASSERT_EQ(health->breaks.size(), 2u);
  EXPECT_EQ(health->breaks[0].trade_index, 3u);
  EXPECT_EQ(health->breaks[1].trade_index, 5u);
  EXPECT_GT(health->breaks[1].wall_seconds, 0);
}

// The run's watch: the trade forwarder keeps the prints big by the size in force when they came
// and publishes that size; the depth forwarder checks book rules once per message (rows sharing
// a receive time), never on a half-applied message, and both put what fired on the board.
TEST_F(Forwarders, BigPrintsAndAlertsOfTheRunsWatch) {
  args.big_trade = 500;
  args.alerts = {std::get<AlertRule>(parse_alert_rule("trade >= 1000")),
                 std::get<AlertRule>(parse_alert_rule("spread >= 0.50"))};
  RunCells c = make_cells("ABAT", args);
  const SharedFeedWatch watch = feed_watch(c);
  auto trade = [](std::int64_t size, std::int64_t at) {
    TradeUpdate t{"10:00:00", "X", 10.0, size};
    t.received_ns = at;
    return t;
  };
  forward(rt, std::vector<TradeUpdate>{trade(499, 1), trade(500, 2), trade(1200, 3), trade(10, 4)},
          [&](Executor ex, Receiver<TradeUpdate> rx) {
            spawn_trade_forwarder(ex, std::move(rx), c.price_history, c.trades, nullptr, nullptr,
                                  watch);
          });
  ASSERT_TRUE(eventually([&] { return read(c.trades).size() == 4; }));
  ASSERT_TRUE(eventually([&] { return read(c.big_trades).size() == 2; }));
  EXPECT_EQ(read(c.big_trades)[0].size, 500);
  EXPECT_EQ(read(c.big_trades)[1].size, 1200);
  EXPECT_EQ(c.big_trade_threshold->load(), 500);

  // A message that takes the best bid away and puts a better one in its place: the
  // half-applied book (spread 1.10) is never looked at, the whole one (0.05) does not fire; the
  // next message moves the ask away and does.
  auto row = [](DepthSide side, double price, std::int32_t position, DepthOperation op,
                std::int64_t at) {
    DepthUpdate u{"MM", price, 100, position, side, op};
    u.received_ns = at;
    return u;
  };
  // Sent at once, as a relay client sends what one read brought.
  std::vector<DepthUpdate> rows{
      row(DepthSide::Bid, 10.0, 0, DepthOperation::Insert, 10),
      row(DepthSide::Bid, 9.0, 1, DepthOperation::Insert, 10),
      row(DepthSide::Ask, 10.1, 0, DepthOperation::Insert, 10),
      row(DepthSide::Bid, 0.0, 0, DepthOperation::Delete, 11),
      row(DepthSide::Bid, 10.05, 0, DepthOperation::Insert, 11),
      row(DepthSide::Ask, 0.0, 0, DepthOperation::Delete, 12),
      row(DepthSide::Ask, 11.0, 0, DepthOperation::Insert, 12),
  };
  auto [depth_tx, depth_rx] = channel<DepthUpdate>(64);
  spawn_depth_forwarder(rt.executor(), std::move(depth_rx), c.book, nullptr, nullptr, watch);
  EXPECT_TRUE(block_on(rt.executor(), depth_tx.send_all(rows)));
  ASSERT_TRUE(eventually([&] { return read(c.alerts).fired == 2; }));
  std::this_thread::sleep_for(50ms);  // nothing more comes
  const AlertBoard board = read(c.alerts);
  ASSERT_EQ(board.recent.size(), 2u);
  EXPECT_EQ(board.recent[0].alert, (AlertFired{"trade 1200 >= 1000 at 10.00", 3}));
  EXPECT_EQ(board.recent[1].alert, (AlertFired{"spread 0.95 >= 0.50", 12}));
}

TEST_F(Forwarders, TheLaddersTallyTakesTradesAndSizeChangesAtTheirReceiveTimes) {
  const SharedFeedWatch watch = feed_watch(cells);
  constexpr std::int64_t kAt = 5'000'000'000'000;
  auto row = [](std::int32_t position, double price, std::int64_t size) {
    DepthUpdate u{"MM", price, size, position, DepthSide::Bid, DepthOperation::Insert};
    u.received_ns = kAt;
    return u;
  };
  // Through the forwarder of a source that can start over: the reset empties the book without
  // counting as a pull, and the row after it is new size.
  forward(rt,
          std::vector<DepthItem>{row(0, 12.40, 500), row(0, 12.40, 300), BookReset{},
                                 row(0, 12.40, 400), row(0, 12.40, 300)},
          [&](Executor ex, Receiver<DepthItem> rx) {
            spawn_depth_forwarder(ex, std::move(rx), cells.book, nullptr, nullptr, watch);
          });
  TradeUpdate trade{"10:00:00", "X", 12.40, 100};
  trade.received_ns = kAt;
  forward(rt, std::vector<TradeUpdate>{trade, trade}, [&](Executor ex, Receiver<TradeUpdate> rx) {
    spawn_trade_forwarder(ex, std::move(rx), cells.price_history, cells.trades, nullptr, nullptr,
                          watch);
  });
  ASSERT_TRUE(eventually([&] { return read(cells.trades).size() == 2; }));
  std::lock_guard lock(cells.ladder->mutex);
  const LadderTally& tally = cells.ladder->value;
  EXPECT_EQ(tally.traded.traded(124'000, 124'000), 200);
  // 500 - 200, then 400 - 100 after the reset, and the 200 traded counted back in.
  EXPECT_EQ(tally.flow(DepthSide::Bid).net(124'000, 124'000, kAt), 300 + 400 - 100 + 200);
  EXPECT_EQ(tally.latest_ns(), kAt);
}
