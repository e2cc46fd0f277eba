// How long a feed's reader waits after a read, from the screen's frame clock and the feed's
// rate.
#include "core/frame_pace.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace {

using quillmere::FramePace;
using quillmere::ReadPacer;

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kStart = 1'000'000 * kMs;  // any steady time well past zero

TEST(ReadPacer, WaitsForTheScreensNextFrameWhileTheFeedIsQuiet) {
  struct Case {
    const char* what;
    std::int64_t drawn_at;  // 0: no frame drawn yet
    std::int64_t read_at;
    std::size_t messages;
    std::int64_t want;
  } cases[] = {
      {"a read between frames waits for the next", kStart, kStart + 4 * kMs, 3, 12 * kMs},
      {"a read right after a frame waits a whole gap", kStart, kStart, 1, 16 * kMs},
      {"a read as a frame falls due waits for the one after", kStart, kStart + 16 * kMs, 1,
       16 * kMs},
      {"a frame being drawn late: the one after it", kStart, kStart + 20 * kMs, 1, 12 * kMs},
      {"frames overdue: the screen is not keeping up", kStart, kStart + 40 * kMs, 1, 0},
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
