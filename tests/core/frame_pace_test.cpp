// How long a feed's reader waits after a read, from the screen's frame clock and the feed's
// rate.
#include "core/frame_pace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace {

using quillmere::FramePace;
using quillmere::ReadPacer;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1'000'000 * kMs;  // any steady time well past zero

// A read meant for a frame comes just before it falls due; once a read lands in the frame
// being drawn, the next comes just after the following frame falls due, when the screen draws
// at once for it. So a steady quiet feed settles into one read, one ring and one frame per
// frame gap.
TEST(ReadPacer, WaitsForTheScreensNextFrameWhileTheFeedIsQuiet) {
  struct Case {
    const char* what;
    std::int64_t drawn_at;  // 0: no frame drawn yet
    std::int64_t read_at;
    std::size_t messages;
    std::int64_t want;
  } cases[] = {
      {"a read between frames: just before the next", kStart, kStart + 4 * kMs, 3, 11 * kMs},
      {"a read right after a frame: just before the next", kStart, kStart, 1, 15 * kMs},
      {"a read just before a frame: just after the one after", kStart, kStart + 15 * kMs, 1,
       18 * kMs},
      {"a read as a frame falls due: just after the one after", kStart, kStart + 16 * kMs, 1,
       17 * kMs},
      {"a frame being drawn late: just after the one after it", kStart, kStart + 20 * kMs, 1,
       17 * kMs},
      {"frames overdue: the screen is not keeping up", kStart, kStart + 32 * kMs, 1, 0},
      {"before the first frame", 0, kStart, 1, 0},
      {"a read that brought nothing waits for the socket", kStart, kStart + 4 * kMs, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto pace = std::make_shared<FramePace>();
    if (c.drawn_at != 0) pace->drawn(c.drawn_at);
    ReadPacer pacer(pace);
    EXPECT_EQ(pacer.wait_after(c.messages, c.read_at), c.want);
  }
}

// A screen that draws as soon as the change bell rings once a frame has fallen due, and a feed
// with a message every 5 ms: after the first frame, every read lands just after a frame falls
// due, every frame follows a read at once, and frames stay at least a gap apart.
TEST(ReadPacer, AQuietFeedSettlesIntoOneReadAFrame) {
  auto pace = std::make_shared<FramePace>();
  ReadPacer pacer(pace);
  const std::int64_t gap = FramePace::kFrameGapNs;
  std::int64_t frame_at = kStart;
  pace->drawn(frame_at);
  std::int64_t read_at = kStart + 3 * kMs;  // the first message after a quiet spell
  int reads = 0;
  int frames = 0;
  while (read_at < kStart + 1000 * kMs) {
    ++reads;
    // The bell rang: a frame once the gap since the last has passed, 0.2 ms after the ring.
    const std::int64_t next_frame = std::max(frame_at + gap, read_at + kMs / 5);
    const std::int64_t wait = pacer.wait_after(1, read_at);
    ASSERT_GT(wait, 0);
    if (next_frame <= read_at + wait) {
      ASSERT_GE(next_frame - frame_at, gap);
      frame_at = next_frame;
      pace->drawn(frame_at);
      ++frames;
    }
    read_at += wait;
  }
  EXPECT_GE(frames, 55);
  EXPECT_LE(reads, frames + 2);
}

TEST(ReadPacer, WithoutAScreenNeverWaits) {
  ReadPacer pacer;
  EXPECT_EQ(pacer.wait_after(5, kStart), 0);
}

// Above 5,000 messages a second (500 in a tenth) the feed is read as it comes; pacing resumes
// once a whole tenth of a second was quiet again.
TEST(ReadPacer, ABusyFeedIsReadAsItComes) {
  auto pace = std::make_shared<FramePace>();
  ReadPacer pacer(pace);
  std::int64_t now = kStart;
  auto read = [&](std::size_t messages) {
    pace->drawn(now);
    return pacer.wait_after(messages, now + kMs);
  };
  EXPECT_GT(read(500), 0);  // 500 in this tenth: not above the rate
  now += 10 * kMs;
  EXPECT_EQ(read(1), 0);  // 501
  now += 100 * kMs;       // the next tenth: the last one was busy
  EXPECT_EQ(read(10), 0);
  now += 100 * kMs;  // the tenth before this one had 10
  EXPECT_GT(read(10), 0);
  now += 500 * kMs;  // after a long silence the tenth before counts as empty
  EXPECT_GT(read(400), 0);
}

}  // namespace
