#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "core/locked.hpp"
#include "support/tui_state.hpp"
#include "tui/chart_view.hpp"
#include "tui/frame.hpp"
#include "tui/health.hpp"
#include "tui/overlays.hpp"
#include "tui/replay.hpp"
#include "tui/screen.hpp"
#include "tui/tape_view.hpp"

using namespace quillmere;
using namespace quillmere::tui;

// The readings below name only the fields a case sets; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr std::int64_t kS = kNanosPerSecond;
constexpr std::int64_t kMs = kNanosPerSecond / 1000;

std::string text_of(const term::Line& line) {
  std::string s;
  for (const auto& span : line.spans) s += span.text;
  return s;
}

// A run's state for draw_frame: an empty book, connected, with feed counters.
TuiState connected_state() {
  TuiState s = quillmere::testing::tui_state("ABAT", 10, true);
  s.health = std::make_shared<FeedHealth>();
  return s;
}

// The health line of a frame drawn at `now` (steady nanoseconds).
std::string health_row(TuiState& state, FrameMemory& memory, std::int64_t now) {
  term::Buffer buf(term::Rect{0, 0, 140, 30});
  draw_frame(state, memory, Normal{}, buf, {.health = true, .now_ns = now});
  for (int y = 0; y < 30; ++y) {
    if (buf.row_text(y).find(" Feed: ") != std::string::npos) return buf.row_text(y);
  }
  return "(no health line)";
}

}  // namespace

TEST(HealthLine, StaleRule) {
  struct Case {
    bool connected;
    std::int64_t now, last_depth, connected_since;
    std::optional<std::int64_t> stale;
  };
  const Case cases[] = {
      {true, 100 * kS, 96 * kS, 10 * kS, std::nullopt},    // 4 s: not yet
      {true, 100 * kS, 95 * kS, 10 * kS, 5},               // 5 s: stale
      {true, 100 * kS, 88 * kS - 500 * kMs, 10 * kS, 12},  // whole seconds, rounded down
      {false, 100 * kS, 50 * kS, 10 * kS, std::nullopt},   // disconnected is not stale
      {true, 100 * kS, 50 * kS, 97 * kS, std::nullopt},    // just reconnected
      {true, 100 * kS, 50 * kS, 94 * kS, 6},               // reconnected, then nothing
      {true, 100 * kS, 0, 90 * kS, 10},                    // nothing since connecting
      {true, 100 * kS, 0, 0, std::nullopt},                // nothing known
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stale_seconds(c.connected, c.now, c.last_depth, c.connected_since), c.stale)
        << c.now << " " << c.last_depth << " " << c.connected_since;
  }
}

TEST(HealthLine, Texts) {
  struct Case {
    HealthReading reading;
    std::string text;
  };
  const Case cases[] = {
      {{}, " Feed: 0 upd/s  0 trades/s  last --  gaps 0  reconnects 0  --"},
      {{.depth_rate = 412.4,
        .trade_rate = 3.25,
        .last_age = 0.031,
        .gaps = 2,
        .reconnects = 1,
        .transport = FeedTransport::WebSocket},
       " Feed: 412 upd/s  3.2 trades/s  last 0.03s  gaps 2  reconnects 1  WS"},
      {{.last_age = 12.34, .transport = FeedTransport::Quic, .datagram_share = 0.48},
       " Feed: 0 upd/s  0 trades/s  last 12.3s  gaps 0  reconnects 0  QUIC 48% datagrams"},
      {{.last_age = 250.0, .transport = FeedTransport::Quic},
       " Feed: 0 upd/s  0 trades/s  last 250s  gaps 0  reconnects 0  QUIC"},
      {{.last_age = 12.0, .transport = FeedTransport::Direct, .stale_seconds = 12},
       " Feed: 0 upd/s  0 trades/s  last 12.0s  gaps 0  reconnects 0  direct  STALE 12s"},
      {{.transport = FeedTransport::Replay},
       " Feed: 0 upd/s  0 trades/s  last --  gaps 0  "
       "reconnects 0  replay"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(health_line(c.reading)), c.text);
  const auto stale = health_line(Case{{.stale_seconds = 7}, ""}.reading);
  EXPECT_EQ(stale.spans.back().style, term::fg(term::Color::Yellow));
}

// The meter with a fake clock: rates over the last second, the age of the last update, and the
// warning once a connected feed has been quiet for five seconds.
TEST(HealthLine, MeterReadsRatesAgeAndStaleness) {
  FeedHealth h;
  h.transport = FeedTransport::Quic;
  HealthMeter meter;
  const std::int64_t t0 = 1000 * kS;
  HealthReading r = meter.read(h, true, t0);
  EXPECT_EQ(r.depth_rate, 0.0);
  EXPECT_FALSE(r.last_age);
  EXPECT_FALSE(r.stale_seconds);
  EXPECT_FALSE(r.datagram_share);

  // 100 updates and 10 trades every 100 ms for two seconds.
  for (int i = 1; i <= 20; ++i) {
    h.depth_updates += 100;
    h.trades += 10;
    h.last_depth_ns = t0 + i * 100 * kMs - 30 * kMs;
    r = meter.read(h, true, t0 + i * 100 * kMs);
  }
  EXPECT_NEAR(r.depth_rate, 1000.0, 1e-6);
  EXPECT_NEAR(r.trade_rate, 100.0, 1e-6);
  ASSERT_TRUE(r.last_age);
  EXPECT_NEAR(*r.last_age, 0.03, 1e-9);

  h.datagrams = 48;
  h.stream_messages = 52;
  h.gaps = 3;
  h.note_connected();
  h.note_connected();
  // Quiet from here: the rate falls to nothing within a second, then the feed turns stale.
  const std::int64_t quiet = t0 + 2 * kS;
  r = meter.read(h, true, quiet + 1100 * kMs);
  EXPECT_EQ(r.depth_rate, 0.0);
  EXPECT_EQ(r.gaps, 3u);
  EXPECT_EQ(r.reconnects, 1u);
  EXPECT_NEAR(*r.datagram_share, 0.48, 1e-9);
  EXPECT_FALSE(r.stale_seconds);
  r = meter.read(h, true, quiet + 12 * kS);
  EXPECT_EQ(r.stale_seconds, 12);
  EXPECT_EQ(text_of(health_line(r)).substr(text_of(health_line(r)).size() - 11), "  STALE 12s");
  // Disconnected is not stale; after connecting again the five seconds start over.
  r = meter.read(h, false, quiet + 13 * kS);
  EXPECT_FALSE(r.stale_seconds);
  r = meter.read(h, true, quiet + 14 * kS);
  EXPECT_FALSE(r.stale_seconds);
  r = meter.read(h, true, quiet + 19 * kS);
  EXPECT_EQ(r.stale_seconds, 5);
}

// Breaks sit between the trades they fall between, newest first like the tape, and take rows
// from the trades; without breaks the tape is drawn as always.
TEST(HealthLine, TapeBreaksBetweenTheTradesAroundAReconnection) {
  setenv("TZ", "UTC", 1);
  tzset();
  RingBuffer<TradeUpdate> trades(4);
  for (int i = 0; i < 6; ++i) {  // trades 0 and 1 have left the queue
    trades.push_back(TradeUpdate{"10:00:0" + std::to_string(i), "X", 10.0, 100 + i});
  }
  const std::int64_t at = 1797463256;  // 23:20:56 UTC
  const std::vector<TapeBreak> breaks{{1, at - 60}, {4, at}, {6, at + 1}};
  term::Buffer buf(term::Rect{0, 0, 40, 12});
  render_trades(buf, buf.area(), trades, breaks, 6);
  std::vector<std::string> rows;
  for (int y = 3; y < 10; ++y) rows.push_back(buf.row_text(y).substr(3));  // after the border
  auto starts = [](const std::string& row, std::string_view with) { return row.starts_with(with); };
  EXPECT_TRUE(starts(rows[0], " ── reconnected 23:20:57 ──")) << rows[0];
  EXPECT_TRUE(starts(rows[1], " 10:00:05")) << rows[1];
  EXPECT_TRUE(starts(rows[2], " 10:00:04")) << rows[2];
  EXPECT_TRUE(starts(rows[3], " ── reconnected 23:20:56 ──")) << rows[3];
  EXPECT_TRUE(starts(rows[4], " 10:00:03")) << rows[4];
  EXPECT_TRUE(starts(rows[5], " 10:00:02")) << rows[5];
  EXPECT_EQ(rows[6].find("reconnected"), std::string::npos);  // trade 1 is gone, so is its break
  EXPECT_EQ(buf.at(2, 3).style(), term::fg(term::Color::Gray));

  term::Buffer plain(term::Rect{0, 0, 40, 12});
  term::Buffer without(term::Rect{0, 0, 40, 12});
  render_trades(plain, plain.area(), trades);
  render_trades(without, without.area(), trades, {}, 6);
  EXPECT_EQ(plain.cells(), without.cells());
}

// A replay keeps its connected flag to the end, but a paused or ended one brings no depth on
// purpose: it is never stale, and once it plays on the quiet time counts from there. A playing
// replay and a live feed go stale as before.
TEST(HealthLine, APausedOrEndedReplayIsNotStale) {
  struct Case {
    const char* name;
    bool replay, paused;
    ReplayControl::End end;
    bool stale;
  };
  const Case cases[] = {
      {"live", false, false, ReplayControl::End::Playing, true},
      {"playing", true, false, ReplayControl::End::Playing, true},
      {"paused", true, true, ReplayControl::End::Playing, false},
      {"finished", true, false, ReplayControl::End::Finished, false},
      {"truncated", true, false, ReplayControl::End::Truncated, false},
  };
  const std::int64_t t0 = 1000 * kS;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TuiState state = connected_state();
    if (c.replay) state.replay = std::make_shared<ReplayControl>();
    state.health->last_depth_ns = t0 - kS;
    FrameMemory memory;
    EXPECT_EQ(health_row(state, memory, t0).find("STALE"), std::string::npos);
    if (c.replay) {
      state.replay->paused = c.paused;
      state.replay->end = c.end;
    }
    for (const std::int64_t later : {6 * kS, 60 * kS}) {
      const auto row = health_row(state, memory, t0 + later);
      const auto expected = "STALE " + std::to_string(later / kS) + "s";
      EXPECT_EQ(row.find(expected) != std::string::npos, c.stale) << row;
      EXPECT_EQ(row.find("STALE") != std::string::npos, c.stale) << row;
    }
  }

  TuiState state = connected_state();
  state.replay = std::make_shared<ReplayControl>();
  state.health->last_depth_ns = t0;
  FrameMemory memory;
  health_row(state, memory, t0);
  state.replay->paused = true;
  EXPECT_EQ(health_row(state, memory, t0 + 30 * kS).find("STALE"), std::string::npos);
  state.replay->paused = false;
  EXPECT_EQ(health_row(state, memory, t0 + 31 * kS).find("STALE"), std::string::npos);
  EXPECT_EQ(health_row(state, memory, t0 + 35 * kS).find("STALE"), std::string::npos);
  EXPECT_NE(health_row(state, memory, t0 + 36 * kS).find("STALE 5s"), std::string::npos);
}
