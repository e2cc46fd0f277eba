/*
 * Checks the TWS wire layer without a socket: length-prefixed framing in both directions, the
 * typed reading and writing of fields, and the pacing of outgoing messages. Payloads are spelled
 * with pipes and turned into NUL-separated bytes, and length prefixes are built here independently
 * of the code under test. The decoder is driven by feeding bytes and then asking for frames until
 * it reports none, and a reader consumes one field per call while remembering failure. The pacing
 * tests pass their own time points, so they neither sleep nor depend on the real clock.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "broker/tws/wire.hpp"
#include "broker/tws/pacing.hpp"

using namespace quillmere::tws;

namespace {

// Each pipe becomes one NUL, so the length is unchanged: "71|2|7||" is 8 characters and 8 payload
// bytes. A payload built this way cannot contain a literal pipe.
std::string nul(std::string_view pipes) {
  std::string out(pipes);
  for (auto& c : out) {
    if (c == '|') c = '\0';
  }
  return out;
}

// Most significant byte first, so 300 (0x12C) becomes 00 00 01 2C. The brace list keeps zero
// bytes, which a C string literal would end at.
std::string be32(std::uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>((n >> 16) & 0xFF),
                     static_cast<char>((n >> 8) & 0xFF), static_cast<char>(n & 0xFF)};
}

TEST(TwsFraming, HelloAndFramesHaveTheWireLayout) {
  // The explicit length 4 keeps the NUL after "API". The prefix counts only the version text,
  // which is 9 characters, and not the API marker before it.
  EXPECT_EQ(client_hello(), std::string("API\0", 4) + be32(9) + "v100..176");
  EXPECT_EQ(frame(nul("71|2|7||")), be32(8) + nul("71|2|7||"));
  EXPECT_EQ(frame(""), be32(0));
}

TEST(TwsFraming, DecoderReassemblesFramesFedOneByteAtATime) {
  // The empty payload checks that a frame of length 0 is delivered as a present, empty message and
  // not mistaken for "nothing yet". The 300-byte one needs more than the lowest byte of the
  // length.
  const std::vector<std::string> payloads = {nul("9|1|42|"), "", nul("15|1|DU1,DU2|"),
                                             std::string(300, 'x')};
  std::string stream;
  for (const auto& p : payloads) stream += be32(static_cast<std::uint32_t>(p.size())) + p;

  FrameDecoder decoder;
  std::vector<std::string> out;
  for (const char c : stream) {
    decoder.feed(std::string_view(&c, 1));
    // One feed may complete a frame, so the decoder is asked until it has none. The outer result
    // tells a framing error, the inner one whether a whole frame is ready; each payload is copied
    // into an owned string before more bytes are fed.
    for (;;) {
      auto next = decoder.next();
      ASSERT_TRUE(next) << next.error();
      if (!*next) break;
      out.emplace_back(**next);
    }
  }
  EXPECT_EQ(out, payloads);
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(TwsFraming, DecoderRefusesLengthsAboveTheLimitForGood) {
  struct Case {
    std::uint32_t length;
    bool refused;
  };
  // The limit is inclusive: 16777215 is accepted and merely incomplete with 3 bytes buffered,
  // while 16777216 is refused. 0xFFFFFFFF would turn into -1 if the length were read as signed.
  for (const auto& c : {Case{0xFFFFFF, false}, Case{0x1000000, true}, Case{0xFFFFFFFF, true}}) {
    SCOPED_TRACE(c.length);
    FrameDecoder decoder;
    decoder.feed(be32(c.length) + "abc");
    auto next = decoder.next();
    if (!c.refused) {
      ASSERT_TRUE(next);
      EXPECT_FALSE(*next);  // waits for the rest
      continue;
    }
    ASSERT_FALSE(next);
    // The message must quote the refused length in decimal, for example 16777216.
    EXPECT_NE(next.error().find(std::to_string(c.length)), std::string::npos) << next.error();
    // A stream whose framing is lost stays lost, whatever comes after.
    decoder.feed(be32(2) + nul("1|"));
    EXPECT_FALSE(decoder.next());
  }
}

TEST(TwsFields, ReadersFollowTheProtocolRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The expected result of reading one field as each kind. A NaN in as_size means the size is
  // absent, and as_real is compared only where real_ok is set.
  struct Case {
    const char* field;
    std::int64_t as_int;
    double as_real;
    double as_size;
    bool as_bool;
    bool int_ok;
    bool real_ok;
  };
  // An empty field is a valid zero for numbers but an absent size. 2147483647, 9223372036854775807
  // and DBL_MAX also mean "no size", yet still read as ordinary values through the integer or real
  // reader that can hold them. A number must fill the whole field, so "12abc" and " 1" fail, and a
  // boolean is true only where the integer reads above zero.
  const Case cases[] = {
      {"", 0, 0.0, nan, false, true, true},
      {"42", 42, 42.0, 42.0, true, true, true},
      {"-1", -1, -1.0, -1.0, false, true, true},
      {"+5", 5, 5.0, 5.0, true, true, true},
      {"0.25", 0, 0.25, 0.25, false, false, true},
      {"2147483647", 2147483647, 2147483647.0, nan, true, true, true},
      {"9223372036854775807", 9223372036854775807, 9223372036854775807.0, nan, true, true, true},
      {"1.7976931348623157E308", 0, DBL_MAX, nan, false, false, true},
      {"Infinity", 0, std::numeric_limits<double>::infinity(),
       std::numeric_limits<double>::infinity(), false, false, true},
      {"12abc", 0, 0.0, 0.0, false, false, false},
      {" 1", 0, 0.0, 0.0, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each kind gets a fresh reader, because a read moves past the field and a failure would carry
    // over into ok().
    FieldReader ints(c.field);
    EXPECT_EQ(ints.int64(), c.as_int);
    EXPECT_EQ(ints.ok(), c.int_ok) << ints.failure();
    FieldReader bools(c.field);
    EXPECT_EQ(bools.boolean(), c.as_bool);
    FieldReader reals(c.field);
    const double real = reals.real();
    EXPECT_EQ(reals.ok(), c.real_ok) << reals.failure();
    if (c.real_ok) {
      EXPECT_EQ(real, c.as_real);
    }
    FieldReader sizes(c.field);
    const double size = sizes.size();
    // NaN is unequal to itself, so an absent size has to be tested with isnan.
    if (std::isnan(c.as_size)) {
      EXPECT_TRUE(std::isnan(size)) << size;
    } else {
      EXPECT_EQ(size, c.as_size);
    }
  }
}

TEST(TwsFields, Int32RefusesValuesOutsideItsRange) {
  const auto too_big = nul("2147483648|");
  FieldReader r(too_big);
  // One above the largest int gives 0 and a failed reader, not a value wrapped round to
  // -2147483648.
  EXPECT_EQ(r.int32(), 0);
  EXPECT_FALSE(r.ok());
  const auto smallest = nul("-2147483648|");
  FieldReader s(smallest);
  EXPECT_EQ(s.int32(), std::numeric_limits<int>::min());
  EXPECT_TRUE(s.ok());
}

TEST(TwsFields, MissingFieldsReadAsEmptyAndAnUnterminatedLastFieldCounts) {
  // The length 6 keeps the NUL in the middle; "abc" has no terminator after it.
  const std::string payload("12\0abc", 6);
  FieldReader r(payload);
  EXPECT_EQ(r.int32(), 12);
  EXPECT_EQ(r.string(), "abc");
  EXPECT_TRUE(r.at_end());
  // Reading past the end acts like reading empty fields: an empty text, a zero, an absent size,
  // and no failure. A caller that must know whether a field was there has to ask at_end() first.
  EXPECT_EQ(r.string(), "");
  EXPECT_EQ(r.int64(), 0);
  EXPECT_TRUE(std::isnan(r.size()));
  EXPECT_TRUE(r.ok());
}

TEST(TwsFields, TextsHaveTheirEscapesTurnedIntoUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale", "Soci\xC3\xA9t\xC3\xA9 G\xC3\xA9n\xC3\xA9rale"},
      {"\\u20AC 5", "\xE2\x82\xAC 5"},
      {"\\ud83d\\ude00", "\xF0\x9F\x98\x80"},  // a surrogate pair
      {"a\\ud83d b", "a\xEF\xBF\xBD b"},       // a lone high surrogate
      {"\\ude00", "\xEF\xBF\xBD"},             // a lone low surrogate
      {"\\u12", "\\u12"},                      // too short
      {"\\u12G4 and \\x", "\\u12G4 and \\x"},  // not hex
      {"C:\\users", "C:\\users"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape_text(c.in), c.out);
    // Reading the field as text must apply the same unescaping as the direct call.
    FieldReader r(c.in);
    EXPECT_EQ(r.text(), c.out);
  }
}

TEST(TwsFields, WriterFormatsEachKind) {
  FieldWriter w;
  w.text("AAPL").integer(-7).boolean(true).boolean(false);
  for (const double d :
       {0.0, 12.5, 0.1, 1e-5, 123456789012.0, DBL_MAX, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity()}) {
    w.decimal(d);
  }
  // DBL_MAX is written as an empty field, the unset value, while infinities are written as words.
  // Large numbers are rounded: 123456789012 goes out as 1.23456789e+11. Every field ends with a
  // NUL, the last one included.
  EXPECT_EQ(w.payload(), nul("AAPL|-7|1|0|0|12.5|0.1|1e-05|1.23456789e+11||Infinity|-Infinity|"));
}

TEST(TwsPacing, BucketLetsABurstThroughThenPacesAtItsRate) {
  using Clock = TokenBucket::Clock;
  using std::chrono::milliseconds;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  TokenBucket bucket(40.0, 5.0, t0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(bucket.take(t0), Clock::duration::zero());
  // The five burst tokens are gone, and at 40 per second the next one takes 25 ms; the bounds
  // allow 1 ms of rounding either way.
  const auto wait = bucket.take(t0);
  EXPECT_GE(wait, milliseconds(24));
  EXPECT_LE(wait, milliseconds(26));
  // Waiting exactly as told must be enough, which also shows that the refused take did not use up
  // a token.
  EXPECT_EQ(bucket.take(t0 + wait), Clock::duration::zero());
}

TEST(TwsPacing, NoOneSecondWindowSeesMoreThanFortyFiveMessages) {
  using Clock = TokenBucket::Clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  TokenBucket bucket(40.0, 5.0, t0);
  // A sender that always has something to send and waits exactly as told.
  std::vector<Clock::time_point> sent;
  auto now = t0;
  // Time moves only when the bucket asks for a wait, so the burst is sent at a single instant. The
  // loop ends only because a granted take uses up a token.
  while (now < t0 + std::chrono::seconds(10)) {
    const auto wait = bucket.take(now);
    if (wait == Clock::duration::zero()) {
      sent.push_back(now);
    } else {
      now += wait;
    }
  }
  std::size_t worst = 0;
  // A sliding window: i advances until the messages i to j lie less than one second apart, so two
  // messages exactly one second apart are not counted together. It cannot pass j, whose distance
  // to itself is zero. The bound of 45 is the burst of 5 plus one second at 40.
  for (std::size_t i = 0, j = 0; j < sent.size(); ++j) {
    while (sent[j] - sent[i] >= std::chrono::seconds(1)) ++i;
    worst = std::max(worst, j - i + 1);
  }
  EXPECT_LE(worst, 45u);
  // Ten seconds at 40 per second is about 400 messages; 390 leaves room for waits that are rounded
  // up.
  EXPECT_GE(sent.size(), 390u);  // and it does not throttle below its rate
}

}  // namespace
