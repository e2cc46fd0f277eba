#include "broker/ibkr_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "app/runs.hpp"
#include "core/async.hpp"
#include "record/format.hpp"
#include "relay/l2_types.hpp"
#include "support/channel_waits.hpp"
#include "support/log_reader.hpp"
#include "support/temp_home.hpp"
#include "support/tws_peer.hpp"

using namespace quillmere;
using namespace quillmere::app;
using namespace std::chrono_literals;
using quillmere::testing::fields;
using quillmere::testing::LogCapture;
using quillmere::testing::nul;
using quillmere::testing::TwsPeer;
using quillmere::testing::TwsPeerOptions;

namespace {

// Holds the runtime that the feed's tasks run on, with blocking helpers so that a test body can
// read channels from its own thread. Each test gets a fresh fixture and so a fresh runtime.
class IbkrClientTest : public ::testing::Test {
 protected:
  // Runs while rt is still alive, because a destructor's body comes before the destruction of its
  // members. The shutdown is given a limit of two seconds.
  ~IbkrClientTest() override { rt.shutdown(2s); }

  // The checks further down depend on these values: client id 1100 appears in the expected
  // connection lines, and the 5 rows appear in the depth request and in its log line.
  static Args args_for(std::uint16_t port) {
    Args args;
    args.host = "127.0.0.1";
    args.port = port;
    args.client_id = 1100;
    args.ibkr_rows = 5;
    return args;
  }

  // Blocks until the first connection has been made or has failed, so the caller holds either a
  // feed or an error. The arguments are a named local and outlive the blocked call. Tests that
  // lose the connection pass a short delay to avoid waiting out the default one.
  tl::expected<ibkr_client::DirectChannels, Error> subscribe(
      std::uint16_t port, ShutdownReceiver shutdown,
      std::chrono::steady_clock::duration reconnect_delay = ibkr_client::kReconnectDelay) {
    const auto args = args_for(port);
    return block_on(rt.executor(), ibkr_client::subscribe(rt.executor(), "ABCD", args,
                                                          std::move(shutdown), reconnect_delay));
  }

  template <class T>
  std::optional<T> next(Receiver<T>& rx) {
    return test::next_value(rt, rx);
  }
  // The next depth row; a reset in its place is a failure.
  std::optional<DepthUpdate> next_row(Receiver<DepthItem>& rx) {
    // An empty result means that no item came. A reset is also reported as a test failure here, so
    // a test that expects one must read it with next() instead.
    auto item = test::next_value(rt, rx);
    if (!item) return std::nullopt;
    if (!std::holds_alternative<DepthUpdate>(*item)) {
      ADD_FAILURE() << "a book reset instead of a row";
      return std::nullopt;
    }
    return std::get<DepthUpdate>(std::move(*item));
  }
  template <class T>
  bool closes(Receiver<T>& rx) {
    return test::closes(rt, rx);
  }

  Runtime rt{2};
};

// Polls `done` for at most `limit`.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = 5s) {
  // The condition is tested before the clock, so it runs at least once, and a change during the
  // last sleep still counts. The steady clock keeps the limit independent of changes to the system
  // time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The ids of the feed's four requests, once the peer has seen them all.
struct RequestIds {
  // An id stays -1 when its request was not seen.
  int depth = -1, trades = -1, market_data = -1, details = -1;
};

// Replies must carry the ids the client chose, so they are taken from the request frames instead
// of being assumed. Each lookup waits for its frame, which makes this also the point where a test
// knows that all four requests are placed. After a reconnect it gives the new ids only if the
// peer's received frames were cleared before the loss.
RequestIds request_ids(const TwsPeer& peer) {
  RequestIds ids;
  // A missing frame is recorded as a failure without ending the test, since a fatal assertion
  // cannot be used in a function that returns a value. The index counts fields from zero.
  auto id = [&](std::string_view prefix, std::size_t index) {
    const auto frame = peer.wait_frame(prefix);
    if (!frame) {
      ADD_FAILURE() << "no request " << prefix;
      return -1;
    }
    return std::stoi(fields(*frame).at(index));
  };
  // In a depth request starting 10|5|7|0|ABCD, field 0 is 10, field 1 is 5 and field 2 is the id,
  // 7. The trade request has one field fewer ahead of its id, hence index 1 there.
  ids.depth = id("10|5|", 2);
  ids.trades = id("97|", 1);
  ids.market_data = id("1|11|", 2);
  ids.details = id("9|8|", 2);
  return ids;
}

// A contract details reply in which only the request id varies. The company checks rely on the
// long name, ACME CORP.
std::string contract_data(int id) {
  return fmt::format(
      "10|{}|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||ACTIVETIM,AD|SMART,ISLAND|1|0|"
      "ACME CORP|NASDAQ||Technology|Software|Computer Services|US/Eastern|||||1|ISIN|"
      "US0000000001|1|||26|||COMMON|0.0001|0.0001|100|",
      id);
}

// One message of each kind for the four requests.
void feed_one_of_each(TwsPeer& peer, const RequestIds& ids) {
  // After the request id come position 0, the market maker and an operation code, then the side,
  // price and size. The recording test shows the side's meaning: 1 is stored as a bid and 0 as an
  // ask.
  peer.send(fmt::format("13|1|{}|0|ARCA|0|1|12.34|250|1|", ids.depth));
  peer.send(fmt::format("99|{}|2|1700000000|12.5|300|0|NASDAQ||", ids.trades));
  peer.send(fmt::format("2|6|{}|8|1234567|", ids.market_data));
  peer.send(contract_data(ids.details));
  // Marks the end of the contract details for that request, after the single contract sent above.
  peer.send(fmt::format("52|1|{}|", ids.details));
}

// Each case ends the feed in a different way and expects the same result: closed channels, a
// cleared flag, a released connection and the closing log lines.
TEST_F(IbkrClientTest, TheFeedRunsUntilTheShutdownSignalThenEveryTaskEnds) {
  struct Case {
    const char* name;
    std::function<void(ShutdownSender&)> before;  // a change that must not end the feed
    std::function<void(ShutdownSender&)> end;
  };
  // A null "before" means that nothing happens between the first items and the end. The last case
  // sets the signal to the value it already has, which must not be taken for an end.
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
    // Compares the whole frame, not only its prefix. Near its end, the 5 is the row count from
    // args_for and the 1 asks for smart depth.
    EXPECT_EQ(peer.wait_frame("10|5|"),
              nul(fmt::format("10|5|{}|0|ABCD|STK||0|||SMART||USD|||5|1||", ids.depth)));
    feed_one_of_each(peer, ids);
    const auto depth = next_row(feed->depth);
    ASSERT_TRUE(depth);
    EXPECT_EQ(depth->market_maker, "ARCA");
    const auto trade = next(feed->trades);
    ASSERT_TRUE(trade);
    // 1700000000 is 19675 whole days of 86400 seconds plus 80000 seconds, and 80000 seconds after
    // midnight is 22:13:20, so the time is given in UTC.
    EXPECT_EQ(trade->time, "22:13:20");
    const auto volume = next(feed->rt_volume);
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->total_volume, 1234567.0);
    const auto company = next(feed->company);
    ASSERT_TRUE(company && company->has_value());
    EXPECT_EQ((*company)->long_name, "ACME CORP");

    // The message sent here has no market maker field, and its fourth field is the position.
    // Position 1 tells this row apart from the earlier one at position 0.
    if (c.before) {
      c.before(shutdown);
      // Still connected: a row sent after the change arrives.
      peer.send(fmt::format("12|1|{}|1|1|0|12.30|100|", ids.depth));
      const auto later = next_row(feed->depth);
      ASSERT_TRUE(later);
      EXPECT_EQ(later->position, 1);
      EXPECT_TRUE(feed->connected->load());
    }
    c.end(shutdown);

    // The run still holds every receiving end; the channels close all the same.
    EXPECT_TRUE(closes(feed->depth));
    EXPECT_TRUE(closes(feed->trades));
    EXPECT_TRUE(closes(feed->rt_volume));
    EXPECT_TRUE(closes(feed->company));  // exactly one item for the one connection
    // Read once without waiting, so the flag has to be down by the time the four channels have
    // closed.
    EXPECT_FALSE(feed->connected->load());
    EXPECT_TRUE(peer.wait_client_gone());
    EXPECT_TRUE(
        log.wait_for("INFO quillmere::ibkr_client: IBKR direct connection released for ABCD"));
    // The streams log their end at a planned shutdown too, with the same lines as after a lost
    // connection.
    for (const char* line : {"WARN quillmere::ibkr: Market depth stream ended for ABCD",
                             "WARN quillmere::ibkr: Trade tick stream ended for ABCD",
                             "WARN quillmere::ibkr: RT Volume stream ended for ABCD"}) {
      EXPECT_TRUE(log.wait_for(line)) << line;
    }
  }
}

// The connected flag follows the depth stream, not the socket: it goes down when depth alone is
// refused, although the other requests on the same connection continue.
TEST_F(IbkrClientTest, ARefusedDepthRequestClearsTheFlagWhileTradesAndVolumeFlow) {
  LogCapture log;
  TwsPeer peer;
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = subscribe(peer.port(), std::move(shutdown_rx));
  ASSERT_TRUE(feed) << feed.error().message;
  const auto ids = request_ids(peer);

  // The error carries the depth request's id, so it ends that stream only.
  peer.send(
      fmt::format("4|2|{}|10092|Deep market data is not supported for this combination of "
                  "security/exchange||",
                  ids.depth));
  // The channel stays open for the rows of a later connection, if the broker is ever lost.
  EXPECT_TRUE(log.wait_for("WARN quillmere::ibkr: Market depth stream ended for ABCD"));
  EXPECT_TRUE(eventually([&] { return !feed->connected->load(); }));

  // This also sends a row for the refused depth id, ahead of the trade and the volume. The last
  // check, made after both have arrived, shows that the flag stays down.
  feed_one_of_each(peer, ids);
  const auto trade = next(feed->trades);
  ASSERT_TRUE(trade);
  EXPECT_EQ(trade->size, 300);
  const auto volume = next(feed->rt_volume);
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->total_volume, 1234567.0);
  EXPECT_FALSE(feed->connected->load());
}

// The connection lines of the log, from the first attempt on.
std::vector<std::string> connection_lines(const LogCapture& log) {
  // Keeps the log's order, so a test can compare the whole sequence of attempts. A search from
  // position 0 that returns 0 is a starts-with test, and since no prefix here begins another, no
  // line is added twice.
  std::vector<std::string> out;
  for (const auto& line : log.lines_of("quillmere::ibkr")) {
    for (const char* start : {"INFO: Connecting to IBKR", "INFO: Connected to IBKR",
                              "WARN: Connected with alternate", "WARN: Client ID"}) {
      if (line.rfind(start, 0) == 0) out.push_back(line);
    }
  }
  return out;
}

std::size_t count_of(const std::vector<std::string>& lines, std::string_view line) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
}

// Loses the connection once in each case and expects a complete second start: new requests, a
// reset ahead of the new rows, and a second company item.
TEST_F(IbkrClientTest, ALostConnectionIsMadeAgainAndEveryRequestPlacedAnew) {
  struct Case {
    const char* name;
    std::set<int> busy_after_loss;             // client ids another API client holds by then
    std::vector<std::string> reconnect_lines;  // {0} stands for the broker's address
  };
  // With 1100 taken, the client moves on to 1101 and logs four lines instead of two. Together with
  // the two lines of the first connection, the expected list has four entries in the first case
  // and six in the second.
  const Case cases[] = {
      {"the id is free again",
       {},
       {"INFO: Connecting to IBKR at {0} (client_id=1100)", "INFO: Connected to IBKR at {0}"}},
      {"the id is taken by then",
       {1100},
       {"INFO: Connecting to IBKR at {0} (client_id=1100)",
        "WARN: Client ID 1100 in use, trying 1101",
        "INFO: Connecting to IBKR at {0} (client_id=1101, retry 2/10)",
        "WARN: Connected with alternate client_id=1101 (original 1100 was in use)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeer peer;
    const auto address = fmt::format("127.0.0.1:{}", peer.port());
    auto [shutdown, shutdown_rx] = watch(false);
    // Short enough for a quick test and long enough to measure; the log shows it as 0.3s.
    constexpr auto kDelay = 300ms;
    auto feed = subscribe(peer.port(), std::move(shutdown_rx), kDelay);
    ASSERT_TRUE(feed) << feed.error().message;
    const auto ids = request_ids(peer);
    feed_one_of_each(peer, ids);
    // The first connection's items are taken before the loss. A row left in the channel would
    // otherwise be read later, where the reset is expected.
    ASSERT_TRUE(next_row(feed->depth));
    ASSERT_TRUE(next(feed->trades));
    ASSERT_TRUE(next(feed->rt_volume));
    ASSERT_TRUE(next(feed->company));

    // Done while the first connection is still up, so that the very first reconnect attempt finds
    // the id taken.
    peer.reconfigure([&](TwsPeerOptions& o) { o.busy_client_ids = c.busy_after_loss; });
    peer.clear_received();
    // Taken before the close, so the time measured includes the whole pause and cannot come out
    // shorter than it.
    const auto lost = std::chrono::steady_clock::now();
    peer.close_connection();
    for (const char* line : {"WARN quillmere::ibkr: Market depth stream ended for ABCD",
                             "WARN quillmere::ibkr: Trade tick stream ended for ABCD",
                             "WARN quillmere::ibkr: RT Volume stream ended for ABCD",
                             "INFO quillmere::ibkr_client: IBKR direct connection lost for ABCD, "
                             "reconnecting in 0.3s..."}) {
      EXPECT_TRUE(log.wait_for(line)) << line;
    }
    EXPECT_TRUE(eventually([&] { return !feed->connected->load(); }));

    // All four requests again, on a new connection made no sooner than the pause allows.
    const auto again = request_ids(peer);
    EXPECT_GE(std::chrono::steady_clock::now() - lost, kDelay);
    EXPECT_EQ(peer.wait_frame("10|5|"),
              nul(fmt::format("10|5|{}|0|ABCD|STK||0|||SMART||USD|||5|1||", again.depth)));
    EXPECT_TRUE(feed->connected->load());
    std::vector<std::string> want = {
        fmt::format("INFO: Connecting to IBKR at {} (client_id=1100)", address),
        fmt::format("INFO: Connected to IBKR at {}", address)};
    // The patterns are chosen at run time, so fmt cannot check them while compiling and needs
    // fmt::runtime. A pattern without {0}, such as the one about the id in use, comes out
    // unchanged.
    for (const auto& line : c.reconnect_lines)
      want.push_back(fmt::format(fmt::runtime(line), address));
    EXPECT_EQ(connection_lines(log), want);
    const auto lines = log.lines_of("quillmere::ibkr");
    for (const char* line :
         {"INFO: Subscribing to market depth for ABCD (5 rows, smart_depth=true)",
          "INFO: Subscribing to tick-by-tick trades for ABCD",
          "INFO: Subscribing to RT Volume for ABCD"}) {
      // Two of each: one for the first connection and one for the second.
      EXPECT_EQ(count_of(lines, line), 2u) << line;
    }

    // The book starts over before the new connection's first row; everything flows again.
    feed_one_of_each(peer, again);
    const auto reset = next(feed->depth);
    ASSERT_TRUE(reset);
    EXPECT_TRUE(std::holds_alternative<BookReset>(*reset));
    const auto row = next_row(feed->depth);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->market_maker, "ARCA");
    EXPECT_TRUE(next(feed->trades));
    EXPECT_TRUE(next(feed->rt_volume));
    const auto company = next(feed->company);
    ASSERT_TRUE(company && company->has_value());

    shutdown.set(true);
    EXPECT_TRUE(closes(feed->depth));
    EXPECT_TRUE(closes(feed->trades));
    EXPECT_TRUE(closes(feed->rt_volume));
    EXPECT_TRUE(closes(feed->company));
    EXPECT_TRUE(peer.wait_client_gone());
    EXPECT_FALSE(feed->connected->load());
  }
}

// Ends the run at the two points where a reconnect can be waiting: in the pause before an attempt,
// and in the handshake of an attempt that gets no answer.
TEST_F(IbkrClientTest, TheRunsEndStopsAReconnectAtOnce) {
  struct Case {
    const char* name;
    std::chrono::milliseconds delay;
    bool broker_silent;    // the broker takes the new connection but never answers it
    std::size_t attempts;  // "Connecting" lines before the run ends
  };
  // The final count of connection lines is attempts + 1, the extra one being the first
  // connection's "Connected" line. That gives 2 for the pause and 3 for the unanswered attempt.
  const Case cases[] = {
      {"during the pause", ibkr_client::kReconnectDelay, false, 1},
      {"during an attempt", 50ms, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeer peer;
    auto [shutdown, shutdown_rx] = watch(false);
    auto feed = subscribe(peer.port(), std::move(shutdown_rx), c.delay);
    ASSERT_TRUE(feed) << feed.error().message;
    // Called for its waiting alone: the connection must not be closed before all four requests are
    // placed.
    request_ids(peer);
    if (c.broker_silent) peer.reconfigure([](TwsPeerOptions& o) { o.hello_reply.clear(); });
    peer.close_connection();
    auto connecting = [&] {
      std::size_t n = 0;
      for (const auto& line : connection_lines(log)) n += line.rfind("INFO: Connecting", 0) == 0;
      return n;
    };
    // In the first case the count of attempts is already 1 before the loss, so only this line
    // shows that the loss has been noticed.
    ASSERT_TRUE(log.wait_for("WARN quillmere::ibkr: Market depth stream ended for ABCD"));
    ASSERT_TRUE(eventually([&] { return connecting() == c.attempts; }));
    if (c.broker_silent) {
      // The "Connecting" line alone does not prove that the peer has the connection. A second
      // accepted one puts the client in the handshake when the run ends.
      ASSERT_TRUE(eventually([&] { return peer.accepted() == 2; }));
    }

    // Well within both the pause and the client's handshake time-out.
    shutdown.set(true);
    EXPECT_TRUE(
        log.wait_for("INFO quillmere::ibkr_client: IBKR direct connection released for ABCD", 2s));
    EXPECT_TRUE(closes(feed->depth));
    // The first connection went before the broker answered: its one item is an absent one.
    const auto company = next(feed->company);
    EXPECT_TRUE(company && !company->has_value());
    EXPECT_TRUE(closes(feed->company));
    EXPECT_TRUE(peer.wait_client_gone(2s));
    EXPECT_FALSE(feed->connected->load());
    // No attempt after the end, and none that got through.
    EXPECT_EQ(connection_lines(log).size(), c.attempts + 1);
  }
}

// A first connection that fails is handed back as an error and not retried, unlike one lost later,
// so a single log line is expected.
TEST_F(IbkrClientTest, AnUnreachableBrokerFailsWithTheConnectionError) {
  LogCapture log;
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed = subscribe(quillmere::testing::unused_port(), std::move(shutdown_rx));
  ASSERT_FALSE(feed);
  // Only the fixed beginning is compared here; the operating system's reason follows it.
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
  // Without this flag, the checks inside the function would count for nothing if the run never
  // called it.
  bool shown = false;
  RunEnvironment env{
      rt.executor(), [&](tui::TuiState state) -> tl::expected<tui::TuiAction, std::error_code> {
        shown = true;
        EXPECT_TRUE(state.connected->load());
        feed_one_of_each(peer, request_ids(peer));
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Reads all four cells under their locks and lets go of them on return. Holding them
        // through the sleep would keep the run from filling the cells.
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
        // The action returned by the interface must come back unchanged as the result of the run.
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

// The run's side of a reconnect: the header's flag goes down and up again, and the book holds
// the new connection's rows only.
TEST_F(IbkrClientTest, AfterAReconnectTheRunsBookHoldsTheNewConnectionsRowsOnly) {
  LogCapture log;
  TwsPeer peer;
  const auto args = args_for(peer.port());
  // Copies the bids under the lock into a map of position to market maker, so the comparison needs
  // no lock and also shows any row that should be gone.
  auto bid_rows = [](const tui::TuiState& state) {
    std::map<std::int32_t, std::string> rows;
    std::lock_guard lock(state.book->mutex);
    for (const auto& [position, entry] : state.book->value.bids()) {
      rows[position] = entry.market_maker;
    }
    return rows;
  };
  using Rows = std::map<std::int32_t, std::string>;
  RunEnvironment env{
      rt.executor(),
      [&](tui::TuiState state) -> tl::expected<tui::TuiAction, std::error_code> {
        const auto first = request_ids(peer);
        // The old rows take positions 0 and 2, and the new connection's row takes position 1. A
        // row left over therefore stays visible instead of being overwritten by the new one.
        peer.send(fmt::format("13|1|{}|0|ARCA|0|1|12.34|250|1|", first.depth));
        peer.send(fmt::format("13|1|{}|2|EDGX|0|1|12.20|100|1|", first.depth));
        EXPECT_TRUE(eventually([&] { return bid_rows(state) == Rows{{0, "ARCA"}, {2, "EDGX"}}; }));

        peer.clear_received();
        peer.close_connection();
        // The drop has to be seen first, or the wait for the flag to rise could be met by the old
        // connection's value.
        EXPECT_TRUE(eventually([&] { return !state.connected->load(); }));
        const auto again = request_ids(peer);
        EXPECT_TRUE(eventually([&] { return state.connected->load(); }));
        peer.send(fmt::format("13|1|{}|1|NSDQ|0|1|12.30|300|1|", again.depth));
        EXPECT_TRUE(eventually([&] {
          return bid_rows(state) == Rows{{1, "NSDQ"}};
        })) << "rows: "
            << bid_rows(state).size();
        return tui::TuiAction(tui::Quit{});
      },
      200ms};
  auto result = run_symbol_direct(env, args, "ABCD");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_TRUE(
      log.wait_for("INFO quillmere::ibkr_client: IBKR direct connection released for ABCD"));
  EXPECT_TRUE(peer.wait_client_gone());
}

// With recording on, a direct run stores the broker's rows as relay envelopes, in a file whose
// header names the source and the broker's address.
TEST_F(IbkrClientTest, ARecordedDirectRunStoresTheBrokersRowsAsRelayEnvelopes) {
  LogCapture log;
  TwsPeer peer;
  quillmere::test::TempDir tmp;
  auto args = args_for(peer.port());
  args.record = (tmp.path() / "rec").string();
  RunEnvironment env{rt.executor(),
                     [&](tui::TuiState state) -> tl::expected<tui::TuiAction, std::error_code> {
                       const auto ids = request_ids(peer);
                       peer.send(fmt::format("13|1|{}|0|ARCA|0|1|12.34|250|1|", ids.depth));
                       // Both rows have position 0 but lie on opposite sides, so neither replaces
                       // the other.
                       peer.send(fmt::format("13|1|{}|0|EDGX|0|0|12.40|100|1|", ids.depth));
                       // Quitting before both rows have reached the book could end the run with a
                       // row still on its way.
                       EXPECT_TRUE(eventually([&] {
                         std::lock_guard lock(state.book->mutex);
                         return state.book->value.update_count() == 2;
                       }));
                       return tui::TuiAction(tui::Quit{});
                     }};
  // The file is read only after the run has returned. The directory is not created by the test,
  // and the iterator below throws if the run has not made it.
  ASSERT_TRUE(run_symbol_direct(env, args, "ABCD"));

  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(*args.record)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  auto reader = record::Reader::open_file(files.front().string());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->header().source, "direct");
  EXPECT_EQ(reader->header().symbol, "ABCD");
  EXPECT_NE(reader->header().url.find(std::to_string(peer.port())), std::string::npos)
      << reader->header().url;
  std::vector<L2Depth> rows;
  while (auto frame = reader->next()) {
    // Other kinds of frame, and envelopes that hold something other than depth, are passed over,
    // so the count below covers depth rows only.
    if (frame->kind != record::FrameKind::Message) continue;
    auto envelope = decode_l2_envelope(frame->payload);
    ASSERT_TRUE(envelope) << envelope.error();
    if (auto* d = std::get_if<L2Depth>(&envelope->message)) rows.push_back(*d);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].symbol, "ABCD");
  EXPECT_EQ(rows[0].exchange, "ARCA");
  EXPECT_EQ(rows[0].side, "bid");
  // An exact comparison: the price has to pass through the broker's text and the stored envelope
  // without any change.
  EXPECT_EQ(rows[0].price, 12.34);
  EXPECT_EQ(rows[0].size, 250);
  EXPECT_EQ(rows[1].exchange, "EDGX");
  EXPECT_EQ(rows[1].side, "ask");
  EXPECT_EQ(rows[1].price, 12.40);
  // Asked after the loop has read to the end of the file.
  EXPECT_FALSE(reader->truncated());
}

// The run has to give up before it calls the interface, and its error still names the refused
// connection.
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
