#include "broker/ibkr_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/runs.hpp"
#include "core/async.hpp"
#include "support/channel_waits.hpp"
#include "support/log_reader.hpp"
#include "support/tws_peer.hpp"

using namespace quillmere;
using namespace std::chrono_literals;
using quillmere::testing::fields;
using quillmere::testing::LogCapture;
using quillmere::testing::nul;
using quillmere::testing::TwsPeer;

namespace {

class IbkrClientTest : public ::testing::Test {
 protected:
  ~IbkrClientTest() override { rt.shutdown(2s); }

  static Args args_for(std::uint16_t port) {
    Args args;
    args.host = "127.0.0.1";
    args.port = port;
    args.client_id = 1100;
    args.ibkr_rows = 5;
    return args;
  }

  tl::expected<ibkr_client::DirectChannels, Error> subscribe(std::uint16_t port,
                                                             ShutdownReceiver shutdown) {
    const auto args = args_for(port);
    return block_on(rt.executor(),
                    ibkr_client::subscribe(rt.executor(), "ABCD", args, std::move(shutdown)));
  }

  template <class T>
  std::optional<T> next(Receiver<T>& rx) {
    return test::next_value(rt, rx);
  }
  template <class T>
  bool closes(Receiver<T>& rx) {
    return test::closes(rt, rx);
  }

  Runtime rt{2};
};

// The ids of the feed's four requests, once the peer has seen them all.
struct RequestIds {
  int depth = -1, trades = -1, market_data = -1, details = -1;
};

RequestIds request_ids(const TwsPeer& peer) {
  RequestIds ids;
  auto id = [&](std::string_view prefix, std::size_t index) {
    const auto frame = peer.wait_frame(prefix);
    if (!frame) {
      ADD_FAILURE() << "no request " << prefix;
      return -1;
    }
    return std::stoi(fields(*frame).at(index));
  };
  ids.depth = id("10|5|", 2);
  ids.trades = id("97|", 1);
  ids.market_data = id("1|11|", 2);
  ids.details = id("9|8|", 2);
  return ids;
}

std::string contract_data(int id) {
  return fmt::format(
      "10|{}|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||ACTIVETIM,AD|SMART,ISLAND|1|0|"
      "ACME CORP|NASDAQ||Technology|Software|Computer Services|US/Eastern|||||1|ISIN|"
      "US0000000001|1|||26|||COMMON|0.0001|0.0001|100|",
      id);
}

// One message of each kind for the four requests.
void feed_one_of_each(TwsPeer& peer, const RequestIds& ids) {
  peer.send(fmt::format("13|1|{}|0|ARCA|0|1|12.34|250|1|", ids.depth));
  peer.send(fmt::format("99|{}|2|1700000000|12.5|300|0|NASDAQ||", ids.trades));
  peer.send(fmt::format("2|6|{}|8|1234567|", ids.market_data));
  peer.send(contract_data(ids.details));
  peer.send(fmt::format("52|1|{}|", ids.details));
}

TEST_F(IbkrClientTest, TheFeedRunsUntilTheShutdownSignalThenEveryTaskEnds) {
  struct Case {
    const char* name;
    std::function<void(ShutdownSender&)> before;  // a change that must not end the feed
    std::function<void(ShutdownSender&)> end;
  };
  const Case cases[] = {
      {"set and closed", nullptr,
       [](ShutdownSender& s) {
         s.set(true);
         s.close();
       }},
      {"sender dropped", nullptr, [](ShutdownSender& s) { s.close(); }},
      {"a false change first", [](ShutdownSender& s) { s.set(false); },
       [](ShutdownSender& s) { s.set(true); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeer peer;
    auto [shutdown, shutdown_rx] = watch(false);
    auto feed = subscribe(peer.port(), std::move(shutdown_rx));
    ASSERT_TRUE(feed) << feed.error().message;
    EXPECT_TRUE(feed->connected->load());

    const auto ids = request_ids(peer);
    EXPECT_EQ(peer.wait_frame("10|5|"),
              nul(fmt::format("10|5|{}|0|ABCD|STK||0|||SMART||USD|||5|1||", ids.depth)));
    feed_one_of_each(peer, ids);
    const auto depth = next(feed->depth);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->market_maker, "ARCA");
    const auto trade = next(feed->trades);
    ASSERT_TRUE(trade);
    EXPECT_EQ(trade->time, "22:13:20");
    const auto volume = next(feed->rt_volume);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->total_volume, 1234567.0);
    const auto company = next(feed->company);
    ASSERT_TRUE(company && company->has_value());
    EXPECT_EQ((*company)->long_name, "ACME CORP");
    EXPECT_TRUE(closes(feed->company));  // exactly one item per run

    if (c.before) {
      c.before(shutdown);
      // Still connected: a row sent after the change arrives.
      peer.send(fmt::format("12|1|{}|1|1|0|12.30|100|", ids.depth));
      const auto later = next(feed->depth);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->position, 1);
      EXPECT_TRUE(feed->connected->load());
    }
    c.end(shutdown);

    // The run still holds every receiving end; the channels close all the same.
    EXPECT_TRUE(closes(feed->depth));
    EXPECT_TRUE(closes(feed->trades));
    EXPECT_TRUE(closes(feed->rt_volume));
    EXPECT_FALSE(feed->connected->load());
    EXPECT_TRUE(peer.wait_client_gone());
    EXPECT_TRUE(
        log.wait_for("INFO quillmere::ibkr_client: IBKR direct connection released for ABCD"));
    for (const char* line : {"WARN quillmere::ibkr: Market depth stream ended for ABCD",
                             "WARN quillmere::ibkr: Trade tick stream ended for ABCD",
                             "WARN quillmere::ibkr: RT Volume stream ended for ABCD"}) {
      EXPECT_TRUE(log.wait_for(line)) << line;
    }
  }
}

TEST_F(IbkrClientTest, ARefusedDepthRequestClearsTheFlagWhileTradesAndVolumeFlow) {
  LogCapture log;
  TwsPeer peer;
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = subscribe(peer.port(), std::move(shutdown_rx));
  ASSERT_TRUE(feed) << feed.error().message;
  const auto ids = request_ids(peer);

  peer.send(
      fmt::format("4|2|{}|10092|Deep market data is not supported for this combination of "
                  "security/exchange||",
                  ids.depth));
  EXPECT_TRUE(closes(feed->depth));
  EXPECT_FALSE(feed->connected->load());

  feed_one_of_each(peer, ids);
  const auto trade = next(feed->trades);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->size, 300);
  const auto volume = next(feed->rt_volume);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->total_volume, 1234567.0);
  EXPECT_FALSE(feed->connected->load());
}

TEST_F(IbkrClientTest, AnUnreachableBrokerFailsWithTheConnectionError) {
  LogCapture log;
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = subscribe(quillmere::testing::unused_port(), std::move(shutdown_rx));
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().message.rfind("TWS error 502: Couldn't connect to TWS: ", 0), 0u)
      << feed.error().message;
  EXPECT_NE(feed.error().message.find("Connection refused"), std::string::npos);
  EXPECT_TRUE(feed.error().causes.empty());
  EXPECT_EQ(log.lines_of("quillmere::ibkr").size(), 1u);
}

// The direct run, with the interface replaced by a function that checks the cells.
TEST_F(IbkrClientTest, TheDirectRunFillsTheCellsAndReleasesTheBrokerAfterTheInterface) {
  LogCapture log;
  TwsPeer peer;
  const auto args = args_for(peer.port());
  bool shown = false;
  RunEnvironment env{
      rt.executor(), [&](tui::TuiState state) -> tl::expected<tui::TuiAction, std::error_code> {
        shown = true;
        EXPECT_TRUE(state.connected->load());
        feed_one_of_each(peer, request_ids(peer));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        auto filled = [&] {
          std::lock_guard book(state.book->mutex);
          std::lock_guard trades(state.trades->mutex);
          std::lock_guard volume(state.volume->mutex);
          std::lock_guard company(state.company->mutex);
          return state.book->value.update_count() == 1 && state.trades->value.size() == 1 &&
                 state.volume->value == 1234567.0 && state.company->value.has_value();
        };
        while (!filled() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(filled());
        std::lock_guard status(state.status->mutex);
        EXPECT_EQ(state.status->value, "");
        return tui::TuiAction(tui::SwitchSymbol{"EFGH"});
      }};
  auto result = run_symbol_direct(env, args, "ABCD");
  EXPECT_TRUE(shown);
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(std::holds_alternative<tui::SwitchSymbol>(*result));
  EXPECT_EQ(std::get<tui::SwitchSymbol>(*result).symbol, "EFGH");
  EXPECT_TRUE(
      log.wait_for("INFO quillmere::ibkr_client: IBKR direct connection released for ABCD"));
  EXPECT_TRUE(peer.wait_client_gone());
}

TEST_F(IbkrClientTest, TheDirectRunWithAnUnreachableBrokerNeverShowsTheInterface) {
  LogCapture log;
  const auto args = args_for(quillmere::testing::unused_port());
  bool shown = false;
  RunEnvironment env{rt.executor(),
                     [&](tui::TuiState) -> tl::expected<tui::TuiAction, std::error_code> {
                       shown = true;
                       return tui::TuiAction(tui::Quit{});
                     }};
  auto result = run_symbol_direct(env, args, "ABCD");
  EXPECT_FALSE(shown);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("Connection refused"), std::string::npos)
      << result.error().message;
}

}  // namespace
