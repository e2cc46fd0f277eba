/*
 * Checks the broker adapter at two levels: pure conversions fed from tables, and connections and
 * subscriptions run against a scripted peer on 127.0.0.1. The socket cases follow one order: start
 * the log capture and the peer, connect, subscribe, read the request id from the frame the peer
 * received, then send messages carrying that id. The id has to be read first because the client
 * picks it. Results are judged by what comes out of the channel, by when the channel closes, and
 * by the exact log lines. The fixture's runtime is shared by the cases of one test, while each
 * socket case gets its own log capture and, where something listens, its own peer.
 */
#include "broker/ibkr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "broker/tws/codes.hpp"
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
using quillmere::testing::TwsPeerOptions;

namespace {

// NaN never equals itself, so this serves as an input and is not put in an expected column; a NaN
// result has to be checked with std::isnan.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The limits a size is clamped to. 1e30 is far beyond about 9.22e18, and casting such a double
// straight to int64 is undefined behaviour, so the converters have to test the range before they
// cast.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// ---------------------------------------------------------------------------------------------
// Conversions

TEST(IbkrConvert, DepthRowsBecomeDepthUpdates) {
  struct Case {
    const char* name;
    int side, operation, position;
    double price, size;
    DepthSide want_side;
    DepthOperation want_operation;
    std::int64_t want_size;
  };
  // Side 1 alone is a bid, so 0, 2 and -1 all come out as asks. Operation 0 inserts, 2 deletes,
  // and other codes fall back to an update, as 3 and -1 show. Sizes are cut toward zero, so 150.9
  // gives 150 and -2.5 gives -2 rather than -3; NaN gives 0, and values out of range stop at kMax
  // or kMin.
  const Case cases[] = {
      {"bid insert", 1, 0, 3, 12.34, 250.0, DepthSide::Bid, DepthOperation::Insert, 250},
      {"ask update", 0, 1, 0, 12.5, 100.0, DepthSide::Ask, DepthOperation::Update, 100},
      {"delete", 1, 2, 9, 12.0, 0.0, DepthSide::Bid, DepthOperation::Delete, 0},
      {"side 2 is an ask", 2, 0, 1, 1.0, 1.0, DepthSide::Ask, DepthOperation::Insert, 1},
      {"side -1 is an ask", -1, 0, 1, 1.0, 1.0, DepthSide::Ask, DepthOperation::Insert, 1},
      {"operation 3 is an update", 1, 3, 1, 1.0, 1.0, DepthSide::Bid, DepthOperation::Update, 1},
      {"operation -1 is an update", 1, -1, 1, 1.0, 1.0, DepthSide::Bid, DepthOperation::Update, 1},
      {"size truncated", 0, 0, 0, 1.0, 150.9, DepthSide::Ask, DepthOperation::Insert, 150},
      {"negative size toward zero", 0, 0, 0, 1.0, -2.5, DepthSide::Ask, DepthOperation::Insert, -2},
      {"NaN size", 0, 0, 0, 1.0, kNaN, DepthSide::Ask, DepthOperation::Insert, 0},
      {"huge size", 0, 0, 0, 1.0, 1e30, DepthSide::Ask, DepthOperation::Insert, kMax},
      {"huge negative size", 0, 0, 0, 1.0, -1e30, DepthSide::Ask, DepthOperation::Insert, kMin},
      {"infinite size", 0, 0, 0, 1.0, kInf, DepthSide::Ask, DepthOperation::Insert, kMax},
  };
  // Both converters get the same row, so a change to the side, operation or size rules in just one
  // of them fails here.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A named row instead of a temporary, so its market maker can be looked at again after the
    // call.
    tws::DepthRowL2 l2{7, c.position, "ARCA", c.operation, c.side, c.price, c.size, true};
    const auto from_l2 = ibkr::convert_depth_l2(l2);
    EXPECT_EQ(l2.market_maker, "ARCA");  // read, not consumed
    EXPECT_EQ(from_l2.market_maker, "ARCA");
    EXPECT_EQ(from_l2.side, c.want_side);
    EXPECT_EQ(from_l2.operation, c.want_operation);
    EXPECT_EQ(from_l2.position, c.position);
    EXPECT_EQ(from_l2.price, c.price);
    EXPECT_EQ(from_l2.size, c.want_size);

    // This kind of row has no market maker, and the update must then carry an empty string.
    const auto from_l1 =
        ibkr::convert_depth_l1(tws::DepthRow{7, c.position, c.operation, c.side, c.price, c.size});
    EXPECT_EQ(from_l1.market_maker, "");
    EXPECT_EQ(from_l1.side, c.want_side);
    EXPECT_EQ(from_l1.operation, c.want_operation);
    EXPECT_EQ(from_l1.position, c.position);
    EXPECT_EQ(from_l1.size, c.want_size);
  }
}

// A row whose price is not a number cannot be shown: it removes whatever its position held.
TEST(IbkrConvert, DepthRowsWithoutAFinitePriceBecomeDeletes) {
  // Crossing the bad prices with insert, update and delete shows that the price check outranks the
  // operation code: an insert at NaN still ends up as a delete.
  for (double price : {kNaN, kInf, -kInf}) {
    for (int operation : {0, 1, 2}) {
      SCOPED_TRACE(operation);
      const auto update =
          ibkr::convert_depth_l2(tws::DepthRowL2{7, 3, "ARCA", operation, 1, price, 100.0, true});
      EXPECT_EQ(update.operation, DepthOperation::Delete);
      // The price is replaced with 0.0 so that no NaN or infinity travels further, while the
      // position is kept because it tells the book which row to remove.
      EXPECT_EQ(update.price, 0.0);
      EXPECT_EQ(update.position, 3);
      EXPECT_EQ(ibkr::convert_depth_l1(tws::DepthRow{7, 3, operation, 1, price, 100.0}).operation,
                DepthOperation::Delete);
    }
  }
}

TEST(IbkrConvert, TradesTakeTheUtcTimeOfDayAndASaturatedSize) {
  // 1700000000 is 2023-11-14 22:13:20 UTC; that day began at 1699920000.
  struct Case {
    const char* name;
    std::int64_t time;
    double size;
    const char* exchange;
    const char* want_time;
    std::int64_t want_size;
  };
  // The time of day is the distance from the last UTC midnight: 1700000000 - 1699920000 = 80000
  // seconds, which is 22 h 13 min 20 s. Times before 1970 need a remainder that is never negative:
  // -1 must become 86399, or 23:59:59, whereas C++'s % would give -1. Half a share truncates to 0
  // and is still a valid update.
  const Case cases[] = {
      {"afternoon", 1700000000, 300.0, "NASDAQ", "22:13:20", 300},
      {"midnight", 1699920000, 1.0, "ARCA", "00:00:00", 1},
      {"leading zeros", 1699920000 + 9 * 3600 + 5 * 60 + 7, 1.0, "", "09:05:07", 1},
      {"last second of a day", 1699920000 - 1, 1.0, "", "23:59:59", 1},
      {"before 1970", -1, 1.0, "", "23:59:59", 1},
      {"half a share", 1700000000, 0.5, "", "22:13:20", 0},
      {"no size", 1700000000, kNaN, "", "22:13:20", 0},
      {"huge size", 1700000000, 1e30, "", "22:13:20", kMax},
      {"negative size", 1700000000, -2.5, "", "22:13:20", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tws::TickByTickLast trade;
    trade.tick_type = 2;
    trade.time = c.time;
    trade.price = 12.5;
    trade.size = c.size;
    trade.exchange = c.exchange;
    const auto update = ibkr::convert_trade(trade);
    EXPECT_EQ(update.time, c.want_time);
    EXPECT_EQ(update.exchange, c.exchange);
    EXPECT_EQ(update.price, 12.5);
    EXPECT_EQ(update.size, c.want_size);
  }
}

// The text is split at semicolons and the fifth field must be a number from its first character to
// its last. A missing or malformed field gives nullopt, which is kept apart from a number that
// parsed but is not finite.
TEST(IbkrConvert, RtVolumeVwapIsTheFifthFieldReadStrictly) {
  struct Case {
    const char* text;
    std::optional<double> vwap;
  };
  // Four fields or an empty fifth give nothing, while fields after the fifth are ignored. A single
  // leading plus is accepted, but not spaces, a second sign, a decimal comma, hex or digit
  // separators. Out-of-range exponents are not errors: 1e400 becomes infinity and 1e-400 becomes
  // 0.0, so a parser that reports them as range failures needs extra handling.
  const Case cases[] = {
      {"12.50;100;1700000000000;123456;12.4871;false", 12.4871},
      {";;1700000000000;123456;12.4871;false", 12.4871},
      {"12.50;100;1700000000000;123456;12.4871", 12.4871},
      {"12.50;100;1700000000000;123456;12.4871;false;extra", 12.4871},
      {";;;;7", 7.0},
      {"12.50;100;1700000000000;123456", std::nullopt},
      {"12.50;100;1700000000000;123456;", std::nullopt},
      {"12.50;100;1700000000000;123456; 12.48;false", std::nullopt},
      {"12.50;100;1700000000000;123456;12.48 ;false", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {";;;;+12.5", 12.5},
      {";;;;-12.5", -12.5},
      {";;;;1.", 1.0},
      {";;;;.5", 0.5},
      {";;;;1e3", 1000.0},
      {";;;;1.5E-2", 0.015},
      {";;;;2e+2", 200.0},
      {";;;;1e400", kInf},
      {";;;;-1e400", -kInf},
      {";;;;1e-400", 0.0},
      {";;;;inf", kInf},
      {";;;;-Infinity", -kInf},
      {";;;;INF", kInf},
      {";;;;.", std::nullopt},
      {";;;;e5", std::nullopt},
      {";;;;1e", std::nullopt},
      {";;;;1e+", std::nullopt},
      {";;;;+", std::nullopt},
      {";;;;+-1", std::nullopt},
      {";;;;--1", std::nullopt},
      {";;;;12,5", std::nullopt},
      {";;;;0x10", std::nullopt},
      {";;;;nan(1)", std::nullopt},
      {";;;;infinit", std::nullopt},
      {";;;;1_000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ibkr::parse_rtvolume_vwap(c.text), c.vwap);
  }
  // Spellings of NaN are checked apart from the table, because comparing two optionals that both
  // hold NaN yields false even when the parse was right.
  for (const char* text : {";;;;nan", ";;;;NaN", ";;;;-NAN"}) {
    SCOPED_TRACE(text);
    const auto vwap = ibkr::parse_rtvolume_vwap(text);
    ASSERT_TRUE(vwap.has_value());
    EXPECT_TRUE(std::isnan(*vwap));
  }
}

// ---------------------------------------------------------------------------------------------
// Against a broker peer on 127.0.0.1

class IbkrTest : public ::testing::Test {
 public:
  // Runs before rt and flag are destroyed, and after the locals of the test body, so peers and log
  // captures are already gone when the runtime is shut down.
  ~IbkrTest() override { rt.shutdown(2s); }

  // Runs the asynchronous connect to its end on the test thread and hands back the error
  // untouched, for the tests in which failing is the expected result.
  tl::expected<ibkr::Connection, tws::Error> try_connect(std::uint16_t port, int client_id) {
    return block_on(rt.executor(), ibkr::connect(rt.executor(), "127.0.0.1", port, client_id));
  }

  // For tests in which connecting is just the setup. ADD_FAILURE records the error but does not
  // stop the test, so callers must still ASSERT on the returned pointer before they use it. The id
  // 1100 shows up again in the expected log lines.
  ibkr::Connection connect(const TwsPeer& peer) {
    auto connection = try_connect(peer.port(), 1100);
    if (!connection) {
      ADD_FAILURE() << connection.error().text();
      return nullptr;
    }
    return *connection;
  }

  // The connections of a run that has this one alone: a task ends once its stream there has.
  static ibkr::Connections only(ibkr::Connection connection) {
    // The sending half dies when this function returns, so no later connection can be published. A
    // subscription task therefore has nothing to wait for after its stream ends, which is what
    // lets the tests expect their channels to close.
    auto [publish, connections] = watch(std::move(connection));
    return std::move(connections);
  }

  template <class T>
  std::optional<T> next(Receiver<T>& rx) {
    return test::next_value(rt, rx);
  }
  // The next depth row; a reset in its place is a failure.
  std::optional<DepthUpdate> next(Receiver<DepthItem>& rx) {
    // This overload is preferred to the template for depth channels. Calling std::get on an item
    // that holds a reset would throw, so the kind is tested first and a reset is reported as a
    // failure with an empty result, which the caller's ASSERT then stops on.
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

  // The request id of the first request beginning with `prefix`; `index` is its field.
  static int request_id(const TwsPeer& peer, std::string_view prefix, std::size_t index) {
    // The field index differs because some requests carry a version before the id: in
    // 10|5|9001|0|ABCD the id is field 2, while in 97|9001|0|ABCD it is field 1.
    const auto frame = peer.wait_frame(prefix);
    if (!frame) {
      ADD_FAILURE() << "no request " << prefix;
      return -1;
    }
    return std::stoi(fields(*frame).at(index));
  }

  // These members are public because the case lambdas reach them through an IbkrTest reference,
  // which protected access would not allow from a derived test class.
  Runtime rt{2};
  SharedAtomic<bool> flag;  // a case's `connected` flag, when it has one
};

// The peer's port is known only after it has started, so the tables keep {0} where the address
// goes and it is filled in here. The templates are run-time strings, hence fmt::runtime; a stray
// brace in one would throw.
std::vector<std::string> formatted(const std::vector<std::string>& lines,
                                   const std::string& address) {
  std::vector<std::string> out;
  for (const auto& line : lines) out.push_back(fmt::format(fmt::runtime(line), address));
  return out;
}

// Lists the client ids the peer was offered, in order of arrival. A start message has 71 in its
// first field and the id in its third; the size check comes first so that shorter payloads are
// skipped rather than indexed past their end.
std::vector<int> start_api_ids(const TwsPeer& peer) {
  std::vector<int> ids;
  for (const auto& payload : peer.received()) {
    const auto f = fields(payload);
    if (f.size() > 2 && f[0] == "71") ids.push_back(std::stoi(f[2]));
  }
  return ids;
}

TEST_F(IbkrTest, ConnectingTriesTheNextClientIdWhileTheBrokerSaysTheIdIsTaken) {
  struct Case {
    const char* name;
    int configured;
    std::set<int> busy;
    int connected_as;
    std::vector<std::string> lines;  // {0} stands for the address
  };
  // The first attempt counts as number 1, so the first repeat is logged as retry 2/10. The next id
  // is the old one plus one whatever its sign: -3 is followed by -2, then -1. Success on a later
  // id is logged as a warning that also names the configured id.
  const Case cases[] = {
      {"free",
       1100,
       {},
       1100,
       {"INFO: Connecting to IBKR at {0} (client_id=1100)", "INFO: Connected to IBKR at {0}"}},
      {"taken",
       1100,
       {1100},
       1101,
       {"INFO: Connecting to IBKR at {0} (client_id=1100)",
        "WARN: Client ID 1100 in use, trying 1101",
        "INFO: Connecting to IBKR at {0} (client_id=1101, retry 2/10)",
        "WARN: Connected with alternate client_id=1101 (original 1100 was in use)"}},
      {"negative ids count up",
       -3,
       {-3, -2},
       -1,
       {"INFO: Connecting to IBKR at {0} (client_id=-3)", "WARN: Client ID -3 in use, trying -2",
        "INFO: Connecting to IBKR at {0} (client_id=-2, retry 2/10)",
        "WARN: Client ID -2 in use, trying -1",
        "INFO: Connecting to IBKR at {0} (client_id=-1, retry 3/10)",
        "WARN: Connected with alternate client_id=-1 (original -3 was in use)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeerOptions options;
    options.busy_client_ids = c.busy;
    TwsPeer peer(options);
    auto connection = try_connect(peer.port(), c.configured);
    ASSERT_TRUE(connection) << connection.error().text();
    EXPECT_EQ((*connection)->client_id(), c.connected_as);
    EXPECT_EQ(log.lines_of("quillmere::ibkr"),
              formatted(c.lines, fmt::format("127.0.0.1:{}", peer.port())));
    // The peer must have seen the whole run from the configured id to the accepted one, with no id
    // skipped or repeated and none offered after success; for the third case that is -3, -2, -1.
    std::vector<int> tried;
    for (int id = c.configured; id <= c.connected_as; ++id) tried.push_back(id);
    EXPECT_EQ(start_api_ids(peer), tried);
  }
}

TEST_F(IbkrTest, TenTakenIdsGiveTheTenthError) {
  LogCapture log;
  TwsPeerOptions options;
  // Ids 1100 to 1109 use up the ten attempts. Since 1110 is taken as well, an eleventh attempt
  // could not succeed quietly; it would show up in the log and in the count of start messages.
  for (int id = 1100; id < 1110; ++id) options.busy_client_ids.insert(id);
  options.busy_client_ids.insert(1110);  // never tried
  TwsPeer peer(options);

  auto connection = try_connect(peer.port(), 1100);
  ASSERT_FALSE(connection);
  EXPECT_EQ(connection.error().code, tws::kClientIdInUse);

  const auto address = fmt::format("127.0.0.1:{}", peer.port());
  std::vector<std::string> expected = {
      fmt::format("INFO: Connecting to IBKR at {} (client_id=1100)", address)};
  // Builds the nine steps between ten attempts. Attempt 1 gives "1100 in use, trying 1101" and
  // retry 2/10; attempt 9 gives "1108 in use, trying 1109" and retry 10/10. No such warning
  // follows for 1109, because there is no next id to announce.
  for (int attempt = 1; attempt < 10; ++attempt) {
    expected.push_back(
        fmt::format("WARN: Client ID {} in use, trying {}", 1099 + attempt, 1100 + attempt));
    expected.push_back(fmt::format("INFO: Connecting to IBKR at {} (client_id={}, retry {}/10)",
                                   address, 1100 + attempt, attempt + 1));
  }
  EXPECT_EQ(log.lines_of("quillmere::ibkr"), expected);
  EXPECT_EQ(start_api_ids(peer).size(), 10u);
}

TEST_F(IbkrTest, OtherConnectionFailuresEndTheAttemptsAtOnce) {
  struct Case {
    const char* name;
    std::optional<TwsPeerOptions> peer;  // none: nothing listens
    int client_id;
    const char* text;
    std::size_t attempts;
  };
  TwsPeerOptions too_old;
  too_old.hello_reply = "150|20240102 09:30:00 EST|";
  // This peer takes the start message, answers nothing and closes, so the client sees just an end
  // of stream and no error code.
  TwsPeerOptions silent_hang_up;
  silent_hang_up.after_start_api = {};
  silent_hang_up.close_after_start_api = true;
  // Adding one to the largest int would overflow, which is undefined for signed integers, so the
  // attempts must end here with the broker's own error 326 although nine tries are left.
  TwsPeerOptions largest_taken;
  largest_taken.busy_client_ids = {std::numeric_limits<int>::max()};
  const Case cases[] = {
      {"nothing listening", std::nullopt, 1100, "Connection refused", 1},
      {"unsupported server", too_old, 1100, "server version 150", 1},
      // A hang-up without a word is how a broker may turn an id away: it counts as taken.
      {"hang-up during the handshake", silent_hang_up, 1100, "early eof", 10},
      // No id follows the largest one.
      {"largest id taken", largest_taken, std::numeric_limits<int>::max(), "326", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Left empty when nothing should listen; the port then comes from unused_port, so that the
    // connection is refused.
    std::optional<TwsPeer> peer;
    if (c.peer) peer.emplace(*c.peer);
    const std::uint16_t port = peer ? peer->port() : quillmere::testing::unused_port();
    auto connection = try_connect(port, c.client_id);
    ASSERT_FALSE(connection);
    EXPECT_NE(connection.error().text().find(c.text), std::string::npos)
        << connection.error().text();
    // Attempts and moves to a next id are counted separately. N attempts have N - 1 moves between
    // them, so ten attempts show nine, and a failure that ends matters at once shows none.
    std::size_t attempts = 0;
    std::size_t in_use = 0;
    for (const auto& line : log.lines_of("quillmere::ibkr")) {
      if (line.rfind("INFO: Connecting to IBKR at ", 0) == 0) ++attempts;
      if (line.find(" in use, trying ") != std::string::npos) ++in_use;
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(in_use, c.attempts - 1);
  }
}

TEST_F(IbkrTest, DepthRowsOfBothKindsReachTheChannelAndNoticesOnlyTheLog) {
  LogCapture log;
  TwsPeer peer;
  auto connection = connect(peer);
  ASSERT_TRUE(connection);
  auto [depth, connected] = ibkr::subscribe_depth(rt.executor(), only(connection), "ABCD", 7);
  // The flag is already up when subscribe_depth returns, before the peer has answered anything.
  EXPECT_TRUE(connected->load());
  const int id = request_id(peer, "10|5|", 2);
  // The 7 and the 1 near the end are the row count passed in and the smart depth setting, the same
  // two values the log line reports.
  EXPECT_EQ(peer.wait_frame("10|5|"),
            nul(fmt::format("10|5|{}|0|ABCD|STK||0|||SMART||USD|||7|1||", id)));

  peer.send(fmt::format("13|1|{}|3|ARCA|0|1|12.34|250|1|", id));
  // Sent between the two rows on purpose: the next item read after the first row must be the
  // second row, which proves that this notice puts nothing in the channel.
  peer.send(
      fmt::format("4|2|{}|317|Market depth data has been RESET. Please empty deep book "
                  "contents before applying any new entries.||",
                  id));
  // Position 0, operation 1, side 0: an update of an ask. It travels on the same request as the
  // row before it, but has no market maker, and its size 150.9 arrives as 150.
  peer.send(fmt::format("12|1|{}|0|1|0|12.40|150.9|", id));

  const auto l2 = next(depth);
  ASSERT_TRUE(l2);
  EXPECT_EQ(l2->market_maker, "ARCA");
  EXPECT_EQ(l2->side, DepthSide::Bid);
  EXPECT_EQ(l2->operation, DepthOperation::Insert);
  EXPECT_EQ(l2->position, 3);
  EXPECT_EQ(l2->price, 12.34);
  EXPECT_EQ(l2->size, 250);
  const auto l1 = next(depth);
  ASSERT_TRUE(l1);
  EXPECT_EQ(l1->market_maker, "");
  EXPECT_EQ(l1->side, DepthSide::Ask);
  EXPECT_EQ(l1->operation, DepthOperation::Update);
  EXPECT_EQ(l1->price, 12.40);
  EXPECT_EQ(l1->size, 150);
  EXPECT_TRUE(connected->load());

  // An error for the request is logged; since the broker ends a request it sends an error for,
  // the stream ends after it and the feed counts as disconnected.
  peer.send(
      fmt::format("4|2|{}|10092|Deep market data is not supported for this "
                  "combination of security/exchange||",
                  id));
  // The flag and the log are read right after the close with no further wait, so the task has to
  // lower the flag and write its last line before it lets go of the channel.
  EXPECT_TRUE(closes(depth));
  EXPECT_FALSE(connected->load());
  EXPECT_EQ(log.lines_of("quillmere::ibkr"),
            (std::vector<std::string>{
                "INFO: Connecting to IBKR at " + fmt::format("127.0.0.1:{}", peer.port()) +
                    " (client_id=1100)",
                "INFO: Connected to IBKR at " + fmt::format("127.0.0.1:{}", peer.port()),
                "INFO: Subscribing to market depth for ABCD (7 rows, smart_depth=true)",
                "INFO: Market depth subscription active for ABCD",
                "WARN: Depth notice for ABCD: Market depth data has been RESET. Please empty "
                "deep book contents before applying any new entries.",
                "WARN: Depth error for ABCD: TWS error 10092: Deep market data is not supported "
                "for this combination of security/exchange",
                "WARN: Market depth stream ended for ABCD",
            }));
}

TEST_F(IbkrTest, RtVolumeSendsTheDayVolumeAndUsableVwapsAndIgnoresOtherTicks) {
  LogCapture log;
  TwsPeer peer;
  auto connection = connect(peer);
  ASSERT_TRUE(connection);
  auto rx = ibkr::subscribe_rtvolume(rt.executor(), only(connection), "ABCD");
  const int id = request_id(peer, "1|11|", 2);
  EXPECT_EQ(peer.wait_frame("1|11|"),
            nul(fmt::format("1|11|{}|0|ABCD|STK||0|||SMART||USD|||0|233|0|0||", id)));

  // Five of these frames produce updates: the two day volume ticks and the RT Volume ticks with
  // 12.4871, 13 and nan. The ones with four fields or a leading space fail the strict parse and
  // send nothing, whereas nan does parse and is sent as 0.0. The notice must not end the stream,
  // since two more ticks follow it.
  const std::string frames[] = {
      "81|{}|0.01|9c0001|3|",                                      // request parameters
      "58|1|{}|1|",                                                // market data type
      "1|6|{}|4|12.5|100|0|",                                      // last price
      "2|6|{}|0|300|",                                             // bid size
      "2|6|{}|8|1234567|",                                         // day volume
      "2|6|{}|8||",                                                // day volume unset
      "46|6|{}|48|12.50;100;1700000000000;123456;12.4871;false|",  // RT Volume
      "46|6|{}|48|12.50;100;1700000000000;123456|",                // four fields
      "46|6|{}|48|12.50;100;1700000000000;123456; 12.48;false|",   // leading space
      "46|6|{}|45|1700000000|",                                    // last timestamp
      "45|6|{}|49|0|",                                             // halted
      "4|2|{}|10167|Displaying delayed market data.||",            // notice
      "46|6|{}|48|;;1700000000000;123457;13;true|",
      "46|6|{}|48|;;1700000000000;123457;nan;true|",
  };
  for (const auto& f : frames) peer.send(fmt::format(fmt::runtime(f), id));

  // An unset volume and a VWAP that is not a number carry no number: 0.0, which the consumer
  // reads as "keep what you have".
  const RtVolumeUpdate want[] = {
      {1234567.0, 0.0}, {0.0, 0.0}, {0.0, 12.4871}, {0.0, 13.0}, {0.0, 0.0}};
  // Updates are compared in sequence, so a tick that should have been ignored would push the later
  // ones out of place and fail here.
  for (const auto& w : want) {
    const auto got = next(rx);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->total_volume, w.total_volume);
    EXPECT_EQ(got->vwap, w.vwap);
  }

  peer.send(fmt::format("4|2|{}|354|Requested market data is not subscribed.||", id));
  EXPECT_TRUE(closes(rx));
  // The closing line may be written after the channel closes, so the test waits for it before it
  // takes the tail of the log.
  EXPECT_TRUE(log.wait_for("WARN quillmere::ibkr: RT Volume stream ended for ABCD"));
  const auto lines = log.lines_of("quillmere::ibkr");
  // The last four lines leave out the connection messages. They also show that notice 10167 writes
  // no line of its own, since the error directly follows the "active" line.
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO: Subscribing to RT Volume for ABCD",
                      "INFO: RT Volume subscription active for ABCD",
                      "WARN: RT Volume tick error for ABCD: TWS error 354: Requested market data "
                      "is not subscribed.",
                      "WARN: RT Volume stream ended for ABCD",
                  }));
}

TEST_F(IbkrTest, TradesArriveConvertedInOrder) {
  LogCapture log;
  TwsPeer peer;
  auto connection = connect(peer);
  ASSERT_TRUE(connection);
  auto rx = ibkr::subscribe_trades(rt.executor(), only(connection), "ABCD");
  const int id = request_id(peer, "97|", 1);
  EXPECT_EQ(peer.wait_frame("97|"),
            nul(fmt::format("97|{}|0|ABCD|STK||0|||SMART||USD|||AllLast|0|0|", id)));

  peer.send(fmt::format("99|{}|2|1700000000|12.5|300|0|NASDAQ||", id));
  // This trade is dropped whole, so the second value read below is the third one sent.
  peer.send(fmt::format("99|{}|2|1700000001|nan|100|0|NASDAQ||", id));  // no usable price
  // A size of 0.5 truncates to 0 and the trade is still delivered, because its price is usable.
  // Its time is exactly midnight UTC.
  peer.send(fmt::format("99|{}|2|1699920000|1.25|0.5|2|||", id));
  const auto first = next(rx);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->time, "22:13:20");
  EXPECT_EQ(first->exchange, "NASDAQ");
  EXPECT_EQ(first->price, 12.5);
  EXPECT_EQ(first->size, 300);
  const auto second = next(rx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->time, "00:00:00");
  EXPECT_EQ(second->exchange, "");
  EXPECT_EQ(second->price, 1.25);
  EXPECT_EQ(second->size, 0);

  peer.send(fmt::format("4|2|{}|10189|Failed to request tick-by-tick data.||", id));
  EXPECT_TRUE(closes(rx));
  EXPECT_TRUE(log.wait_for("WARN quillmere::ibkr: Trade tick stream ended for ABCD"));
  const auto lines = log.lines_of("quillmere::ibkr");
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO: Subscribing to tick-by-tick trades for ABCD",
                      "INFO: Trade tick subscription active for ABCD",
                      "WARN: Trade tick error for ABCD: TWS error 10189: Failed to request "
                      "tick-by-tick data.",
                      "WARN: Trade tick stream ended for ABCD",
                  }));
}

TEST_F(IbkrTest, AConsumerThatLeavesEndsItsSubscription) {
  struct Case {
    const char* name;
    // Takes the fixture as an argument because the table is built from plain lambdas, which need
    // its runtime and a place to leave the flag.
    std::function<void(IbkrTest&, const ibkr::Connection&)> subscribe_and_leave;
    const char* request;  // the request's prefix; its id is field `id_index`
    std::size_t id_index;
    const char* message;  // {} stands for the request id
    const char* cancel;
    std::vector<std::string> lines;
  };
  // The day volume and RT Volume cases make the same subscription but send different ticks. Their
  // updates are sent from different places in the task, and each must notice the missing receiver;
  // the log tells them apart as Volume and RtVolume.
  const Case cases[] = {
      {"depth",
       [](IbkrTest& t, const ibkr::Connection& c) {
         // The receiver is dropped at once, but the flag is kept in the fixture so that it can be
         // checked after the task has ended.
         auto [rx, connected] = ibkr::subscribe_depth(t.rt.executor(), only(c), "ABCD", 10);
         rx.reset();
         t.flag = connected;
       },
       "10|5|",
       2,
       "12|1|{}|0|0|1|12.40|100|",
       "11|1|{}|1|",
       {"DEBUG: Depth receiver dropped for ABCD", "WARN: Market depth stream ended for ABCD"}},
      {"trades",
       [](IbkrTest& t, const ibkr::Connection& c) {
         ibkr::subscribe_trades(t.rt.executor(), only(c), "ABCD").reset();
       },
       "97|",
       1,
       "99|{}|2|1700000000|12.5|300|0|NASDAQ||",
       "98|{}|",
       {"DEBUG: Trade receiver dropped for ABCD", "WARN: Trade tick stream ended for ABCD"}},
      {"day volume",
       [](IbkrTest& t, const ibkr::Connection& c) {
         ibkr::subscribe_rtvolume(t.rt.executor(), only(c), "ABCD").reset();
       },
       "1|11|",
       2,
       "2|6|{}|8|1234567|",
       "2|2|{}|",
       {"DEBUG: Volume receiver dropped for ABCD", "WARN: RT Volume stream ended for ABCD"}},
      {"RT Volume",
       [](IbkrTest& t, const ibkr::Connection& c) {
         ibkr::subscribe_rtvolume(t.rt.executor(), only(c), "ABCD").reset();
       },
       "1|11|",
       2,
       "46|6|{}|48|12.50;100;1700000000000;123456;12.4871;false|",
       "2|2|{}|",
       {"DEBUG: RtVolume receiver dropped for ABCD", "WARN: RT Volume stream ended for ABCD"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeer peer;
    auto connection = connect(peer);
    ASSERT_TRUE(connection);
    // Clears what an earlier case left, so that cases without a flag skip the check at the end.
    flag.reset();
    c.subscribe_and_leave(*this, connection);
    const int id = request_id(peer, c.request, c.id_index);
    // Gives the task something to pass on; sending it into the abandoned channel is how the task
    // learns that its consumer has left.
    peer.send(fmt::format(fmt::runtime(c.message), id));
    // The cancel must carry the id of the request it ends. The full text also serves as the search
    // prefix.
    const auto cancel = fmt::format(fmt::runtime(c.cancel), id);
    EXPECT_EQ(peer.wait_frame(cancel), nul(cancel));
    // The expected lines begin with "WARN: ", six characters, while wait_for looks for a form with
    // the target after the level, so the prefix is cut off and rebuilt.
    ASSERT_TRUE(log.wait_for(fmt::format("WARN quillmere::ibkr: {}", c.lines.back().substr(6))));
    const auto lines = log.lines_of("quillmere::ibkr");
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()), c.lines);
    if (flag) {
      EXPECT_FALSE(flag->load());
    }
  }
}

TEST_F(IbkrTest, RequestsOnAClosedConnectionAreRefused) {
  LogCapture log;
  TwsPeer peer;
  auto connection = connect(peer);
  ASSERT_TRUE(connection);
  // Closed before any request is made, so each one fails locally with error 504 instead of
  // reaching the peer.
  connection->close();

  // Failure is not returned by the call: the consumer gets a channel that closes and a flag that
  // reads false.
  auto [depth, connected] = ibkr::subscribe_depth(rt.executor(), only(connection), "ABCD", 10);
  EXPECT_TRUE(closes(depth));
  EXPECT_FALSE(connected->load());
  auto trades = ibkr::subscribe_trades(rt.executor(), only(connection), "ABCD");
  EXPECT_TRUE(closes(trades));
  auto volume = ibkr::subscribe_rtvolume(rt.executor(), only(connection), "ABCD");
  EXPECT_TRUE(closes(volume));
  auto [company_tx, company] = channel<CompanyItem>(ibkr::kCompanyCapacity);
  spawn(rt.executor(), ibkr::company_task(only(connection), "ABCD", std::move(company_tx)),
        "company");
  const auto item = next(company);
  // Unlike the streams, the company task does send an item on failure. The outer optional says
  // that something arrived and the inner one is empty, so a consumer waiting for an answer gets
  // one.
  ASSERT_TRUE(item);
  EXPECT_FALSE(item->has_value());
  EXPECT_TRUE(closes(company));

  const auto lines = log.lines_of("quillmere::ibkr");
  // Two lines for each of the three subscriptions and one for the company request make seven.
  // There is no "stream ended" line because no stream was opened. Waiting for each channel to
  // close before the next request keeps the order fixed.
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "INFO: Subscribing to market depth for ABCD (10 rows, smart_depth=true)",
                      "ERROR: Failed to subscribe to market depth for ABCD: TWS error 504: Not "
                      "connected",
                      "INFO: Subscribing to tick-by-tick trades for ABCD",
                      "ERROR: Failed to subscribe to trades for ABCD: TWS error 504: Not connected",
                      "INFO: Subscribing to RT Volume for ABCD",
                      "ERROR: Failed to subscribe to RT Volume for ABCD: TWS error 504: Not "
                      "connected",
                      "WARN: Failed to fetch contract details for ABCD: TWS error 504: Not "
                      "connected",
                  }));
}

// A CONTRACT_DATA entry at server version 176 with the three texts the feed reads.
std::string contract_data(int id, const std::string& long_name, const std::string& industry,
                          const std::string& category) {
  // Fields are read by position, so the number of separators must not change. The long name comes
  // first, then NASDAQ and an empty field, then industry and category.
  return fmt::format(
      "10|{}|ABCD|STK||0||SMART|USD|ABCD|NMS|NMS|12345|0.01||ACTIVETIM,AD|SMART,ISLAND|1|0|{}|"
      "NASDAQ||{}|{}|Computer Services|US/Eastern|||||1|ISIN|US0000000001|1|||26|||COMMON|"
      "0.0001|0.0001|100|",
      id, long_name, industry, category);
}

TEST_F(IbkrTest, CompanyInformationIsTheFirstEntryOrNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> answer;  // {0} stands for the request id
    CompanyItem want;
    std::string line;
  };
  // An entry with empty industry and category still counts as found and logs " |  / " with nothing
  // around the slash. An empty list and an error both give nullopt, and the log line is what
  // separates them. When two entries arrive, the second is ignored.
  const Case cases[] = {
      {"one entry",
       {contract_data(0, "ACME CORP", "Technology", "Software"), "52|1|{0}|"},
       CompanyInfo{"ACME CORP", "Technology", "Software"},
       "INFO: ABCD: ACME CORP | Technology / Software"},
      {"first of two",
       {contract_data(0, "ACME CORP", "Technology", "Software"),
        contract_data(0, "ACME OTHER", "Other", "Other"), "52|1|{0}|"},
       CompanyInfo{"ACME CORP", "Technology", "Software"},
       "INFO: ABCD: ACME CORP | Technology / Software"},
      {"name alone",
       {contract_data(0, "ACME CORP", "", ""), "52|1|{0}|"},
       CompanyInfo{"ACME CORP", "", ""},
       "INFO: ABCD: ACME CORP |  / "},
      {"empty list", {"52|1|{0}|"}, std::nullopt, "WARN: No contract details found for ABCD"},
      {"unknown symbol",
       {"4|2|{0}|200|No security definition has been found for the request||"},
       std::nullopt,
       "WARN: Failed to fetch contract details for ABCD: TWS error 200: No security definition "
       "has been found for the request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    TwsPeer peer;
    auto connection = connect(peer);
    ASSERT_TRUE(connection);
    auto [tx, rx] = channel<CompanyItem>(ibkr::kCompanyCapacity);
    // The sender moves into the task, so the channel closes when the task ends, after its single
    // item.
    spawn(rt.executor(), ibkr::company_task(only(connection), "ABCD", std::move(tx)), "company");
    const int id = request_id(peer, "9|8|", 2);
    EXPECT_EQ(peer.wait_frame("9|8|"),
              nul(fmt::format("9|8|{}|0|ABCD|STK||0|||SMART||USD|||0||||", id)));
    for (const auto& f : c.answer) {
      // The entries were written with id 0 in place of the request's.
      auto frame = fmt::format(fmt::runtime(f), id);
      // contract_data fills in its id while the table is being built, which leaves no {0} to
      // replace later. The prefix "10|0|" is five characters long, so substr(5) keeps everything
      // after the id.
      if (frame.rfind("10|0|", 0) == 0) frame = fmt::format("10|{}|", id) + frame.substr(5);
      peer.send(frame);
    }
    const auto item = next(rx);
    ASSERT_TRUE(item);
    // An ASSERT, because the checks below dereference the inner optional and must not run when it
    // is empty.
    ASSERT_EQ(item->has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ((*item)->long_name, c.want->long_name);
      EXPECT_EQ((*item)->industry, c.want->industry);
      EXPECT_EQ((*item)->category, c.want->category);
    }
    EXPECT_TRUE(closes(rx));
    // Read with no wait after the close, so the task must log its result before it releases the
    // channel.
    EXPECT_EQ(log.lines_of("quillmere::ibkr").back(), c.line);
  }
}

}  // namespace
