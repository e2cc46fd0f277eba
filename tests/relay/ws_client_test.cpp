// The relay client over WebSocket against a real server on 127.0.0.1: an independent peer
// (python3-websockets, with python3-msgpack building the binary messages) that follows a
// scenario and reports everything it sees.
#include "relay/ws_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/frame_pace.hpp"
#include "net/ws_stream.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/ws_peer.hpp"

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "quillmere::ws_client";
constexpr auto kLong = 30s;  // generous: the machine may be busy
const std::string kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";
const std::string kPong = R"({"action":"pong"})";

json depth(std::uint64_t seq, std::int64_t position, const char* side, double price,
           std::int64_t size) {
  return {{"seq", seq},           {"type", "depth"}, {"symbol", "ABAT"},
          {"position", position}, {"operation", 0},  {"side", side},
          {"price", price},       {"size", size},    {"exchange", "NSDQ"}};
}

// Everything that came out of the client's channels, taken without waiting.
struct Received {
  std::vector<DepthUpdate> depth;
  std::vector<TradeUpdate> trades;
  std::vector<RtVolumeUpdate> rt_volume;
  std::vector<CompanyItem> company;
  std::vector<std::string> status;

  void take(RelayChannels& ch) {
    while (auto v = ch.depth.try_recv()) depth.push_back(std::move(*v));
    while (auto v = ch.trades.try_recv()) trades.push_back(std::move(*v));
    while (auto v = ch.rt_volume.try_recv()) rt_volume.push_back(std::move(*v));
    while (auto v = ch.company.try_recv()) company.push_back(std::move(*v));
    while (auto v = ch.status.try_recv()) status.push_back(std::move(*v));
  }
};

bool all_closed(RelayChannels& ch) {
  return ch.depth.finished() && ch.trades.finished() && ch.rt_volume.finished() &&
         ch.company.finished() && ch.status.finished();
}

// A port on 127.0.0.1 that nothing listens on.
// Seconds since the epoch of a log line's time stamp.
double stamp(const std::string& line) {
  std::tm tm{};
  int micros = 0;
  std::sscanf(line.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
              &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros);
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return static_cast<double>(::timegm(&tm)) + micros / 1e6;
}

// One client task on its own runtime, with its shutdown signal; the signal is raised and the
// runtime stopped when the test leaves.
struct Client {
  Runtime rt{2};
  ShutdownSender shutdown_tx;
  RelayChannels ch;

  Client(std::string url, std::optional<std::string> key, std::string symbol = "ABAT") {
    auto [tx, rx] = watch(false);
    shutdown_tx = std::move(tx);
    ch = ws_client::subscribe(rt.executor(), std::move(url), std::move(symbol), std::move(key),
                              std::move(rx));
  }
  ~Client() { shutdown_tx.close(); }
  void shut_down() {
    shutdown_tx.set(true);
    shutdown_tx.close();
  }
  bool connected() const { return ch.connected->load(); }
};

}  // namespace

// The key goes out percent-encoded as one query value ahead of any fragment, and the logged
// URL masks all of it.
TEST(WsUrl, ApiKeyIsAppendedAsAQueryValue) {
  struct Case {
    const char* url;
    std::optional<std::string> key;
    const char* want;
    const char* logged;
  } cases[] = {
      {"ws://h:30083/api/ws/l2", "k", "ws://h:30083/api/ws/l2?api_key=k",
       "ws://h:30083/api/ws/l2?api_key=***"},
      {"ws://h/l2?x=1", "k", "ws://h/l2?x=1&api_key=k", "ws://h/l2?x=1&api_key=***"},
      {"ws://h/l2", std::nullopt, "ws://h/l2", "ws://h/l2"},
      {"ws://h/l2?x=1", std::nullopt, "ws://h/l2?x=1", "ws://h/l2?x=1"},
      {"ws://h/l2", "", "ws://h/l2?api_key=", "ws://h/l2?api_key=***"},
      {"wss://h/l2", "a b&c", "wss://h/l2?api_key=a%20b%26c", "wss://h/l2?api_key=***"},
      {"ws://h/l2", "AZaz09-_.~", "ws://h/l2?api_key=AZaz09-_.~", "ws://h/l2?api_key=***"},
      {"ws://h/l2", "s3&SECRET#f%2F \"'+=?/\xC3\xA9",
       "ws://h/l2?api_key=s3%26SECRET%23f%252F%20%22%27%2B%3D%3F%2F%C3%A9",
       "ws://h/l2?api_key=***"},
      {"ws://host/api/ws/l2?x=1#f", "s3cr3t", "ws://host/api/ws/l2?x=1&api_key=s3cr3t#f",
       "ws://host/api/ws/l2?x=1&api_key=***#f"},
      {"ws://h/l2#f?g", "k", "ws://h/l2?api_key=k#f?g", "ws://h/l2?api_key=***#f?g"},
      {"ws://h/l2?api_key=typed", "k", "ws://h/l2?api_key=typed&api_key=k",
       "ws://h/l2?api_key=***&api_key=***"},
      {"ws://h/l2?api_key=typed#f", std::nullopt, "ws://h/l2?api_key=typed#f",
       "ws://h/l2?api_key=***#f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(append_api_key(c.url, c.key), c.want);
    const auto keyed = with_api_key(c.url, c.key);
    EXPECT_EQ(keyed.wire, c.want);
    EXPECT_EQ(keyed.logged, c.logged);
  }
}

TEST(WsUrl, ParsesHostPortAndTarget) {
  struct Case {
    const char* url;
    bool tls;
    const char* host;
    const char* port;
    const char* target;
  } cases[] = {
      {"ws://h:30083/api/ws/l2", false, "h", "30083", "/api/ws/l2"},
      {"ws://h:30083/api/ws/l2?api_key=k", false, "h", "30083", "/api/ws/l2?api_key=k"},
      {"wss://relay.example.com/x", true, "relay.example.com", "443", "/x"},
      {"ws://127.0.0.1", false, "127.0.0.1", "80", "/"},
      {"ws://h?a=1", false, "h", "80", "/?a=1"},
      {"ws://[::1]:9000/l2", false, "::1", "9000", "/l2"},
      {"ws://h/l2#frag", false, "h", "80", "/l2"},
  };
  for (const auto& c : cases) {
    auto u = parse_ws_url(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error();
    EXPECT_EQ(u->tls, c.tls) << c.url;
    EXPECT_EQ(u->host, c.host) << c.url;
    EXPECT_EQ(u->port, c.port) << c.url;
    EXPECT_EQ(u->target, c.target) << c.url;
  }
  for (const char* bad : {"http://h/l2", "h:30083/l2", "ws://:80/x", "ws://h:99999/", "ws://h:x/",
                          "ws:///l2", "ws://[::1/l2"}) {
    EXPECT_FALSE(parse_ws_url(bad).has_value()) << bad;
  }
}

// One connection from subscribe to shutdown: the subscription, every kind of record, a binary
// message that does not decode, a protocol ping, and the close at the shutdown signal.
TEST(WsClient, SubscribesDeliversEveryKindAndClosesAtShutdown) {
  const json contract = {{"seq", 4},
                         {"type", "contract_info"},
                         {"symbol", "ABAT"},
                         {"long_name", "American Battery"},
                         {"industry", "Industrial"},
                         {"category", ""}};
  WsPeer peer(scenario({{
      action("expect_text", kSubscribe),
      action("send_msgpack", depth(1, 0, "bid", 10.25, 300)),
      action("send_msgpack", {{"seq", 2},
                              {"type", "trade"},
                              {"symbol", "ABAT"},
                              {"time", "10:30:01"},
                              {"price", 10},
                              {"size", 100}}),
      action("send_msgpack", {{"seq", 3},
                              {"type", "rt_volume"},
                              {"symbol", "ABAT"},
                              {"total_volume", 1.5e6},
                              {"vwap", 10.4321}}),
      action("send_msgpack", contract),
      action("send_msgpack", {{"seq", 5},
                              {"type", "depth_status"},
                              {"symbol", "ABAT"},
                              {"message", "No market depth permission"}}),
      // A MessagePack string where a map must be: dropped, and the sequence is untouched.
      action("send_hex", "a3616263"),
      action("send_msgpack", depth(6, 1, "ask", 10.5, 200)),
      action("ping", "keep-alive"),
  }}));
  LogCapture log;
  Client client(peer.url("/api/ws/l2?feed=full"), "sekret-key-42");

  auto connected = peer.wait_for("connected", 0, kLong);
  ASSERT_TRUE(connected);
  EXPECT_EQ((*connected)["path"], "/api/ws/l2");
  EXPECT_EQ((*connected)["query"], "feed=full&api_key=sekret-key-42");
  ASSERT_TRUE(log.wait_for("INFO", kTarget, "L2 WS connected, subscribed to ABAT", kLong));
  EXPECT_TRUE(client.connected());

  Received got;
  ASSERT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return got.depth.size() == 2 && got.trades.size() == 1 && got.rt_volume.size() == 1 &&
               got.company.size() == 1 && got.status.size() == 1;
      },
      kLong));
  EXPECT_EQ(got.depth[0].side, DepthSide::Bid);
  EXPECT_EQ(got.depth[0].price, 10.25);
  EXPECT_EQ(got.depth[0].size, 300);
  EXPECT_EQ(got.depth[0].market_maker, "NSDQ");
  EXPECT_EQ(got.depth[1].side, DepthSide::Ask);
  EXPECT_EQ(got.depth[1].position, 1);
  EXPECT_EQ(got.trades[0].time, "10:30:01");
  EXPECT_EQ(got.trades[0].price, 10.0);
  EXPECT_EQ(got.trades[0].size, 100);
  EXPECT_EQ(got.trades[0].exchange, "");
  EXPECT_EQ(got.rt_volume[0].total_volume, 1.5e6);
  EXPECT_EQ(got.rt_volume[0].vwap, 10.4321);
  ASSERT_TRUE(got.company[0].has_value());
  EXPECT_EQ(got.company[0]->long_name, "American Battery");
  EXPECT_EQ(got.company[0]->industry, "Industrial");
  EXPECT_EQ(got.status[0], "No market depth permission");

  EXPECT_EQ(
      log.containing("DEBUG quillmere::ws_client: Failed to decode msgpack L2 message: ").size(),
      1u);
  ASSERT_TRUE(peer.wait_for("pong", 0, kLong)) << "a protocol ping is answered";

  client.shut_down();
  ASSERT_TRUE(
      log.wait_for("INFO", kTarget, "L2 WS task: shutdown signal for ABAT, closing", kLong));
  auto closed = peer.wait_for("closed", 0, kLong);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["close_received"]);
  EXPECT_EQ((*closed)["code"], 1005) << "a close frame without status code";
  EXPECT_TRUE(eventually([&] { return !client.connected(); }, kLong));
  EXPECT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return all_closed(client.ch);
      },
      kLong));

  EXPECT_EQ(peer.texts(0), std::vector<std::string>{kSubscribe});
  EXPECT_TRUE(log.containing("seq gap").empty());
  EXPECT_TRUE(log.containing("sekret-key-42").empty());
  EXPECT_TRUE(log.containing("disconnected").empty());
}

// Messages as the reader meets them on the socket: split into fragments, larger than one read,
// and many small ones arriving together. Every record comes out once, in order.
TEST(WsClient, FragmentedLargeAndBatchedMessagesArriveInOrder) {
  json snapshot = {{"seq", 2}, {"type", "snapshot"}, {"symbol", "ABAT"}};
  snapshot["bids"] = json::array();
  snapshot["asks"] = json::array();
  for (int i = 0; i < 3000; ++i) {  // about 200 KB: several reads of the socket
    snapshot["bids"].push_back({{"position", i},
                                {"side", "bid"},
                                {"price", 10.0 - i * 0.01},
                                {"size", 100 + i},
                                {"exchange", "NSDQ"}});
  }
  std::vector<json> actions{
      action("expect_text", kSubscribe),
      action("send_fragments", json::array({depth(1, 0, "bid", 10.25, 300), 3})),
      action("send_msgpack", snapshot),
      action("send_fragments", json::array({snapshot, 7})),
  };
  for (int i = 0; i < 500; ++i) {
    actions.push_back(action("send_msgpack", depth(3 + i, i % 50, "ask", 11.0 + i * 0.01, 100)));
  }
  WsPeer peer(scenario(std::vector<std::vector<json>>{actions}));
  LogCapture log;
  Client client(peer.url("/api/ws/l2"), std::nullopt);

  Received got;
  ASSERT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return got.depth.size() >= 1 + 3000 + 3000 + 500;
      },
      kLong))
      << got.depth.size();
  ASSERT_EQ(got.depth.size(), 1u + 3000 + 3000 + 500);
  EXPECT_EQ(got.depth[0].price, 10.25);
  for (int copy = 0; copy < 2; ++copy) {
    for (int i = 0; i < 3000; ++i) {
      const auto& row = got.depth[1 + copy * 3000 + i];
      ASSERT_EQ(row.position, i);
      ASSERT_EQ(row.size, 100 + i);
    }
  }
  for (int i = 0; i < 500; ++i) {
    const auto& row = got.depth[6001 + i];
    ASSERT_EQ(row.side, DepthSide::Ask);
    ASSERT_EQ(row.price, 11.0 + i * 0.01);
  }
  EXPECT_TRUE(log.containing("seq gap").empty()) << log.text();
  EXPECT_TRUE(log.containing("error").empty()) << log.text();
}

// With a screen telling its frames, a quiet feed is read once per frame: messages sent 2 ms
// apart arrive whole and in order, several to a read (the records of one read share its receive
// time), and the reads are at least a frame's ticks apart.
TEST(WsClient, AQuietFeedIsReadAtTheScreensFrames) {
  constexpr int kMessages = 60;
  std::vector<json> actions{action("expect_text", kSubscribe)};
  for (int i = 0; i < kMessages; ++i) {
    actions.push_back(action("send_msgpack", depth(1 + i, i % 10, "bid", 10.0 + i * 0.01, 100)));
    actions.push_back(action("sleep", 0.002));
  }
  WsPeer peer(scenario(std::vector<std::vector<json>>{actions}));
  Client client(peer.url("/api/ws/l2"), std::nullopt);

  // The screen: a frame every 8 ms, for as long as the test takes (at most kLong).
  constexpr auto kTick = 8ms;
  std::atomic<bool> stop{false};
  std::thread screen([&, pace = client.ch.pace] {
    const auto end = std::chrono::steady_clock::now() + kLong;
    while (!stop.load() && std::chrono::steady_clock::now() < end) {
      pace->drawn(FramePace::now_ns());
      std::this_thread::sleep_for(kTick);
    }
  });
  Received got;
  const bool all = eventually(
      [&] {
        got.take(client.ch);
        return got.depth.size() >= kMessages;
      },
      kLong);
  stop.store(true);
  screen.join();
  ASSERT_TRUE(all) << got.depth.size();
  ASSERT_EQ(got.depth.size(), static_cast<std::size_t>(kMessages));
  std::set<std::int64_t> reads;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_DOUBLE_EQ(got.depth[i].price, 10.0 + i * 0.01);
    reads.insert(got.depth[i].received_ns);
  }
  const std::int64_t span = *reads.rbegin() - *reads.begin();
  const auto tick = std::chrono::nanoseconds(kTick).count();
  EXPECT_LE(static_cast<std::int64_t>(reads.size()), 2 + span / tick)
      << reads.size() << " reads over " << span / 1'000'000 << " ms";
}

// The frames of one read stay whole while the stream closes. The relay reader can be halfway
// through them when a quit or a switch closes the stream: a snapshot of more rows than the
// depth channel holds stops it, waiting for room, with the rest of the read still to walk.
// Those frames point into the receive buffer and into messages put together from fragments;
// closing must leave both alone until the reader reads again (under AddressSanitizer a drain
// that frees them fails here).
TEST(WsStream, CloseLeavesTheFramesOfTheLastReadToTheReader) {
  // A message sent in fragments is handed out as a view into the stream's own copy of it.
  WsPeer peer(
      scenario({{action("send_fragments", json::array({depth(1, 0, "bid", 10.25, 300), 3}))}}));
  Runtime rt{1};
  std::promise<std::string> result;
  asio::co_spawn(
      rt.executor(),
      [&]() -> Task<void> {
        auto conn = co_await WsStream::connect(peer.url("/x"));
        if (!conn) co_return result.set_value("connect: " + conn.error());
        auto ws = *conn;
        // The whole message waits in the socket, so that one read takes it.
        co_await sleep_for(500ms);
        std::vector<WsStream::Frame> frames;
        co_await ws->read_all(frames);
        if (frames.size() != 1 || frames[0].kind != WsStream::Frame::Kind::Binary) {
          co_return result.set_value("frames: " + std::to_string(frames.size()));
        }
        std::vector<std::string> copies;
        for (const auto& f : frames) copies.emplace_back(f.data);
        // The controlling side closes while the reader still holds its frames; the peer answers
        // at once, and its close frame lands in the receive buffer.
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<WsStream> stream) -> Task<void> { co_await stream->close(); }(ws),
            asio::detached);
        co_await sleep_for(300ms);
        for (std::size_t i = 0; i < frames.size(); ++i) {
          if (std::string(frames[i].data) != copies[i]) {
            co_return result.set_value("frame " + std::to_string(i) + " changed");
          }
        }
        std::vector<WsStream::Frame> after;
        co_await ws->read_all(after);
        if (after.size() != 1 || after[0].kind != WsStream::Frame::Kind::Closed) {
          co_return result.set_value("the next read did not end the stream");
        }
        result.set_value("ok");
      },
      asio::detached);
  auto outcome = result.get_future();
  ASSERT_EQ(outcome.wait_for(kLong), std::future_status::ready);
  EXPECT_EQ(outcome.get(), "ok");
  EXPECT_TRUE(peer.wait_for("closed", 0, kLong));
}

TEST(WsClient, AnswersPingTextsAndLogsTheOthers) {
  const std::string status = R"({"type": "Status", "detail": "relay up"})";
  WsPeer peer(scenario({{
      action("expect_text", kSubscribe),
      action("send_text", R"({"type":"Ping"})"),
      action("expect_text", kPong),
      action("send_text", R"({"type":"ping"})"),
      action("send_text", "not json {"),
      action("send_text", status),
      action("send_text", R"({"type":7})"),
      action("send_text", R"([1,2])"),
      // The pong to this one comes after any reply to the texts above.
      action("send_text", R"({"type":"Ping","n":2})"),
      action("expect_text", kPong),
  }}));
  LogCapture log;
  Client client(peer.url("/api/ws/l2"), std::nullopt);

  ASSERT_TRUE(peer.wait_for("done", 0, kLong));
  ASSERT_TRUE(log.wait_for("DEBUG", kTarget, "L2 WS status message: " + status, kLong));
  for (const char* unknown : {R"({"type":"ping"})", R"({"type":7})", "[1,2]"}) {
    EXPECT_TRUE(log.wait_for("DEBUG", kTarget,
                             std::string("L2 WS unknown text message: ") + unknown, kLong))
        << unknown;
  }
  client.shut_down();
  ASSERT_TRUE(peer.wait_for("closed", 0, kLong));

  EXPECT_EQ(peer.texts(0), (std::vector<std::string>{kSubscribe, kPong, kPong}));
  EXPECT_TRUE(log.containing("not json").empty());
  for (const auto& e : peer.events()) {
    EXPECT_NE(e["event"], "mismatch") << e.dump();
    EXPECT_NE(e["event"], "timeout") << e.dump();
  }
  // Connected, status, three unknown texts and the shutdown: nothing else.
  EXPECT_EQ(log.containing(std::string(kTarget)).size(), 6u) << log.text();
}

// The relay closes: the flag drops, the client waits five seconds, reconnects and subscribes
// again, and sequence numbers start afresh on the new connection.
TEST(WsClient, ReconnectsAfterRelayCloseWithAFreshSequence) {
  WsPeer peer(scenario({
      {
          action("expect_text", kSubscribe),
          action("send_msgpack", depth(1, 0, "bid", 10.0, 100)),
          action("send_msgpack", depth(2, 1, "bid", 9.99, 100)),
          action("send_msgpack", depth(3, 2, "bid", 9.98, 100)),
          action("close", true),
      },
      {
          action("expect_text", kSubscribe),
          action("send_msgpack", depth(100, 0, "ask", 10.01, 100)),
          action("send_msgpack", depth(101, 1, "ask", 10.02, 100)),
          action("send_msgpack", depth(105, 2, "ask", 10.03, 100)),
      },
  }));
  LogCapture log;
  Client client(peer.url("/api/ws/l2"), std::nullopt);

  const std::string disconnected = "L2 WS disconnected for ABAT, reconnecting in 5s...";
  const std::string connected = "L2 WS connected, subscribed to ABAT";
  ASSERT_TRUE(log.wait_for("INFO", kTarget, disconnected, kLong));
  {
    const bool flag = client.connected();
    // Only meaningful while the second connection has not come up yet.
    if (log.find("INFO", kTarget, connected).size() == 1) {
      EXPECT_FALSE(flag);
    }
  }
  ASSERT_TRUE(peer.wait_for("connected", 1, kLong));
  ASSERT_TRUE(
      log.wait_for("WARN", kTarget, "L2 seq gap: 3 messages missed (last=101, got=105)", kLong));
  EXPECT_TRUE(client.connected());
  EXPECT_EQ(peer.texts(1), std::vector<std::string>{kSubscribe});

  const auto connects = log.find("INFO", kTarget, connected);
  const auto disconnects = log.find("INFO", kTarget, disconnected);
  ASSERT_EQ(connects.size(), 2u);
  ASSERT_EQ(disconnects.size(), 1u);
  EXPECT_GE(stamp(connects[1]) - stamp(disconnects[0]), 4.9) << "the back-off lasts 5 s";
  EXPECT_LE(stamp(connects[0]), stamp(disconnects[0]));
  EXPECT_EQ(log.containing("seq gap").size(), 1u) << "seq 100 after 3 starts a new connection";

  Received got;
  EXPECT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return got.depth.size() == 6;
      },
      kLong));
}

// Nothing listens: a WARN and an INFO line every five seconds, the key masked. The shutdown
// signal during a back-off ends the task at once, without another attempt or line.
TEST(WsClient, RetriesWhileUnreachableAndStopsDuringTheBackOff) {
  const int port = closed_port();
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/api/ws/l2";
  LogCapture log;
  Client client(url, "topsecret-77");

  const std::string disconnected = "L2 WS disconnected for ABAT, reconnecting in 5s...";
  bool ever_connected = false;
  ASSERT_TRUE(eventually(
      [&] {
        ever_connected = ever_connected || client.connected();
        return log.find("INFO", kTarget, disconnected).size() >= 2;
      },
      60s));
  client.shut_down();
  ASSERT_TRUE(eventually([&] { return all_closed(client.ch); }, kLong));
  EXPECT_FALSE(ever_connected);
  EXPECT_FALSE(client.connected());

  const auto lines = log.containing(std::string(kTarget));
  const auto failed = log.containing(" WARN quillmere::ws_client: L2 WS connect failed (" + url +
                                     "?api_key=***): ");
  // Two rounds at least; a very slow machine may have started a third before the signal.
  EXPECT_GE(failed.size(), 2u) << log.text();
  EXPECT_EQ(lines.size(), 2 * failed.size()) << log.text();
  EXPECT_EQ(log.find("INFO", kTarget, disconnected).size(), failed.size());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find(disconnected), std::string::npos) << "no line after the signal";
  EXPECT_TRUE(log.containing("topsecret-77").empty());
}

// A key holding query and URL delimiters reaches the relay as exactly that key, ahead of the
// fragment, and the connect-failed line masks the whole of it.
TEST(WsClient, KeyWithDelimitersReachesTheRelayWholeAndTheLogNever) {
  const std::string key = "abc&SECRET#x%y z\"'";
  LogCapture log;
  {
    WsPeer peer(scenario({{action("expect_text", kSubscribe)}}));
    Client client(peer.url("/api/ws/l2?feed=full#frag"), key);
    auto connected = peer.wait_for("connected", 0, kLong);
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["path"], "/api/ws/l2");
    EXPECT_EQ((*connected)["query"], "feed=full&api_key=abc%26SECRET%23x%25y%20z%22%27");
    ASSERT_TRUE(log.wait_for("INFO", kTarget, "L2 WS connected, subscribed to ABAT", kLong));
  }
  {
    const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/l2";
    Client client(url + "?x=1#f", key);
    ASSERT_TRUE(eventually(
        [&] { return !log.containing(" WARN quillmere::ws_client: L2 WS connect failed").empty(); },
        kLong));
    client.shut_down();
    EXPECT_TRUE(eventually([&] { return all_closed(client.ch); }, kLong));
    const auto failed = log.containing(" WARN quillmere::ws_client: L2 WS connect failed");
    ASSERT_EQ(failed.size(), 1u) << log.text();
    EXPECT_EQ(failed[0].find(" WARN quillmere::ws_client: L2 WS connect failed (" + url +
                             "?x=1&api_key=***#f): "),
              28u)
        << failed[0];
  }
  EXPECT_TRUE(log.containing("SECRET").empty()) << log.text();
}

TEST(WsClient, ShutdownBeforeOrDuringConnectEndsTheTask) {
  LogCapture log;
  {
    // Raised before the task ever looks.
    Runtime rt(2);
    auto [tx, rx] = watch(false);
    tx.set(true);
    auto ch = ws_client::subscribe(rt.executor(), "ws://127.0.0.1:1/api/ws/l2", "EARLY",
                                   std::nullopt, std::move(rx));
    EXPECT_TRUE(eventually([&] { return all_closed(ch); }, kLong));
    EXPECT_EQ(log.find("INFO", kTarget, "L2 WS task: shutdown before connect for EARLY").size(),
              1u);
  }
  {
    // A server that accepts TCP but never answers the opening handshake.
    json silent = json::object();
    silent["silent"] = true;
    WsPeer peer(silent);
    Client client(peer.url("/api/ws/l2"), std::nullopt, "HUNG");
    ASSERT_TRUE(peer.wait_for([](const json& e) { return e["event"] == "tcp_accepted"; }, kLong));
    client.shut_down();
    EXPECT_TRUE(
        log.wait_for("INFO", kTarget, "L2 WS task: shutdown during connect for HUNG", kLong));
    EXPECT_TRUE(eventually([&] { return all_closed(client.ch); }, kLong));
    EXPECT_FALSE(client.connected());
  }
  EXPECT_EQ(log.containing(std::string(kTarget)).size(), 2u) << log.text();
}

// A relay that never answers the close frame and goes on sending: the client gives it the grace
// and drops it, the flag drops before the close frame leaves, and nothing sent after the close
// frame reaches the run.
TEST(WsClient, ShutdownDoesNotWaitForAPeerThatIgnoresTheCloseFrame) {
  json stubborn = scenario({{
      action("expect_text", kSubscribe),
      action("send_msgpack", depth(1, 0, "bid", 10.0, 100)),
      action("wait_close", true),
      action("send_msgpack", depth(2, 1, "bid", 9.99, 100)),
      action("send_msgpack", depth(3, 2, "bid", 9.98, 100)),
  }});
  stubborn["ignore_close"] = true;
  WsPeer peer(stubborn);
  LogCapture log;
  Client client(peer.url("/api/ws/l2"), std::nullopt);

  Received got;
  ASSERT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return got.depth.size() == 1;
      },
      kLong));
  ASSERT_TRUE(client.connected());

  const auto started = std::chrono::steady_clock::now();
  client.shut_down();
  ASSERT_TRUE(peer.wait_for("close_ignored", 0, kLong));
  EXPECT_FALSE(client.connected()) << "cleared before the close frame was sent";
  ASSERT_TRUE(eventually(
      [&] {
        got.take(client.ch);
        return all_closed(client.ch);
      },
      kLong));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 3s) << "the grace, not the peer, bounds the close";
  ASSERT_TRUE(peer.wait_for("done", 0, kLong)) << "the peer sent after our close frame";
  auto closed = peer.wait_for("closed", 0, kLong);
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)["close_received"]) << "the peer swallowed it; the socket was dropped";

  ASSERT_EQ(got.depth.size(), 1u) << "nothing after the shutdown is dispatched";
  EXPECT_EQ(got.depth[0].price, 10.0);
  // Connected and the shutdown line: no error, no disconnect.
  EXPECT_EQ(log.containing(std::string(kTarget)).size(), 2u) << log.text();
  EXPECT_EQ(log.find("INFO", kTarget, "L2 WS task: shutdown signal for ABAT, closing").size(), 1u);
}

// wss:// with a certificate from a test CA: trusted through SSL_CERT_FILE, refused without.
TEST(WsClient, WssVerifiesTheServerAgainstTheTrustStore) {
  TempDir dir;
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  {
    std::ofstream ext(p("ext.cnf"));
    ext << "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
           "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n";
  }
  const std::vector<std::vector<std::string>> commands = {
      {"/usr/bin/openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       p("ca.key"),
       "-out",
       p("ca.pem"),
       "-days",
       "2",
       "-subj",
       "/CN=quillmere test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=localhost"},
      {"/usr/bin/openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey",
       p("ca.key"), "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile",
       p("ext.cnf")},
  };
  for (const auto& c : commands) {
    const auto r = run_process(c);
    ASSERT_EQ(r.status, 0) << c[1] << ": " << r.err;
  }
  json tls_scenario =
      scenario({{action("expect_text", R"({"action":"subscribe","symbol":"SECURE"})")}});
  tls_scenario["tls"] = {{"cert", p("server.pem")}, {"key", p("server.key")}};
  WsPeer peer(tls_scenario);
  const std::string url = "wss://127.0.0.1:" + std::to_string(peer.port()) + "/api/ws/l2";

  const char* old = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  LogCapture log;
  {
    ::unsetenv("SSL_CERT_FILE");
    Client client(url, std::nullopt, "UNTRUSTED");
    EXPECT_TRUE(eventually(
        [&] {
          return !log.containing(" WARN quillmere::ws_client: L2 WS connect failed (" + url + "): ")
                      .empty();
        },
        kLong))
        << log.text();
    client.shut_down();
    ASSERT_TRUE(eventually([&] { return all_closed(client.ch); }, kLong));
    EXPECT_FALSE(client.connected());
  }
  {
    ::setenv("SSL_CERT_FILE", p("ca.pem").c_str(), 1);
    Client client(url, std::nullopt, "SECURE");
    EXPECT_TRUE(log.wait_for("INFO", kTarget, "L2 WS connected, subscribed to SECURE", kLong))
        << log.text();
    EXPECT_TRUE(peer.wait_for("done", 0, kLong));
    EXPECT_TRUE(client.connected());
    client.shut_down();
    EXPECT_TRUE(peer.wait_for("closed", 0, kLong));
    ASSERT_TRUE(eventually([&] { return all_closed(client.ch); }, kLong));
  }
  if (saved) {
    ::setenv("SSL_CERT_FILE", saved->c_str(), 1);
  } else {
    ::unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ(peer.texts(0), std::vector<std::string>{R"({"action":"subscribe","symbol":"SECURE"})"});
  for (const auto& e : peer.events()) EXPECT_NE(e["event"], "mismatch") << e.dump();
}
