// The LULD band feed: its message rules as a table, and the task against a real WebSocket
// server on 127.0.0.1 (an independent python3-websockets peer).
#include "bands/luld.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/ws_peer.hpp"

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "quillmere::luld";
constexpr auto kLong = 30s;  // generous: the machine may be busy
const std::string kSubscribe = R"({"action":"subscribe","symbol":"ABAT"})";
const std::string kPong = R"({"action":"pong"})";

// The band task with its two flags on its own runtime.
struct Band {
  Runtime rt{2};
  SharedAtomic<bool> connected = std::make_shared<std::atomic<bool>>(false);
  SharedAtomic<bool> enabled;
  Receiver<LuldUpdate> rx;

  Band(std::string url, std::optional<std::string> key, bool on = true)
      : enabled(std::make_shared<std::atomic<bool>>(on)) {
    rx = luld::subscribe(rt.executor(), std::move(url), "ABAT", connected, enabled, std::move(key));
  }

  // The task holds a share of each flag for as long as it lives.
  bool task_ended() const { return enabled.use_count() == 1 && connected.use_count() == 1; }

  std::vector<LuldUpdate> take() {
    std::vector<LuldUpdate> out;
    while (auto u = rx.try_recv()) out.push_back(*u);
    return out;
  }
};

}  // namespace

TEST(LuldMessage, BandsPingsAndEverythingElse) {
  struct Case {
    const char* text;
    std::optional<std::pair<double, double>> update;
    bool ping;
  } cases[] = {
      {R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":11}})", {{12.5, 11.0}}, false},
      {R"({"type":"Luld","data":{"limit_up":"12.5"}})", {{0.0, 0.0}}, false},
      {R"({"type":"Luld","data":{"limit_down":9.75,"limit_up":null},"seq":3})",
       {{0.0, 9.75}},
       false},
      {R"({"type":"Luld","data":[12.5,11]})", {{0.0, 0.0}}, false},
      {R"({"type":"Luld","data":{"limit_up":1e2,"limit_down":-1}})", {{100.0, -1.0}}, false},
      {R"({"type":"Luld"})", std::nullopt, false},
      {R"({"type":"luld","data":{"limit_up":12.5,"limit_down":11}})", std::nullopt, false},
      {R"({"type":"LULD","data":{"limit_up":12.5,"limit_down":11}})", std::nullopt, false},
      {R"({"data":{"limit_up":12.5,"limit_down":11}})", std::nullopt, false},
      {R"({"type":1,"data":{"limit_up":12.5,"limit_down":11}})", std::nullopt, false},
      {R"({"type":"Ping"})", std::nullopt, true},
      {R"({"type":"ping"})", std::nullopt, false},
      {R"(["Ping"])", std::nullopt, false},
      {"not json", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    bool ping = !c.ping;  // must be overwritten either way
    const auto got = luld::parse_band_message(c.text, ping);
    EXPECT_EQ(ping, c.ping) << c.text;
    ASSERT_EQ(got.has_value(), c.update.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->limit_up, c.update->first) << c.text;
      EXPECT_EQ(got->limit_down, c.update->second) << c.text;
    }
  }
}

// Subscribe, bands, pings, the switch off and on again, and the end once the run lets go of
// its receiving end.
TEST(LuldFeed, FollowsTheSwitchAndEndsWithItsReceiver) {
  WsPeer peer(scenario({
      {
          action("expect_text", kSubscribe),
          action("send_text", R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":11}})"),
          action("send_text", R"({"type":"luld","data":{"limit_up":1,"limit_down":1}})"),
          action("send_text", R"({"type":"Ping"})"),
          action("expect_text", kPong),
          action("send_text",
                 R"({"type":"Luld","data":{"limit_up":13.25,"limit_down":12,"x":1},"at":"10:00"})"),
          // Its pong arrives after any reply to the messages before it.
          action("send_text", R"({"type":"Ping"})"),
          action("expect_text", kPong),
      },
      {
          action("expect_text", kSubscribe),
          action("send_text", R"({"type":"Luld","data":{"limit_up":14,"limit_down":13}})"),
      },
  }));
  LogCapture log;
  Band band(peer.url("/api/ws/luld"), "band-key-9");

  auto first = peer.wait_for("connected", 0, kLong);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["path"], "/api/ws/luld");
  EXPECT_EQ((*first)["query"], "api_key=band-key-9");
  ASSERT_TRUE(log.wait_for("INFO", kTarget, "LULD WS connected, subscribed to ABAT", kLong));
  EXPECT_TRUE(band.connected->load());

  std::vector<LuldUpdate> got;
  ASSERT_TRUE(peer.wait_for("done", 0, kLong));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& u : band.take()) got.push_back(u);
        return got.size() >= 2;
      },
      kLong));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].limit_up, 12.5);
  EXPECT_EQ(got[0].limit_down, 11.0);
  EXPECT_EQ(got[1].limit_up, 13.25);
  EXPECT_EQ(got[1].limit_down, 12.0);

  // Off: the task closes the connection on its own within about a second.
  band.enabled->store(false);
  auto closed = peer.wait_for("closed", 0, kLong);
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["close_received"]) << "a close frame, not a dropped socket";
  EXPECT_EQ((*closed)["code"], 1005) << "a close frame without payload";
  EXPECT_TRUE(eventually([&] { return !band.connected->load(); }, kLong));
  EXPECT_EQ(peer.texts(0), (std::vector<std::string>{kSubscribe, kPong, kPong}));

  // On again: a new connection and subscription.
  band.enabled->store(true);
  ASSERT_TRUE(peer.wait_for("connected", 1, kLong));
  ASSERT_TRUE(log.wait_for("INFO", kTarget, "LULD WS connected, subscribed to ABAT", kLong, 2));
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& u : band.take()) got.push_back(u);
        return got.size() >= 3;
      },
      kLong));
  EXPECT_EQ(got[2].limit_up, 14.0);
  EXPECT_EQ(got[2].limit_down, 13.0);
  EXPECT_TRUE(band.connected->load());
  EXPECT_EQ(peer.texts(1), std::vector<std::string>{kSubscribe});

  // The run lets go of the receiving end while no band is coming: the task still ends.
  band.rx.reset();
  auto closed_again = peer.wait_for("closed", 1, kLong);
  ASSERT_TRUE(closed_again);
  EXPECT_TRUE(eventually([&] { return band.task_ended(); }, kLong));
  EXPECT_FALSE(band.connected->load());
  EXPECT_EQ(log.find("DEBUG", kTarget, "LULD receiver dropped").size(), 1u) << log.text();

  for (const auto& e : peer.events()) {
    EXPECT_NE(e["event"], "mismatch") << e.dump();
    EXPECT_NE(e["event"], "timeout") << e.dump();
  }
  EXPECT_TRUE(log.containing("band-key-9").empty());
  EXPECT_TRUE(log.containing("WS error").empty());
}

// Off and straight on again against a service that never answers the close frame: the flag
// drops at once, the connection goes after the grace, and the feed reconnects without a
// back-off or a disconnect line.
TEST(LuldFeed, QuickOffAndOnDoesNotWaitForAServiceIgnoringTheClose) {
  json stubborn = scenario({
      {
          action("expect_text", kSubscribe),
          action("send_text", R"({"type":"Luld","data":{"limit_up":12.5,"limit_down":11}})"),
          action("wait_close", true),
          // After our close frame: must not reach the run.
          action("send_text", R"({"type":"Luld","data":{"limit_up":99,"limit_down":98}})"),
      },
      {
          action("expect_text", kSubscribe),
          action("send_text", R"({"type":"Luld","data":{"limit_up":14,"limit_down":13}})"),
      },
  });
  stubborn["ignore_close"] = true;
  WsPeer peer(stubborn);
  LogCapture log;
  Band band(peer.url("/api/ws/luld"), std::nullopt);

  std::vector<LuldUpdate> got;
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& u : band.take()) got.push_back(u);
        return got.size() == 1;
      },
      kLong));
  ASSERT_TRUE(band.connected->load());

  band.enabled->store(false);
  ASSERT_TRUE(peer.wait_for("close_ignored", 0, kLong));
  EXPECT_FALSE(band.connected->load()) << "cleared before the close frame was sent";
  const auto switched_on = std::chrono::steady_clock::now();
  band.enabled->store(true);

  ASSERT_TRUE(peer.wait_for("connected", 1, kLong));
  EXPECT_LT(std::chrono::steady_clock::now() - switched_on, 4s)
      << "the grace only, no 5-second back-off";
  auto closed = peer.wait_for("closed", 0, kLong);
  ASSERT_TRUE(closed);
  EXPECT_FALSE((*closed)["close_received"]);
  ASSERT_TRUE(eventually(
      [&] {
        for (auto& u : band.take()) got.push_back(u);
        return got.size() >= 2;
      },
      kLong));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].limit_up, 14.0) << "nothing sent after the close frame is delivered";
  ASSERT_TRUE(log.wait_for("INFO", kTarget, "LULD WS connected, subscribed to ABAT", kLong, 2));
  EXPECT_TRUE(log.containing("disconnected").empty()) << log.text();
  EXPECT_TRUE(band.connected->load());

  // The run lets go: the task closes its connection, with the same grace, and ends.
  band.rx.reset();
  EXPECT_TRUE(eventually([&] { return band.task_ended(); }, kLong));
}

// Nothing listens: a WARN and an INFO line every five seconds, logged URLs without their query,
// and the flag never set.
TEST(LuldFeed, RetriesWhileUnreachableWithoutLeakingTheKey) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/luld";
  LogCapture log;
  Band band(base + "?region=us", "band-secret-5");

  const std::string disconnected = "LULD WS disconnected, reconnecting in 5s...";
  bool ever_connected = false;
  ASSERT_TRUE(eventually(
      [&] {
        ever_connected = ever_connected || band.connected->load();
        return log.find("INFO", kTarget, disconnected).size() >= 2;
      },
      60s));
  // Switched off and then left by its run: the idle task ends.
  band.enabled->store(false);
  band.rx.reset();
  EXPECT_TRUE(eventually([&] { return band.task_ended(); }, kLong));
  EXPECT_FALSE(ever_connected);
  EXPECT_FALSE(band.connected->load());

  const std::string failed = " WARN quillmere::luld: LULD WS connect failed (" + base + "): ";
  std::size_t warns = 0;
  for (const auto& line : log.containing(std::string(kTarget))) {
    if (line.find(failed) == 28) {
      ++warns;
    } else {
      EXPECT_TRUE(line.ends_with(" INFO quillmere::luld: " + disconnected) ||
                  line.ends_with("DEBUG quillmere::luld: LULD receiver dropped"))
          << line;
    }
  }
  EXPECT_GE(warns, 2u) << log.text();
  EXPECT_EQ(log.find("DEBUG", kTarget, "LULD receiver dropped").size(), 1u) << log.text();
  EXPECT_TRUE(log.containing("band-secret-5").empty());
  EXPECT_TRUE(log.containing("region").empty());
}

// A run that ends while the task waits out its back-off (a symbol switch) ends the task then,
// not when the five seconds are over.
TEST(LuldFeed, TheBackOffEndsWithTheRun) {
  const std::string base = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/luld";
  LogCapture log;
  Band band(base, std::nullopt);
  ASSERT_TRUE(log.wait_for("INFO", kTarget, "LULD WS disconnected, reconnecting in 5s...", kLong));
  band.rx.reset();
  EXPECT_TRUE(eventually([&] { return band.task_ended(); }, 2s));
  EXPECT_EQ(log.find("DEBUG", kTarget, "LULD receiver dropped").size(), 1u) << log.text();
}

// A key holding query and URL delimiters reaches the service as exactly that key, ahead of the
// fragment; logged URLs stop before the query whatever the key holds.
TEST(LuldFeed, KeyWithDelimitersReachesTheServiceWholeAndTheLogNever) {
  const std::string key = "abc&SECRET#x%y z\"'";
  LogCapture log;
  {
    WsPeer peer(scenario({{action("expect_text", kSubscribe)}}));
    Band band(peer.url("/api/ws/luld?region=us#frag"), key);
    auto connected = peer.wait_for("connected", 0, kLong);
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["path"], "/api/ws/luld");
    EXPECT_EQ((*connected)["query"], "region=us&api_key=abc%26SECRET%23x%25y%20z%22%27");
    ASSERT_TRUE(log.wait_for("INFO", kTarget, "LULD WS connected, subscribed to ABAT", kLong));
    band.enabled->store(false);
    band.rx.reset();
    EXPECT_TRUE(eventually([&] { return band.task_ended(); }, kLong));
  }
  {
    const std::string base = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/luld";
    Band band(base + "#frag", key);
    const std::string failed = " WARN quillmere::luld: LULD WS connect failed (" + base + "): ";
    ASSERT_TRUE(eventually([&] { return !log.containing(failed).empty(); }, kLong)) << log.text();
    EXPECT_EQ(log.containing(failed)[0].find(failed), 28u);
    band.enabled->store(false);
    band.rx.reset();
    EXPECT_TRUE(eventually([&] { return band.task_ended(); }, kLong));
  }
  EXPECT_TRUE(log.containing("SECRET").empty()) << log.text();
}
