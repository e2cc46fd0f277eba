/*
 * Drives dispatch_l2_message with hand-built and decoded L2 messages and checks which channel each
 * one lands on, in what form, and whether the call asks the client to stop. A test coroutine makes
 * a Feed, moves messages into the dispatcher with the Feed's senders, then drains the receivers
 * into a plain result struct. run_on_pool brings that struct back to the test body, where the
 * detailed assertions are made. Two snapshot tests also spawn consume on the pool, so that a small
 * depth channel fills and empties while the dispatch is under way.
 */
#include "relay/l2_dispatch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <vector>

using namespace quillmere;
using namespace std::chrono_literals;

namespace {

// Both ends of the five channels. The dispatcher is given senders, while the test keeps the
// receivers, so resetting one receiver is how a test plays a consumer that has gone away. The
// receivers must stay in scope during a dispatch, or the channels would count as abandoned.
struct Feed {
  L2Senders senders;
  Receiver<DepthUpdate> depth;
  Receiver<TradeUpdate> trades;
  Receiver<RtVolumeUpdate> rt_volume;
  Receiver<CompanyItem> company;
  Receiver<std::string> status;
};

// The relay client's channels with their real capacities, unless a test needs a tighter depth.
Feed make_feed(std::size_t depth_capacity = 1000) {
  auto [depth_tx, depth_rx] = channel<DepthUpdate>(depth_capacity);
  auto [trades_tx, trades_rx] = channel<TradeUpdate>(1000);
  auto [rt_tx, rt_rx] = channel<RtVolumeUpdate>(200);
  auto [company_tx, company_rx] = channel<CompanyItem>(4);
  auto [status_tx, status_rx] = channel<std::string>(16);
  // The braces fill L2Senders and Feed by position, so the order here has to follow the order of
  // their members.
  return Feed{L2Senders{std::move(depth_tx), std::move(trades_tx), std::move(rt_tx),
                        std::move(company_tx), std::move(status_tx)},
              std::move(depth_rx),
              std::move(trades_rx),
              std::move(rt_rx),
              std::move(company_rx),
              std::move(status_rx)};
}

// Runs `make(pool)` on a two-thread runtime; tasks it spawns on `pool` run on other threads.
template <class Make>
auto run_on_pool(Make make) {
  // The coroutine lambda keeps its captures in the closure object, not in the coroutine frame.
  // Holding it in the parameter make keeps those captures alive until block_on has the result.
  // Lambdas that capture the test's locals by reference are sound for the same reason: the test
  // body is blocked here meanwhile.
  Runtime rt(2);
  auto result = block_on(rt.executor(), make(rt.executor()));
  rt.shutdown(1s);
  return result;
}

// Position 4, price 10.25 and size 300 are fixed, and the tests compare against these same
// numbers, so a change here has to be made there too.
L2Depth depth_msg(std::string side, std::int32_t operation, std::string exchange = "NSDQ") {
  return L2Depth{.symbol = "ABAT",
                 .position = 4,
                 .operation = operation,
                 .side = std::move(side),
                 .price = 10.25,
                 .size = 300,
                 .exchange = std::move(exchange)};
}

// Size and exchange are derived from the position, so that a mixed-up row shows in more than one
// field. For example, position 10 gives size 110 and exchange "X10".
SnapshotEntry entry(std::int32_t position, std::string side, double price) {
  return SnapshotEntry{.position = position,
                       .side = std::move(side),
                       .price = price,
                       .size = 100 + position,
                       .exchange = "X" + std::to_string(position)};
}

// Takes `limit` updates (or all, until the channel closes) and hands them back on `out`.
Task<void> consume(Receiver<DepthUpdate> rx, Sender<std::vector<DepthUpdate>> out,
                   std::size_t limit) {
  // The updates are collected locally and handed over in one piece, so the test needs no locking
  // to look at them.
  std::vector<DepthUpdate> got;
  // The limit is tested before receiving, so no update beyond it is taken from the channel.
  while (got.size() < limit) {
    auto update = co_await rx.recv();
    if (!update) break;
    got.push_back(std::move(*update));
  }
  // The receiver goes before the result is sent. Whoever gets the result can then rely on the
  // depth consumer being gone, which the abandoned snapshot test needs for its last step.
  rx.reset();
  static_cast<void>(co_await out.send(std::move(got)));
}

}  // namespace

// Covers the mapping of side and operation. Just the exact text "bid" means the bid side; other
// case, a trailing space or an empty text all give Ask. Operation 0 is Insert and 2 is Delete,
// while the other values tried, 1, 3, -1 and the largest int32, give Update.
TEST(L2Dispatch, DepthMessageBecomesOneDepthUpdate) {
  struct Case {
    std::string side;
    std::int32_t operation;
    DepthSide want_side;
    DepthOperation want_operation;
  };
  const std::vector<Case> cases{
      {"bid", 0, DepthSide::Bid, DepthOperation::Insert},
      {"bid", 1, DepthSide::Bid, DepthOperation::Update},
      {"ask", 2, DepthSide::Ask, DepthOperation::Delete},
      {"Bid", 0, DepthSide::Ask, DepthOperation::Insert},
      {"BID", 1, DepthSide::Ask, DepthOperation::Update},
      {"bid ", 2, DepthSide::Ask, DepthOperation::Delete},
      {"", 3, DepthSide::Ask, DepthOperation::Update},
      {"bid", -1, DepthSide::Bid, DepthOperation::Update},
      {"ask", 2147483647, DepthSide::Ask, DepthOperation::Update},
  };
  // The checks in here are EXPECT ones because the ASSERT macros contain a plain return, which a
  // coroutine may not have. Failures that would make later code meaningless are caught by an
  // ASSERT after run_on_pool.
  auto got = run_on_pool([&cases](Executor) -> Task<std::vector<DepthUpdate>> {
    auto feed = make_feed();
    std::vector<DepthUpdate> out;
    for (const auto& c : cases) {
      L2Message message = depth_msg(c.side, c.operation);
      // False means that the client should carry on, which an odd side or operation must not
      // change.
      EXPECT_FALSE(co_await dispatch_l2_message(std::move(message), feed.senders));
      // Taking the update without waiting shows that it was already in the channel when the
      // dispatch returned. Emptying the channel each round also ties each update to its own case.
      auto update = feed.depth.try_recv();
      EXPECT_TRUE(update.has_value());
      if (update) out.push_back(std::move(*update));
    }
    // An empty exchange must come through as an empty market maker, not cause the row to be
    // dropped.
    L2Message without_exchange = depth_msg("bid", 0, "");
    EXPECT_FALSE(co_await dispatch_l2_message(std::move(without_exchange), feed.senders));
    if (auto update = feed.depth.try_recv()) out.push_back(std::move(*update));
    co_return out;
  });
  // One update per case plus the one without an exchange. The assertion also protects the indexing
  // below from running past the end.
  ASSERT_EQ(got.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].side + " / " + std::to_string(cases[i].operation));
    EXPECT_EQ(got[i].side, cases[i].want_side);
    EXPECT_EQ(got[i].operation, cases[i].want_operation);
    EXPECT_EQ(got[i].market_maker, "NSDQ");
    EXPECT_EQ(got[i].price, 10.25);
    EXPECT_EQ(got[i].size, 300);
    EXPECT_EQ(got[i].position, 4);
  }
  EXPECT_EQ(got.back().market_maker, "");
}

// Sends one message of each remaining single-record kind, then looks at all five channels
// together, so a message delivered to a wrong channel is noticed as well as a missing one.
TEST(L2Dispatch, OtherKindsReachTheirOwnChannels) {
  struct Got {
    std::optional<TradeUpdate> trade;
    std::optional<RtVolumeUpdate> rt;
    std::optional<CompanyItem> company;
    std::optional<std::string> status;
    // Starts as false so that the final check passes just when the coroutine has really looked at
    // the channel.
    bool depth_empty = false;
  };
  auto got = run_on_pool([](Executor) -> Task<Got> {
    auto feed = make_feed();
    Got g;
    // Messages are built as named locals: GCC 12 mishandles non-trivial temporaries inside
    // co_await expressions.
    std::vector<L2Message> messages;
    messages.emplace_back(
        L2Trade{.symbol = "ABAT", .time = "10:30:01", .price = 10.0, .size = 100, .exchange = ""});
    messages.emplace_back(L2RtVolume{.symbol = "ABAT", .total_volume = 1.5e6, .vwap = 10.4321});
    messages.emplace_back(L2ContractInfo{.symbol = "ABAT",
                                         .long_name = "American Battery",
                                         .industry = "",
                                         .category = "Batteries"});
    messages.emplace_back(L2DepthStatus{.symbol = "ABAT", .message = "No market depth permission"});
    // Nobody reads during this loop. That cannot block, because each channel gets a single message
    // and the smallest has room for four.
    for (auto& message : messages) {
      EXPECT_FALSE(co_await dispatch_l2_message(std::move(message), feed.senders));
    }
    g.trade = feed.trades.try_recv();
    g.rt = feed.rt_volume.try_recv();
    g.company = feed.company.try_recv();
    g.status = feed.status.try_recv();
    // None of the four messages may leave a trace on the depth channel.
    g.depth_empty = !feed.depth.try_recv().has_value();
    co_return g;
  });
  ASSERT_TRUE(got.trade);
  EXPECT_EQ(got.trade->time, "10:30:01");
  EXPECT_EQ(got.trade->exchange, "");
  EXPECT_EQ(got.trade->price, 10.0);
  EXPECT_EQ(got.trade->size, 100);
  ASSERT_TRUE(got.rt);
  EXPECT_EQ(got.rt->total_volume, 1.5e6);
  EXPECT_EQ(got.rt->vwap, 10.4321);
  ASSERT_TRUE(got.company);
  // There are two layers here: the outer optional says that something was received, and the item
  // inside can itself be empty.
  ASSERT_TRUE(got.company->has_value()) << "contract info travels as a present CompanyInfo";
  EXPECT_EQ((*got.company)->long_name, "American Battery");
  EXPECT_EQ((*got.company)->industry, "");
  EXPECT_EQ((*got.company)->category, "Batteries");
  // Comparing an optional with a string is false when the optional is empty, so a missing status
  // fails here without a separate check.
  EXPECT_EQ(got.status, "No market depth permission");
  EXPECT_TRUE(got.depth_empty);
}

// A relay float can be NaN or infinite: such a depth row is removed rather than shown, a trade
// without a price is dropped, and a volume or VWAP becomes "no number".
TEST(L2Dispatch, NumbersThatAreNotFiniteStopHere) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Got {
    std::vector<DepthUpdate> depth;
    std::vector<TradeUpdate> trades;
    std::vector<RtVolumeUpdate> rt;
  };
  auto got = run_on_pool([&](Executor) -> Task<Got> {
    auto feed = make_feed();
    std::vector<L2Message> messages;
    // Sent as operation 1, an Update, so that the Delete expected below can come only from the bad
    // price. Its position 4 tells it apart from the snapshot row at position 0.
    L2Depth bad_depth = depth_msg("bid", 1);
    bad_depth.price = kNaN;
    messages.emplace_back(std::move(bad_depth));
    // A snapshot row normally becomes an Insert; the infinite price must turn it into a Delete as
    // well.
    L2Snapshot snapshot{.symbol = "ABAT", .bids = {entry(0, "bid", kInf)}, .asks = {}};
    messages.emplace_back(std::move(snapshot));
    messages.emplace_back(
        L2Trade{.symbol = "ABAT", .time = "10:30:01", .price = kNaN, .size = 1, .exchange = ""});
    // A good trade straight after the bad one shows that just the bad record is dropped and trades
    // keep flowing.
    messages.emplace_back(
        L2Trade{.symbol = "ABAT", .time = "10:30:02", .price = 10.0, .size = 1, .exchange = ""});
    messages.emplace_back(L2RtVolume{.symbol = "ABAT", .total_volume = kNaN, .vwap = -kInf});
    Got g;
    for (auto& message : messages) {
      EXPECT_FALSE(co_await dispatch_l2_message(std::move(message), feed.senders));
    }
    while (auto d = feed.depth.try_recv()) g.depth.push_back(std::move(*d));
    while (auto t = feed.trades.try_recv()) g.trades.push_back(std::move(*t));
    while (auto v = feed.rt_volume.try_recv()) g.rt.push_back(*v);
    co_return g;
  });
  ASSERT_EQ(got.depth.size(), 2u);
  for (const auto& d : got.depth) {
    EXPECT_EQ(d.operation, DepthOperation::Delete);
    // NaN compares unequal to everything, so this also proves that the original price did not get
    // through.
    EXPECT_EQ(d.price, 0.0);
  }
  EXPECT_EQ(got.depth[0].position, 4);
  ASSERT_EQ(got.trades.size(), 1u);
  EXPECT_EQ(got.trades[0].time, "10:30:02");
  ASSERT_EQ(got.rt.size(), 1u);
  // Zero stands for "no number" here, both for the NaN volume and for the infinite VWAP.
  EXPECT_EQ(got.rt[0].total_volume, 0.0);
  EXPECT_EQ(got.rt[0].vwap, 0.0);
}

// Only a vanished depth, trades or RT Volume consumer stops the client.
TEST(L2Dispatch, GoneReceiverStopsOnlyForTheMarketDataChannels) {
  // The drop step is a plain function pointer, which the lambdas below convert to because they
  // capture nothing. The message is moved out when its case runs, so a case can be used once.
  struct Case {
    const char* name;
    void (*drop)(Feed&);
    L2Message message;
    bool stop;
  };
  const L2Snapshot snapshot{.symbol = "ABAT", .bids = {entry(0, "bid", 10.0)}, .asks = {}};
  std::vector<Case> cases;
  cases.push_back({"depth", [](Feed& f) { f.depth.reset(); }, depth_msg("bid", 0), true});
  cases.push_back({"trades", [](Feed& f) { f.trades.reset(); },
                   L2Trade{.symbol = "A", .time = "t", .price = 1, .size = 1, .exchange = ""},
                   true});
  cases.push_back({"rt volume", [](Feed& f) { f.rt_volume.reset(); },
                   L2RtVolume{.symbol = "A", .total_volume = 1, .vwap = 1}, true});
  cases.push_back({"company", [](Feed& f) { f.company.reset(); },
                   L2ContractInfo{.symbol = "A", .long_name = "n", .industry = "", .category = ""},
                   false});
  cases.push_back({"status", [](Feed& f) { f.status.reset(); },
                   L2DepthStatus{.symbol = "A", .message = "m"}, false});
  // The same missing depth receiver that stops the client for a single depth message must not stop
  // it for a snapshot.
  cases.push_back({"snapshot", [](Feed& f) { f.depth.reset(); }, snapshot, false});
  // The opposite check: what counts is the channel a message is bound for, so four other missing
  // consumers do not matter to a depth message.
  cases.push_back({"depth with every other consumer gone",
                   [](Feed& f) {
                     f.trades.reset();
                     f.rt_volume.reset();
                     f.company.reset();
                     f.status.reset();
                   },
                   depth_msg("bid", 0), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stop = run_on_pool([&c](Executor) -> Task<bool> {
      auto feed = make_feed();
      // The receiver is dropped before the dispatch starts, so the outcome does not depend on
      // timing.
      c.drop(feed);
      co_return co_await dispatch_l2_message(std::move(c.message), feed.senders);
    });
    EXPECT_EQ(stop, c.stop);
  }
}

// Bids first in array order, then asks; every row an Insert on the side its entry names. The
// depth channel here holds two updates, so the dispatch must wait for the consumer, not drop.
TEST(L2Dispatch, SnapshotSendsBidsThenAsksThroughAFullChannel) {
  L2Snapshot snapshot{.symbol = "ABAT", .bids = {}, .asks = {}};
  // The third bids entry names the ask side on purpose, to show that the side comes from the entry
  // and not from the array it sits in.
  snapshot.bids = {entry(0, "bid", 10.5), entry(1, "bid", 10.4), entry(2, "ask", 10.9)};
  snapshot.asks = {entry(0, "ask", 10.6)};
  for (int i = 10; i < 60; ++i) snapshot.asks.push_back(entry(i, "ask", 11.0 + i));
  // Three bids, one ask and the fifty added by the loop make 54 rows, far more than the two that
  // the channel can hold.
  const std::size_t total = snapshot.bids.size() + snapshot.asks.size();

  auto got = run_on_pool([&](Executor pool) -> Task<std::vector<DepthUpdate>> {
    auto feed = make_feed(2);
    auto [out_tx, out_rx] = channel<std::vector<DepthUpdate>>(1);
    // The consumer has to be running before the dispatch begins. With nobody reading, the dispatch
    // would wait for room after the second row and never come back.
    spawn(pool, consume(std::move(feed.depth), std::move(out_tx), total), "consumer");
    // The dispatcher gets a copy, because the original is needed later to work out the expected
    // rows.
    L2Message message = snapshot;
    EXPECT_FALSE(co_await dispatch_l2_message(std::move(message), feed.senders));
    auto result = co_await out_rx.recv();
    // If no result arrives, an empty vector makes the size assertion fail cleanly.
    co_return result.value_or(std::vector<DepthUpdate>{});
  });

  ASSERT_EQ(got.size(), total);
  // Expected order: all of bids as given, followed by all of asks, with no sorting by position or
  // price.
  std::vector<SnapshotEntry> want = snapshot.bids;
  want.insert(want.end(), snapshot.asks.begin(), snapshot.asks.end());
  for (std::size_t i = 0; i < total; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].position, want[i].position);
    EXPECT_EQ(got[i].side, want[i].side == "bid" ? DepthSide::Bid : DepthSide::Ask);
    EXPECT_EQ(got[i].operation, DepthOperation::Insert);
    EXPECT_EQ(got[i].price, want[i].price);
    EXPECT_EQ(got[i].size, want[i].size);
    EXPECT_EQ(got[i].market_maker, want[i].exchange);
  }
  EXPECT_EQ(got[2].side, DepthSide::Ask) << "a bids entry saying ask goes to the ask side";
}

// The consumer leaves while the dispatch waits for room: the rest of the snapshot is given up
// without stopping the client, and the next depth message is the one that stops it.
TEST(L2Dispatch, SnapshotIsAbandonedWhenTheDepthConsumerLeaves) {
  L2Snapshot snapshot{.symbol = "ABAT", .bids = {}, .asks = {}};
  // Bids run from 10.00 down to 9.51 and asks from 10.10 up to 10.59, a hundred rows in all, so
  // plenty are left when the consumer leaves after three.
  for (int i = 0; i < 50; ++i) snapshot.bids.push_back(entry(i, "bid", 10.0 - i * 0.01));
  for (int i = 0; i < 50; ++i) snapshot.asks.push_back(entry(i, "ask", 10.1 + i * 0.01));

  // The two flags start at the opposite of what is expected, so a step that did not run cannot
  // look like a success.
  struct Outcome {
    bool snapshot_stop = true;
    bool depth_stop = false;
    std::size_t consumed = 0;
  };
  auto outcome = run_on_pool([&](Executor pool) -> Task<Outcome> {
    auto feed = make_feed(1);
    auto [out_tx, out_rx] = channel<std::vector<DepthUpdate>>(1);
    spawn(pool, consume(std::move(feed.depth), std::move(out_tx), 3), "consumer");
    Outcome o;
    L2Message message = snapshot;
    o.snapshot_stop = co_await dispatch_l2_message(std::move(message), feed.senders);
    // Waiting for the consumer's result is what makes the next step certain: the result is sent
    // after the depth receiver was reset, so the following depth message must find it gone.
    o.consumed = (co_await out_rx.recv()).value_or(std::vector<DepthUpdate>{}).size();
    L2Message depth = depth_msg("bid", 0);
    o.depth_stop = co_await dispatch_l2_message(std::move(depth), feed.senders);
    co_return o;
  });
  EXPECT_FALSE(outcome.snapshot_stop);
  EXPECT_EQ(outcome.consumed, 3u);
  EXPECT_TRUE(outcome.depth_stop);
}

// From wire bytes written by an independent encoder to the records on the channels.
TEST(L2Dispatch, DecodedFixturesArriveAsRecords) {
  // On a decoding failure this reports the fixture's name and returns a default message, so the
  // test goes on and the later checks fail instead of an empty result being read.
  auto load = [](const std::string& name) {
    std::ifstream in(std::string(QUILLMERE_TEST_DATA) + "/l2/" + name, std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto env = decode_l2_envelope(bytes);
    EXPECT_TRUE(env.has_value()) << name;
    return env.has_value() ? std::move(env->message) : L2Message{};
  };
  // The order fixes the indexes used below: the depth message gives row 0 and the snapshot gives
  // rows 1 to 3.
  std::vector<L2Message> messages;
  messages.push_back(load("trade_integer_price_no_exchange.bin"));
  messages.push_back(load("depth_side_upper_case_kept.bin"));
  messages.push_back(load("snapshot_entry_arrays_and_odd_sides.bin"));

  struct Got {
    std::optional<TradeUpdate> trade;
    std::vector<DepthUpdate> depth;
  };
  auto got = run_on_pool([&messages](Executor) -> Task<Got> {
    auto feed = make_feed();
    for (auto& message : messages) {
      EXPECT_FALSE(co_await dispatch_l2_message(std::move(message), feed.senders));
    }
    Got g;
    g.trade = feed.trades.try_recv();
    while (auto update = feed.depth.try_recv()) g.depth.push_back(std::move(*update));
    co_return g;
  });
  ASSERT_TRUE(got.trade);
  EXPECT_EQ(got.trade->time, "10:30:01");
  EXPECT_EQ(got.trade->price, 10.0);
  EXPECT_EQ(got.trade->size, 100);
  EXPECT_EQ(got.trade->exchange, "");
  ASSERT_EQ(got.depth.size(), 4u);
  EXPECT_EQ(got.depth[0].side, DepthSide::Ask) << "\"BID\" is not the bid side";
  EXPECT_EQ(got.depth[0].operation, DepthOperation::Update);
  // Position and side of the snapshot's rows in arrival order. The positions are not sorted, which
  // shows that they are passed on as they came.
  const std::vector<std::pair<std::int32_t, DepthSide>> snapshot_rows{
      {3, DepthSide::Bid}, {4, DepthSide::Ask}, {2, DepthSide::Ask}};
  for (std::size_t i = 0; i < snapshot_rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Row 0 belongs to the depth message, so snapshot row i is found at i + 1.
    EXPECT_EQ(got.depth[i + 1].position, snapshot_rows[i].first);
    EXPECT_EQ(got.depth[i + 1].side, snapshot_rows[i].second);
    EXPECT_EQ(got.depth[i + 1].operation, DepthOperation::Insert);
  }
  EXPECT_EQ(got.depth[1].market_maker, "");
  EXPECT_EQ(got.depth[2].market_maker, "EDGX");
}
