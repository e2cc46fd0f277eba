/*
 * Exercises the TWS client over loopback TCP, mostly against a scripted peer that plays the
 * server. A typical test connects, opens subscriptions, waits until the peer has received the
 * requests, makes it send replies, and then reads the typed items from each subscription. Payloads
 * are written with '|' where the wire has a NUL byte. Frame counts run from the start of the
 * connection, so the START_API frame is always number one and the first request is number two. The
 * test thread stays outside the runtime and blocks on it, with time limits where a reply might not
 * come.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <cmath>
#include <fstream>
#include <sstream>

#include "broker/tws/connection.hpp"
#include "broker/tws/codes.hpp"
#include "core/async.hpp"
#include "core/logging.hpp"
#include "support/tws_peer.hpp"

using namespace quillmere;
using namespace quillmere::tws;
using namespace std::chrono_literals;
using quillmere::testing::framed;
using quillmere::testing::nul;
using quillmere::testing::TwsPeer;
using quillmere::testing::TwsPeerOptions;

namespace {

// Shared helpers that let plain test code drive coroutines. They record non-fatal failures and
// return a fallback value, because gtest's ASSERT macros work only in functions returning void.
class TwsClientTest : public ::testing::Test {
 protected:
  // Runs after the test body's locals, such as connections and subscriptions, are gone and before
  // `rt` itself is destroyed.
  ~TwsClientTest() override { rt.shutdown(2s); }

  // Blocks the test thread until the handshake succeeds or fails and hands back either outcome, so
  // failure tests can inspect the error. The client id is fixed at 7, which is why START_API is
  // expected as "71|2|7||".
  tl::expected<std::shared_ptr<Connection>, Error> try_connect(std::uint16_t port,
                                                           ConnectionOptions options = {}) {
    return block_on(rt.executor(), Connection::connect(rt.executor(), "127.0.0.1", port, 7, options));
  }

  // For tests that need a working connection. It returns null after recording the failure, so
  // callers must ASSERT on the result before using it.
  std::shared_ptr<Connection> connect(const TwsPeer& peer, ConnectionOptions options = {}) {
    auto client = try_connect(peer.port(), options);
    if (!client) {
      ADD_FAILURE() << client.error().text();
      return nullptr;
    }
    // Without this wait a test could count frames before START_API is in, and the skip counts used
    // below would be off by one.
    peer.wait_received(1);  // START_API
    return *client;
  }

  // The next item, or nothing when none comes within `limit`.
  std::optional<Item> next(Subscription& subscription, std::chrono::milliseconds limit = 5s) {
    // The lambda is a coroutine that captures by reference. That is sound here because the closure
    // lives until the end of the full expression, and block_on does not return before the
    // coroutine has finished.
    return block_on(rt.executor(), [&]() -> Task<std::optional<Item>> {
      using namespace asio::experimental::awaitable_operators;
      // The `||` operator finishes with whichever side completes first and cancels the other.
      // Index 0 means the item won the race; otherwise the timer did, and the result is empty.
      auto raced = co_await (subscription.next() || sleep_for(limit));
      if (raced.index() == 0) co_return std::get<0>(std::move(raced));
      co_return std::nullopt;
    }());
  }

  // Takes one item and insists on its kind. A timeout or another kind is recorded as a failure and
  // yields a default T, so the caller's following checks still run on a valid object. The item is
  // consumed even when its kind is wrong.
  template <class T>
  T next_as(Subscription& subscription) {
    auto item = next(subscription);
    if (!item) {
      ADD_FAILURE() << "no item within the limit";
      return T{};
    }
    if (auto* value = std::get_if<T>(&*item)) return *value;
    ADD_FAILURE() << "item of kind " << item->index() << " instead of the one expected";
    return T{};
  }

  // Waits for `count` payloads in all and returns the ones after the first `skip`.
  static std::vector<std::string> frames(const TwsPeer& peer, std::size_t count, std::size_t skip) {
    auto all = peer.wait_received(count);
    if (all.size() < count) ADD_FAILURE() << "only " << all.size() << " frames arrived";
    // The min keeps the start iterator inside the vector when too few frames came. With count 3
    // and skip 1, a full run gives the two frames after START_API; if nothing came the result is
    // empty, and a caller's at(0) throws instead of reading past the end.
    return std::vector<std::string>(all.begin() + std::min(skip, all.size()), all.end());
  }

  Runtime rt{2};
};

// Unwraps a request result, replacing a failure by a default Subscription so that the test can go
// on to report more.
Subscription open(tl::expected<Subscription, Error> opened) {
  if (!opened) ADD_FAILURE() << opened.error().text();
  return opened ? std::move(*opened) : Subscription();
}

// Released is the fallback for a timeout or a wrong item. No test here expects that reason, so the
// caller's comparison fails too and cannot hide the problem.
EndReason end_reason(const std::optional<Item>& item) {
  if (!item) {
    ADD_FAILURE() << "the stream did not end within the limit";
    return EndReason::Released;
  }
  if (auto* end = std::get_if<EndOfStream>(&*item)) return end->reason;
  ADD_FAILURE() << "item of kind " << item->index() << " instead of the end";
  return EndReason::Released;
}

TEST_F(TwsClientTest, HandshakeAnnouncesTheVersionsStartsTheApiAndWaitsForIdAndAccounts) {
  TwsPeerOptions options;
  // A farm notice before the two awaited messages is no refusal.
  options.after_start_api = {"4|2|-1|2104|Market data farm connection is OK:usfarm||",
                             "15|1|DU123,DU456|", "9|1|1|"};
  TwsPeer peer(options);
  auto client = connect(peer);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_EQ(client->connection_time(), "20240102 09:30:00 EST");
  EXPECT_EQ(client->managed_accounts(), "DU123,DU456");
  // The length is spelled out because the text contains NUL bytes, at which a plain C string would
  // stop. It adds up as 4 bytes of "API" with its NUL, a 4-byte big-endian length holding 9, and
  // the 9 characters of "v100..176".
  EXPECT_EQ(peer.hello(), std::string("API\0\0\0\0\x09v100..176", 4 + 4 + 9));
  EXPECT_EQ(peer.received().at(0), nul("71|2|7||"));
}

// Runs one handshake per row, each against its own peer. A refusal sent by the server must surface
// with the server's code, while a hang-up, an unsupported version or a timeout must surface as
// kCouldNotConnect with a text naming the cause.
TEST_F(TwsClientTest, HandshakeFailuresCarryTheReason) {
  struct Case {
    const char* name;
    TwsPeerOptions peer;
    ConnectionOptions client;
    // Fragments that must each occur in the error text; the rest of the wording is left open.
    std::vector<std::string> texts;
    int code;
  };
  auto peer_options = [](std::vector<std::string> after, bool close,
                         std::string hello = "176|20240102 09:30:00 EST|") {
    TwsPeerOptions o;
    o.after_start_api = std::move(after);
    o.close_after_start_api = close;
    o.hello_reply = std::move(hello);
    return o;
  };
  ConnectionOptions quick;
  // Keeps the two cases that can end only by timeout short. The value also shows up in the
  // expected text, as "0.3 s".
  quick.handshake_timeout = 300ms;
  // Version 150 lies inside the announced range 100 to 176 and must still be refused, so the
  // client has to check the server's answer itself. 177 is the first version above the range. In
  // the "no order id" case the accounts arrive but the second awaited message does not, which must
  // count as an unfinished handshake.
  const Case cases[] = {
      {"client id in use",
       peer_options({"4|2|-1|326|Unable to connect as the client id is already in use. Retry "
                     "with a unique client id.||"},
                    true),
       {},
       {"326", "Unable to connect as the client id is already in use"},
       326},
      {"hang-up without a word", peer_options({}, true), {}, {"early eof"}, kCouldNotConnect},
      {"server too old",
       peer_options({}, false, "150|20240102 09:30:00 EST|"),
       {},
       {"server version 150"},
       kCouldNotConnect},
      {"server beyond our layouts",
       peer_options({}, false, "177|20240102 09:30:00 EST|"),
       {},
       {"server version 177"},
       kCouldNotConnect},
      {"silent server",
       peer_options({}, false, ""),
       quick,
       {"handshake within 0.3 s"},
       kCouldNotConnect},
      {"no order id",
       peer_options({"15|1|DU1|"}, false),
       quick,
       {"handshake within"},
       kCouldNotConnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwsPeer peer(c.peer);
    auto result = try_connect(peer.port(), c.client);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    for (const auto& text : c.texts) {
      EXPECT_NE(result.error().text().find(text), std::string::npos) << result.error().text();
    }
    // A failed handshake must also drop the socket. In the cases where the peer does not hang up
    // first, this is what shows that the client closed its end.
    EXPECT_TRUE(peer.wait_client_gone());
  }
}

TEST_F(TwsClientTest, NothingListeningFailsWithTheTransportError) {
  auto result = try_connect(quillmere::testing::unused_port());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, kCouldNotConnect);
  // The operating system's wording has to survive in the error text, not just the general code.
  EXPECT_NE(result.error().text().find("Connection refused"), std::string::npos)
      << result.error().text();
}

// Two subscriptions share one connection, so rows must be routed by request id. The peer
// alternates between the two ids, and each stream must show its own rows in the order they were
// sent.
TEST_F(TwsClientTest, DepthRowsOfBothKindsReachOnlyTheirOwnSubscription) {
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto a = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  auto b = open(client->req_market_depth(stock_contract("MSFT"), 5, false));
  // Three frames in all, less START_API, leaves the two depth requests in the order they were
  // opened.
  const auto sent = frames(peer, 3, 1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0],
            nul(fmt::format("10|5|{}|0|AAPL|STK||0|||SMART||USD|||10|1||", a.request_id())));
  EXPECT_EQ(sent[1],
            nul(fmt::format("10|5|{}|0|MSFT|STK||0|||SMART||USD|||5|0||", b.request_id())));

  peer.send(fmt::format("13|1|{}|0|ARCA|0|1|12.34|250|1|", a.request_id()));
  peer.send(fmt::format("12|1|{}|3|1|0|99.5|0.25|", b.request_id()));
  // The size field is empty here. It must decode to NaN, which keeps "no size given" apart from a
  // real size of zero.
  peer.send(fmt::format("12|1|{}|1|2|0|12.40||", a.request_id()));
  peer.send(fmt::format("12|1|{}|9|0|1|1|1|", b.request_id()));

  // The first stream receives both row kinds: message 13 becomes a DepthRowL2 and message 12 a
  // DepthRow, even on a smart depth request.
  const auto l2 = next_as<DepthRowL2>(a);
  EXPECT_EQ(l2.req_id, a.request_id());
  EXPECT_EQ(l2.position, 0);
  EXPECT_EQ(l2.market_maker, "ARCA");
  EXPECT_EQ(l2.operation, 0);
  EXPECT_EQ(l2.side, 1);
  EXPECT_DOUBLE_EQ(l2.price, 12.34);
  EXPECT_DOUBLE_EQ(l2.size, 250.0);
  EXPECT_TRUE(l2.smart_depth);
  const auto deleted = next_as<DepthRow>(a);
  EXPECT_EQ(deleted.position, 1);
  EXPECT_EQ(deleted.operation, 2);
  EXPECT_TRUE(std::isnan(deleted.size));

  const auto l1 = next_as<DepthRow>(b);
  EXPECT_EQ(l1.position, 3);
  EXPECT_EQ(l1.operation, 1);
  EXPECT_EQ(l1.side, 0);
  EXPECT_DOUBLE_EQ(l1.price, 99.5);
  EXPECT_DOUBLE_EQ(l1.size, 0.25);
  // Had a row of the other subscription leaked in, it would come before this one.
  EXPECT_EQ(next_as<DepthRow>(b).position, 9);
}

TEST_F(TwsClientTest, MarketDataDeliversTicksNoticesAndEndsAfterARequestEndingError) {
  // A writable array is needed because mkstemp replaces the trailing XXXXXX in place with the name
  // it chose.
  char path[] = "/tmp/tws_connection_test_log_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  logging::Filter filter;
  filter.add_list("info");
  // Installed before the connection exists, so the farm notice sent later on is caught in the
  // file.
  logging::install(fd, filter);

  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto ticks = open(client->req_market_data(stock_contract("AAPL"), "233"));
  const int id = ticks.request_id();
  EXPECT_EQ(frames(peer, 2, 1).at(0),
            nul(fmt::format("1|11|{}|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||", id)));

  // The order of these messages is the script for the checks below. Notice 2104 carries id -1 and
  // belongs to no request, so it must go to the log and not into the stream. Notice 10167 carries
  // this request's id and is delivered as an item without ending anything. Error 354 ends the
  // request.
  peer.send(fmt::format("81|{}|0.01|9c0001|3|", id));
  peer.send(fmt::format("58|1|{}|3|", id));
  peer.send("4|2|-1|2104|Market data farm connection is OK:usfarm||");
  peer.send(fmt::format("4|2|{}|10167|Displaying delayed market data.||", id));
  peer.send(fmt::format("2|6|{}|8|1234567|", id));
  peer.send(fmt::format("46|6|{}|48|12.50;100;1700000000000;123456;12.4871;false|", id));
  peer.send(fmt::format("1|6|{}|4|12.5|100|0|", id));
  peer.send(fmt::format("4|2|{}|354|Requested market data is not subscribed.||", id));
  // Sent after the request-ending error, so it must never come out of the stream.
  peer.send(fmt::format("2|6|{}|8|1234568|", id));

  EXPECT_DOUBLE_EQ(next_as<TickReqParams>(ticks).min_tick, 0.01);
  EXPECT_EQ(next_as<MarketDataType>(ticks).type, 3);
  const auto notice = next_as<Notice>(ticks);
  EXPECT_EQ(notice.code, 10167);
  EXPECT_EQ(notice.message, "Displaying delayed market data.");
  const auto volume = next_as<TickSize>(ticks);
  EXPECT_EQ(volume.tick_type, 8);
  EXPECT_DOUBLE_EQ(volume.size, 1234567.0);
  EXPECT_EQ(next_as<TickString>(ticks).value, "12.50;100;1700000000000;123456;12.4871;false");
  EXPECT_DOUBLE_EQ(next_as<TickPrice>(ticks).price, 12.5);
  // The error is delivered as an item of its own first, and the end of the stream follows as a
  // separate item.
  const auto error = next_as<Error>(ticks);
  EXPECT_EQ(error.code, 354);
  EXPECT_EQ(error.text(), "TWS error 354: Requested market data is not subscribed.");
  EXPECT_EQ(end_reason(next(ticks)), EndReason::RequestEnded);
  // Asking again after the end gives the same end again, so a consumer that reads once too often
  // does not hang.
  EXPECT_EQ(end_reason(next(ticks)), EndReason::RequestEnded);

  // The server ended the request, so releasing it sends no cancel: the next frame the peer
  // sees is the following request.
  ticks.release();
  auto marker = open(client->req_contract_details(stock_contract("ZZZZ")));
  EXPECT_EQ(frames(peer, 3, 2).at(0),
            nul(fmt::format("9|8|{}|0|ZZZZ|STK||0|||SMART||USD|||0||||", marker.request_id())));

  // The file is read back only after logging is uninstalled; the check below relies on the notice
  // having been written by then.
  logging::uninstall();
  std::ifstream in(path);
  std::stringstream log;
  log << in.rdbuf();
  ::unlink(path);
  EXPECT_NE(log.str().find(" INFO quillmere::ibkr_client: TWS notice 2104: Market data farm "
                           "connection is OK:usfarm\n"),
            std::string::npos)
      << log.str();
}

// Opens and drops one subscription of each kind on a single connection, and compares the exact
// frames the peer receives. The smart depth flag has to be repeated in the cancel: 1 for smart
// depth, 0 for exchange depth.
TEST_F(TwsClientTest, ReleasingASubscriptionSendsItsCancel) {
  struct Case {
    const char* name;
    std::function<tl::expected<Subscription, Error>(Connection&)> open;
    const char* request;  // {} stands for the request id
    const char* cancel;   // empty: nothing is sent
  };
  const Case cases[] = {
      {"smart depth",
       [](Connection& c) { return c.req_market_depth(stock_contract("AAPL"), 10, true); },
       "10|5|{}|0|AAPL|STK||0|||SMART||USD|||10|1||", "11|1|{}|1|"},
      {"exchange depth",
       [](Connection& c) { return c.req_market_depth(stock_contract("AAPL"), 3, false); },
       "10|5|{}|0|AAPL|STK||0|||SMART||USD|||3|0||", "11|1|{}|0|"},
      {"tick-by-tick",
       [](Connection& c) { return c.req_tick_by_tick_all_last(stock_contract("AAPL")); },
       "97|{}|0|AAPL|STK||0|||SMART||USD|||AllLast|0|0|", "98|{}|"},
      {"market data", [](Connection& c) { return c.req_market_data(stock_contract("AAPL"), "233"); },
       "1|11|{}|0|AAPL|STK||0|||SMART||USD|||0|233|0|0||", "2|2|{}|"},
      {"contract details", [](Connection& c) { return c.req_contract_details(stock_contract("AAPL")); },
       "9|8|{}|0|AAPL|STK||0|||SMART||USD|||0||||", ""},
  };
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  // Number of frames already accounted for, starting with START_API. In the first row the request
  // makes it 2, then the cancel and the marker make it 4.
  std::size_t seen = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int id = 0;
    {
      auto subscription = open(c.open(*client));
      id = subscription.request_id();
      // fmt::runtime is needed because the pattern comes from the table and cannot be checked at
      // compile time.
      EXPECT_EQ(frames(peer, seen + 1, seen).at(0), nul(fmt::format(fmt::runtime(c.request), id)));
      seen += 1;
    }  // released here
    // A following request acts as a fence, since absence cannot be waited for. If a cancel was
    // wrongly sent it would stand before the marker, and if one is missing the marker takes its
    // place. Contract details send no cancel on release, so the marker does not disturb the count
    // for the next row.
    auto marker = open(client->req_contract_details(stock_contract("ZZZZ")));
    const auto marker_frame =
        nul(fmt::format("9|8|{}|0|ZZZZ|STK||0|||SMART||USD|||0||||", marker.request_id()));
    const std::string cancel = c.cancel;
    const auto after = frames(peer, seen + (cancel.empty() ? 1 : 2), seen);
    if (cancel.empty()) {
      EXPECT_EQ(after, std::vector<std::string>({marker_frame}));
    } else {
      EXPECT_EQ(after, (std::vector<std::string>{nul(fmt::format(fmt::runtime(cancel), id)),
                                                 marker_frame}));
    }
    seen += after.size();
  }
}

// Checks that close() does not depend on consumers making progress. One stream is left unread with
// more rows than its queue holds, while two others sit idle behind it.
TEST_F(TwsClientTest, CloseEndsEveryStreamEvenBehindAStalledConsumer) {
  TwsPeer peer;
  ConnectionOptions options;
  // Six rows against room for two, so the reader cannot hand all of them over before close() is
  // called.
  options.subscription_capacity = 2;
  auto client = connect(peer, options);
  ASSERT_TRUE(client);
  auto stalled = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  auto trades = open(client->req_tick_by_tick_all_last(stock_contract("AAPL")));
  auto details = open(client->req_contract_details(stock_contract("AAPL")));
  // Waits for START_API and the three requests, so the peer has taken them in before the rows go
  // out.
  frames(peer, 4, 0);
  std::string rows;
  for (int i = 0; i < 6; ++i)
    rows += framed(fmt::format("12|1|{}|{}|0|1|10|1|", stalled.request_id(), i));
  peer.send_in_pieces(rows, {});
  // Lets the reader fill the stalled queue and wait for room.
  std::this_thread::sleep_for(100ms);

  client->close();
  EXPECT_TRUE(client->is_closed());
  // The idle streams are read before the stalled one is drained; their end must arrive although
  // nobody has made room in the full queue.
  EXPECT_EQ(end_reason(next(trades)), EndReason::ConnectionClosed);
  EXPECT_EQ(end_reason(next(details)), EndReason::ConnectionClosed);
  int expected_position = 0;
  // Rows already queued may still come out, in order from position 0, before the end does. A
  // timeout gives an empty item, which falls through to end_reason, is recorded there and leaves
  // the loop.
  for (;;) {
    auto item = next(stalled);
    if (item && std::holds_alternative<DepthRow>(*item)) {
      EXPECT_EQ(std::get<DepthRow>(*item).position, expected_position++);
      continue;
    }
    EXPECT_EQ(end_reason(item), EndReason::ConnectionClosed);
    break;
  }
  // At least the two rows that fit the queue must have survived. The exact number is left open
  // because it depends on how far the reader had got.
  EXPECT_GE(expected_position, 2);
  EXPECT_TRUE(peer.wait_client_gone());

  // After close() a new request must fail at once with an error instead of giving a stream that
  // never yields anything.
  auto refused = client->req_market_depth(stock_contract("AAPL"), 10, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kNotConnected);
}

// A trade sent right before the hang-up must still reach its consumer. The end of the stream comes
// after data already received and does not replace it.
TEST_F(TwsClientTest, TheServerHangingUpEndsEveryStream) {
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto depth = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  auto trades = open(client->req_tick_by_tick_all_last(stock_contract("AAPL")));
  frames(peer, 3, 0);
  peer.send(fmt::format("99|{}|2|1700000000|12.5|300|0|NASDAQ||", trades.request_id()));
  peer.close_connection();

  const auto trade = next_as<TickByTickLast>(trades);
  EXPECT_EQ(trade.time, 1700000000);
  EXPECT_EQ(trade.exchange, "NASDAQ");
  EXPECT_EQ(end_reason(next(trades)), EndReason::ConnectionClosed);
  EXPECT_EQ(end_reason(next(depth)), EndReason::ConnectionClosed);
  EXPECT_TRUE(client->is_closed());
}

// Sends five messages that must be dropped and then two that must be kept. That the first row read
// has position 4 shows both that nothing slipped through and that the connection outlived the bad
// input.
TEST_F(TwsClientTest, UnknownStrayAndMalformedMessagesAreSkipped) {
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto depth = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  const int id = depth.request_id();
  frames(peer, 2, 0);
  peer.send(fmt::format("999|1|{}|whatever|", id));         // unknown message id
  peer.send(fmt::format("12|1|{}|1|0|1|10|1|", id + 100));  // unknown request id
  peer.send(fmt::format("4|2|{}|310|Can't find the subscribed market depth.||", id + 100));
  peer.send(fmt::format("12|1|{}|x|0|1|10|1|", id));                 // unreadable position
  // Four zero bytes are a length prefix of 0 with no payload. They go out raw because they already
  // are a complete frame.
  peer.send_in_pieces(std::string(4, '\0'), {});                     // empty frame
  peer.send(fmt::format("12|1|{}|4|0|1|10.5|7|extra|fields|", id));  // newer trailing fields
  peer.send(fmt::format("12|1|{}|5|0|1|", id));                      // missing trailing fields

  const auto row = next_as<DepthRow>(depth);
  EXPECT_EQ(row.position, 4);
  EXPECT_DOUBLE_EQ(row.price, 10.5);
  EXPECT_DOUBLE_EQ(row.size, 7.0);
  // The message stops after the side field. The missing price reads as 0, but the missing size
  // reads as NaN.
  const auto short_row = next_as<DepthRow>(depth);
  EXPECT_EQ(short_row.position, 5);
  EXPECT_DOUBLE_EQ(short_row.price, 0.0);
  EXPECT_TRUE(std::isnan(short_row.size));
}

TEST_F(TwsClientTest, FramesSplitAcrossReadsArriveWhole) {
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);
  auto depth = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  const int id = depth.request_id();
  frames(peer, 2, 0);
  // The cut offsets below count bytes from the start of this frame. The cut at first.size() + 2
  // splits the second frame's prefix, and the last one holds back the final byte of the second
  // frame so that it travels with the third.
  const auto first = framed(fmt::format("13|1|{}|0|NSDQ|0|0|12.5|100|1|", id));
  const auto second = framed(fmt::format("12|1|{}|1|1|1|12.4|200|", id));
  const auto third = framed(fmt::format("12|1|{}|2|2|1|12.3|0|", id));
  // Cuts inside the length prefix, right after it, inside a field and across frame borders.
  peer.send_in_pieces(first + second + third,
                      {1, 3, 4, 9, first.size() + 2, first.size() + second.size() - 1});

  EXPECT_EQ(next_as<DepthRowL2>(depth).market_maker, "NSDQ");
  EXPECT_DOUBLE_EQ(next_as<DepthRow>(depth).size, 200.0);
  EXPECT_EQ(next_as<DepthRow>(depth).operation, 2);
}

// With room for 4 items and 300 rows sent, the reader has to wait for the consumer. Dropping or
// overwriting rows would show up as a jump in the positions.
TEST_F(TwsClientTest, ASlowConsumerLosesNothing) {
  TwsPeer peer;
  ConnectionOptions options;
  options.subscription_capacity = 4;
  auto client = connect(peer, options);
  ASSERT_TRUE(client);
  auto depth = open(client->req_market_depth(stock_contract("AAPL"), 10, true));
  frames(peer, 2, 0);
  std::string rows;
  for (int i = 0; i < 300; ++i)
    rows += framed(fmt::format("12|1|{}|{}|0|1|10|1|", depth.request_id(), i));
  peer.send_in_pieces(rows, {});
  for (int i = 0; i < 300; ++i) {
    // ASSERT stops at the first mismatch; going on could cost the full time limit for each
    // remaining row.
    ASSERT_EQ(next_as<DepthRow>(depth).position, i);
  }
}

// Covers the three ways a gathered request can finish: the end marker, an error from the server,
// and a lost connection. Each part uses the next request id, 1 to 3, which the scripted replies
// hard-code.
TEST_F(TwsClientTest, ContractDetailsGathersEntriesUntilTheEndMarkerOrAnError) {
  TwsPeer peer;
  auto client = connect(peer);
  ASSERT_TRUE(client);

  // Spawned with a future instead of block_on, because the test thread must stay free to play the
  // server while the request is pending.
  auto listed = asio::co_spawn(rt.executor(), client->contract_details(stock_contract("ABCD")),
                               asio::use_future);
  frames(peer, 2, 0);
  // Request ids count from 1 on each connection.
  const auto entry = [](int id, const char* name, const char* industry) {
    return fmt::format(
        "10|{}|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||ACTIVETIM,AD|SMART,ISLAND|1|0|{}|"
        "NASDAQ||{}|Software|Computer Services|US/Eastern|||||1|ISIN|US0000000001|1|||26|||"
        "COMMON|0.0001|0.0001|100|",
        id, name, industry);
  };
  peer.send(entry(1, "ACME CORP", "Technology"));
  peer.send(entry(1, "ACME CORP CLASS B", "Other"));
  peer.send("52|1|1|");
  // get() alone would block forever if the request never completed, so readiness is checked with a
  // limit first.
  ASSERT_EQ(listed.wait_for(5s), std::future_status::ready);
  const auto entries = listed.get();
  ASSERT_TRUE(entries) << entries.error().text();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->at(0).long_name, "ACME CORP");
  EXPECT_EQ(entries->at(0).industry, "Technology");
  EXPECT_EQ(entries->at(0).category, "Software");
  EXPECT_EQ(entries->at(1).long_name, "ACME CORP CLASS B");

  auto refused = asio::co_spawn(rt.executor(), client->contract_details(stock_contract("XYZZ")),
                                asio::use_future);
  frames(peer, 3, 0);
  // The second 2 is the request id; the first is the message version. Error 200 must become the
  // result of this call.
  peer.send("4|2|2|200|No security definition has been found for the request||");
  ASSERT_EQ(refused.wait_for(5s), std::future_status::ready);
  const auto error = refused.get();
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().text(),
            "TWS error 200: No security definition has been found for the request");

  auto cut_short = asio::co_spawn(rt.executor(), client->contract_details(stock_contract("ABCD")),
                                  asio::use_future);
  frames(peer, 4, 0);
  // One entry arrives but no end marker. The call must then fail with kNotConnected and not pass
  // off the partial list as complete.
  peer.send(entry(3, "ACME CORP", "Technology"));
  peer.close_connection();
  ASSERT_EQ(cut_short.wait_for(5s), std::future_status::ready);
  const auto closed = cut_short.get();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().code, kNotConnected);
}

}  // namespace
