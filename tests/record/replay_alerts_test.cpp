// Alerts of a live run and of the replay of its recording: a scripted relay (a real WebSocket
// peer on 127.0.0.1) drives every rule kind across its threshold, and the replay at full speed
// fires the same alerts at the same recorded times, each logged once per run.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/runs.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"
#include "support/ws_peer.hpp"
#include "tui/frame.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr auto kLong = 30s;

json depth(std::uint64_t seq, std::int64_t position, const char* side, double price,
           std::int64_t size, int operation = 0) {
  return {{"seq", seq},           {"type", "depth"},        {"symbol", "ABAT"},
          {"position", position}, {"operation", operation}, {"side", side},
          {"price", price},       {"size", size},           {"exchange", "NSDQ"}};
}

json trade(std::uint64_t seq, const char* time, double price, std::int64_t size) {
  return {{"seq", seq},     {"type", "trade"}, {"symbol", "ABAT"},  {"time", time},
          {"price", price}, {"size", size},    {"exchange", "ARCA"}};
}

constexpr std::uint64_t kAlerts = 6;

// The alerts of a run once all of them fired and the book holds every row.
std::vector<AlertFired> alerts_of(tui::TuiState& state) {
  std::vector<AlertFired> out;
  const bool all = eventually(
      [&] {
        std::lock_guard lock(state.alerts->mutex);
        return state.alerts->value.fired == kAlerts;
      },
      kLong);
  EXPECT_TRUE(all);
  std::lock_guard lock(state.alerts->mutex);
  for (const auto& shown : state.alerts->value.recent) out.push_back(shown.alert);
  return out;
}

TEST(ReplayAlerts, AReplayFiresTheLiveRunsAlertsAtTheRecordedTimes) {
  TempDir tmp;
  TempHome home;
  Runtime runtime;
  Args args;
  args.luld_ws_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/luld";
  args.record = (tmp.path() / "rec").string();
  for (const char* text : {"last >= 10.30", "trade >= 250", "level >= 900", "spread >= 0.10"}) {
    args.alerts.push_back(std::get<AlertRule>(parse_alert_rule(text)));
  }
  WsPeer peer(scenario({{
      action("expect_text", R"({"action":"subscribe","symbol":"ABAT"})"),
      action("send_msgpack", depth(1, 0, "bid", 10.25, 300)),
      action("send_msgpack", depth(2, 1, "bid", 10.20, 500)),
      action("send_msgpack", depth(3, 0, "ask", 10.30, 200)),
      action("send_msgpack", depth(4, 1, "ask", 10.35, 900)),  // level
      action("send_msgpack", trade(5, "10:30:01", 10.26, 100)),
      action("send_msgpack", trade(6, "10:30:02", 10.30, 250)),  // last and trade
      action("send_msgpack", depth(7, 0, "ask", 0, 0, 2)),       // spread 0.10
      action("send_msgpack", trade(8, "10:30:03", 10.20, 100)),  // both trade rules re-arm
      action("send_msgpack", trade(9, "10:30:04", 10.31, 300)),  // and fire again
  }}));
  LogCapture log;

  std::vector<AlertFired> live;
  RunEnvironment live_env{runtime.executor(), [&](tui::TuiState state) {
                            live = alerts_of(state);
                            return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                          }};
  ASSERT_TRUE(run_symbol_remote(live_env, peer.url("/api/ws/l2"), "ABAT", args));
  std::vector<fs::path> recorded(fs::directory_iterator(*args.record), {});
  ASSERT_EQ(recorded.size(), 1u);

  Args replay_args = args;
  replay_args.record.reset();
  replay_args.replay = recorded.front().string();
  replay_args.replay_speed = 0;
  std::vector<AlertFired> replayed;
  RunEnvironment replay_env{runtime.executor(), [&](tui::TuiState state) {
                              replayed = alerts_of(state);
                              return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                            }};
  ASSERT_TRUE(run_symbol(replay_env, {app::SourceMode::WebSocket, "", "", "ABAT", replay_args}));

  // Book and trade alerts come from two tasks, so only each kind's own order is fixed.
  const auto sorted = [](std::vector<AlertFired> v) {
    std::stable_sort(v.begin(), v.end(), [](const AlertFired& a, const AlertFired& b) {
      return a.message < b.message;
    });
    return v;
  };
  ASSERT_EQ(live.size(), kAlerts);
  EXPECT_EQ(sorted(live), sorted(replayed));
  std::vector<std::string> messages;
  for (const auto& a : sorted(live)) {
    EXPECT_GT(a.time_ns, 0);
    messages.push_back(a.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "last 10.30 >= 10.30",
                          "last 10.31 >= 10.30",
                          "level 900 >= 900 (ask 10.35)",
                          "spread 0.10 >= 0.10",
                          "trade 250 >= 250 at 10.30",
                          "trade 300 >= 250 at 10.31",
                      }));
  // One INFO line per alert and run.
  for (const auto& m : messages) {
    EXPECT_EQ(log.find("INFO", "quillmere_tui", "Alert: " + m).size(), 2u) << m;
  }
}

}  // namespace
