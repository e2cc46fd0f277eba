/*
 * Pins down the exact text of a log line, the level a filter picks for a target, and the masking
 * of keys in URLs. The filter tests turn directive text into rules, singly or as a comma-separated
 * list, then ask which level a target gets. Each test starts from a fresh filter, so rules carry
 * over only within one test.
 */
#include "core/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace quillmere::logging;

TEST(LogLine, FormatIsUtcMicrosecondsRightAlignedLevelTargetMessage) {
  using namespace std::chrono;
  const auto t =
      sys_days{year{2026} / 12 / 16} + hours{23} + minutes{5} + seconds{7} + microseconds{42};
  EXPECT_EQ(format_line(t, Level::Info, "quillmere_tui", "WebSocket relay mode: ws://h/l2"),
            "2026-12-16T23:05:07.000042Z  INFO quillmere_tui: WebSocket relay mode: ws://h/l2\n");
  EXPECT_EQ(format_line(t, Level::Warn, "quillmere::ws_client", "x"),
            "2026-12-16T23:05:07.000042Z  WARN quillmere::ws_client: x\n");
  // Skips the 27-character timestamp and the space after it. Levels are padded to five characters,
  // which is why INFO and WARN above follow two spaces.
  EXPECT_EQ(format_line(t, Level::Error, "t", "m").substr(28), "ERROR t: m\n");
  EXPECT_EQ(format_line(t, Level::Debug, "t", "m").substr(28), "DEBUG t: m\n");
  EXPECT_EQ(format_line(t, Level::Trace, "t", "m").substr(28), "TRACE t: m\n");
}

TEST(LogFilter, LongestPrefixWinsAndDefaultIsError) {
  Filter f;
  EXPECT_EQ(f.level_for("anything"), Level::Error);
  f.add(*parse_directive("quillmere=info"));
  f.add(*parse_directive("quillmere::ws_client=trace"));
  // Prefixes match as plain text, not at "::" boundaries, so "quillmere" covers "quillmere_tui"
  // too.
  EXPECT_EQ(f.level_for("quillmere_tui"), Level::Info);
  EXPECT_EQ(f.level_for("quillmere::quic_client"), Level::Info);
  EXPECT_EQ(f.level_for("quillmere::ws_client"), Level::Trace);
  EXPECT_EQ(f.level_for("other"), Level::Error);
  EXPECT_TRUE(f.enabled(Level::Warn, "quillmere::ibkr"));
  EXPECT_FALSE(f.enabled(Level::Debug, "quillmere::ibkr"));
}

TEST(LogFilter, EnvironmentListSkipsInvalidDirectivesAndLaterSamePrefixReplaces) {
  Filter f;
  // The unknown level and the empty item are dropped, spaces are trimmed, and the bare "warn"
  // becomes the default for unmatched targets.
  f.add_list("bogus=loud, warn ,, quillmere=debug");
  EXPECT_EQ(f.level_for("x"), Level::Warn);
  EXPECT_EQ(f.level_for("quillmere::ibkr"), Level::Debug);
  f.add(*parse_directive("quillmere=error"));
  EXPECT_EQ(f.level_for("quillmere::ibkr"), Level::Error);

  Filter only_invalid;
  only_invalid.add_list("a=b,c=d");
  EXPECT_EQ(only_invalid.level_for("quillmere"), Level::Error);
}

TEST(LogFilter, InvalidLevelWordIsAnError) {
  auto d = parse_directive("quillmere=verbose");
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().find("verbose"), std::string::npos);
  // Level words are accepted in upper case as well.
  EXPECT_TRUE(parse_directive("quillmere=WARN").has_value());
  EXPECT_TRUE(parse_directive("quillmere=off").has_value());
}

// A masked value runs to the next "&", the "#" or the end, and an empty one still gets the stars.
// The parameter name must match whole, so my_api_key stays readable.
TEST(MaskUrl, KeyNeverSurvivesWhereverItSits) {
  struct Case {
    const char* url;
    const char* masked;
  } cases[] = {
      {"ws://h:30083/api/ws/l2", "ws://h:30083/api/ws/l2"},
      {"ws://h/l2?api_key=s3cr3t", "ws://h/l2?api_key=***"},
      {"ws://h/l2?api_key=s3cr3t&x=1", "ws://h/l2?api_key=***&x=1"},
      {"ws://h/l2?x=1&api_key=s3cr3t&y=2", "ws://h/l2?x=1&api_key=***&y=2"},
      {"ws://h/l2?x=1&api_key=s3cr3t", "ws://h/l2?x=1&api_key=***"},
      {"ws://h/l2?api_key=", "ws://h/l2?api_key=***"},
      {"ws://h/l2?api_key=a&api_key=b", "ws://h/l2?api_key=***&api_key=***"},
      {"ws://h/l2?my_api_key=visible", "ws://h/l2?my_api_key=visible"},
      {"wss://h/l2?api_key=k#frag", "wss://h/l2?api_key=***#frag"},
      // A percent-encoded key is one value, whatever it decodes to.
      {"ws://h/l2?api_key=s3cr3t%26%23%25%20%22%27&x=1", "ws://h/l2?api_key=***&x=1"},
      {"ws://h/l2?api_key=s3cr3t \"'", "ws://h/l2?api_key=***"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto masked = mask_url(c.url);
    EXPECT_EQ(masked, c.masked);
    // Holds even if an expected string in the table were mistyped.
    EXPECT_EQ(masked.find("s3cr3t"), std::string::npos);
  }
}
