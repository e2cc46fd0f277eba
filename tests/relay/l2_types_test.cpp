/*
 * Checks the decoding of L2 messages from MessagePack bytes and the detection of gaps in their
 * sequence numbers. The decoding tests go through an index of fixture files, turn each decoded
 * envelope into JSON and compare it with the index, then cut the good messages short to see them
 * refused. The sequence tests feed lists of numbers to track_sequence and compare both the running
 * last number and the lines written to a temporary log. The logger is shared by the whole process,
 * so each case installs its own LogCapture and removes it before the next begins.
 */
#include "relay/l2_types.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "core/logging.hpp"

using namespace quillmere;
using nlohmann::json;

namespace {

const std::string kFixtures = std::string(QUILLMERE_TEST_DATA) + "/l2/";

// A file that cannot be opened is reported with its path but does not end the test; the caller
// then gets an empty vector.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

json entries_json(const std::vector<SnapshotEntry>& rows) {
  // Starting from an explicit array matters for an empty side: a default json value would be
  // written as null instead of [].
  json out = json::array();
  // Each row is a list without keys, in the fixed order position, side, price, size, exchange,
  // which the index must follow.
  for (const auto& e : rows) out.push_back({e.position, e.side, e.price, e.size, e.exchange});
  return out;
}

// The decoded envelope in the shape of the fixture index's expectations.
json envelope_json(const L2Envelope& env) {
  json out{{"seq", env.seq}};
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        // The branches are chosen at compile time, because each one names fields that the other
        // message types do not have.
        if constexpr (std::is_same_v<M, L2Depth>) {
          out["type"] = "depth";
          out["fields"] = {{"symbol", m.symbol},       {"position", m.position},
                           {"operation", m.operation}, {"side", m.side},
                           {"price", m.price},         {"size", m.size},
                           {"exchange", m.exchange}};
        } else if constexpr (std::is_same_v<M, L2Trade>) {
          out["type"] = "trade";
          out["fields"] = {{"symbol", m.symbol},
                           {"time", m.time},
                           {"price", m.price},
                           {"size", m.size},
                           {"exchange", m.exchange}};
        } else if constexpr (std::is_same_v<M, L2RtVolume>) {
          out["type"] = "rt_volume";
          out["fields"] = {
              {"symbol", m.symbol}, {"total_volume", m.total_volume}, {"vwap", m.vwap}};
        } else if constexpr (std::is_same_v<M, L2ContractInfo>) {
          out["type"] = "contract_info";
          out["fields"] = {{"symbol", m.symbol},
                           {"long_name", m.long_name},
                           {"industry", m.industry},
                           {"category", m.category}};
        } else if constexpr (std::is_same_v<M, L2Snapshot>) {
          out["type"] = "snapshot";
          out["fields"] = {
              {"symbol", m.symbol}, {"bids", entries_json(m.bids)}, {"asks", entries_json(m.asks)}};
        } else {
          // Takes whatever type is left over. A new message type needs its own branch above, or it
          // would either fail to compile here or be labelled depth_status.
          out["type"] = "depth_status";
          out["fields"] = {{"symbol", m.symbol}, {"message", m.message}};
        }
      },
      env.message);
  return out;
}

// A missing or damaged index makes the parse throw, so the test fails instead of going through no
// rows.
json fixture_index() {
  std::ifstream in(kFixtures + "index.json");
  return json::parse(in);
}

}  // namespace

// Every fixture was written by an independent MessagePack encoder; the index says what each
// must decode to, or which error text it must be refused with.
TEST(L2Decode, FixtureTable) {
  const json index = fixture_index();
  // An empty index would let the loop below pass without checking anything.
  ASSERT_GT(index.size(), 0u);
  for (const auto& row : index) {
    const std::string name = row["name"];
    SCOPED_TRACE(name);
    const auto bytes = read_bytes(kFixtures + row["file"].get<std::string>());
    const auto got = decode_l2_envelope(bytes);
    // A row holds either "ok" with the expected envelope or "error" with a part of the expected
    // error text.
    if (row.contains("ok")) {
      // The comparison below uses the written text because json values compare numbers by value:
      // 10 and 10.0 are equal as json but differ once dumped. Keys are kept sorted, so the order
      // in which envelope_json adds them has no influence.
      ASSERT_TRUE(got.has_value()) << got.error();
      // Compared with exact types: a float where an integer belongs would differ.
      EXPECT_EQ(envelope_json(*got).dump(), row["ok"].dump());
    } else {
      ASSERT_FALSE(got.has_value()) << envelope_json(*got).dump();
      // The index gives just a part of the text, so the decoder may add details around it.
      EXPECT_NE(got.error().find(row["error"].get<std::string>()), std::string::npos)
          << got.error();
      EXPECT_FALSE(got.error().empty());
      EXPECT_EQ(got.error().find('\n'), std::string::npos) << "error must be one line";
    }
  }
}

// Cut anywhere inside its map, a good message must be refused, and reading must stop at the
// cut: each prefix sits in a buffer of exactly its size, so a read past it is an ASan report.
TEST(L2Decode, EveryTruncationIsRefused) {
  for (const auto& row : fixture_index()) {
    // Rows that are refused anyway prove nothing here. The named fixture is left out because a cut
    // in the bytes after its map would still leave a complete message.
    if (!row.contains("ok") || row["name"] == "trailing_bytes_ignored") continue;
    SCOPED_TRACE(row["name"].get<std::string>());
    const auto bytes = read_bytes(kFixtures + row["file"].get<std::string>());
    // Lengths run from 0 to one less than the full size, so empty input is tried and the whole
    // message is not.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
      std::vector<std::uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(len));
      EXPECT_FALSE(decode_l2_envelope(prefix).has_value()) << "prefix of " << len << " bytes";
    }
  }
}

// The type tag contains a line feed and a byte that cannot occur in UTF-8. The error has to quote
// or describe such a tag without splitting the log line it ends up in.
TEST(L2Decode, TagTextInErrorStaysOnOneLine) {
  // {"seq": 1, "type": "a\nb\xff"}
  const std::vector<std::uint8_t> payload{0x82, 0xA3, 's', 'e',  'q', 0x01, 0xA4, 't',
                                          'y',  'p',  'e', 0xA4, 'a', '\n', 'b',  0xFF};
  const auto got = decode_l2_envelope(payload);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().find('\n'), std::string::npos) << got.error();
  EXPECT_NE(got.error().find("unknown variant"), std::string::npos) << got.error();
}

namespace {

// Installs the logger on a fresh temporary file for the test's lifetime.
class LogCapture {
 public:
  // mkstemp writes the chosen name over the X characters, so the array must be writable and path_
  // may be set just after the call. The filter is opened down to trace so that no level is hidden
  // from the checks.
  LogCapture() {
    char name[] = "/tmp/quillmere-l2-log-XXXXXX";
    const int fd = ::mkstemp(name);
    EXPECT_GE(fd, 0);
    path_ = name;
    logging::Filter filter;
    filter.add_list("trace");
    logging::install(fd, filter);
  }
  ~LogCapture() {
    // The logger is detached first, so that nothing is still logging to the file when its name is
    // removed.
    logging::uninstall();
    ::unlink(path_.c_str());
  }
  // Reads the file from the start on each call, so the result covers everything logged since this
  // object was made.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string path_;
};

}  // namespace

// The number missed is got - last - 1 in unsigned 64-bit arithmetic. From 6 to 9 that is 2, and
// from 2^64 - 1 to 3 it wraps round to 3, for the lost 0, 1 and 2. A last value of 0 means that
// nothing has been seen yet, so any number may follow it without a warning, and that is also why a
// received 0 starts the count over.
TEST(TrackSequence, GapsAreLoggedOnceWithTheClientsWording) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // The case starts with last already set, feeds seqs in order and expects exactly the log lines
  // in line_endings, with an empty list meaning silence.
  struct Case {
    const char* name;
    SequenceSource source;
    std::uint64_t last;
    std::vector<std::uint64_t> seqs;
    std::vector<std::string> line_endings;
  };
  const Case cases[] = {
      {"skip of two",
       SequenceSource::WebSocket,
       0,
       {5, 6, 9},
       {" WARN quillmere::ws_client: L2 seq gap: 2 messages missed (last=6, got=9)"}},
      {"skip of two over quic",
       SequenceSource::Quic,
       0,
       {5, 6, 9},
       {" WARN quillmere::quic_client: L2 QUIC seq gap: 2 messages missed (last=6, got=9)"}},
      {"repeat and going back", SequenceSource::WebSocket, 0, {9, 9, 4, 5}, {}},
      {"first message after 0", SequenceSource::WebSocket, 0, {1000}, {}},
      {"seq 0 makes the next a first message", SequenceSource::Quic, 5, {0, 9}, {}},
      {"two gaps",
       SequenceSource::WebSocket,
       10,
       {12, 13, 20},
       {" WARN quillmere::ws_client: L2 seq gap: 1 messages missed (last=10, got=12)",
        " WARN quillmere::ws_client: L2 seq gap: 6 messages missed (last=13, got=20)"}},
      {"counting through 2^64", SequenceSource::WebSocket, kMax - 1, {kMax, 0, 1}, {}},
      {"past 2^64 - 1 the next expected number is 0",
       SequenceSource::WebSocket,
       kMax,
       {3},
       {" WARN quillmere::ws_client: L2 seq gap: 3 messages missed "
        "(last=18446744073709551615, got=3)"}},
      {"large jump",
       SequenceSource::Quic,
       1,
       {kMax},
       {" WARN quillmere::quic_client: L2 QUIC seq gap: 18446744073709551613 messages missed "
        "(last=1, got=18446744073709551615)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so lines from one case cannot be counted in another.
    LogCapture log;
    std::uint64_t last = c.last;
    for (const auto seq : c.seqs) {
      track_sequence(seq, last, c.source);
      // In these cases the last number follows each message, also for repeats and when a WebSocket
      // number goes back.
      EXPECT_EQ(last, seq);
    }
    const auto lines = log.lines();
    // Comparing the count first catches extra warnings and keeps the indexing below within range.
    ASSERT_EQ(lines.size(), c.line_endings.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(c.line_endings[i])) << lines[i];
      // Before the expected ending there may be just a 27-character prefix and one space. The
      // exact length rules out other text slipped in between, which ends_with alone would not
      // notice.
      EXPECT_EQ(lines[i].size(), 27 + 1 + c.line_endings[i].size()) << lines[i];
    }
  }
}

// Datagrams and stream messages overtake each other on QUIC: a message that arrives after a
// higher number is late, and the count never moves back for it. WebSocket keeps following the
// relay's numbers down, since a TCP stream cannot reorder.
TEST(TrackSequence, LateQuicMessagesAreNotGaps) {
  // Unlike the table above, each case starts from 0 and gives the last number expected at the end,
  // since it may differ from the last one received.
  struct Case {
    const char* name;
    SequenceSource source;
    std::vector<std::uint64_t> seqs;
    std::uint64_t last_after;
    std::vector<std::string> line_endings;
  };
  const std::string quic = " WARN quillmere::quic_client: L2 QUIC seq gap: ";
  // In the late stream case 1, 2, 4, 3, 5, 6 the 4 reports one missing message, the late 3 leaves
  // the count at 4, and so 5 is no second gap. In the WebSocket case 10, 3, 6 the count does go
  // back to 3, and 6 then reports 6 - 3 - 1 = 2. A 0 is the exception on QUIC: it is lower than 7,
  // yet it resets the count, so 3 follows silently.
  const Case cases[] = {
      {"in order", SequenceSource::Quic, {1, 2, 3, 4}, 4, {}},
      {"loss", SequenceSource::Quic, {1, 2, 5, 6}, 6, {quic + "2 messages missed (last=2, got=5)"}},
      {"late stream message",
       SequenceSource::Quic,
       {1, 2, 4, 3, 5, 6},
       6,
       {quic + "1 messages missed (last=2, got=4)"}},
      {"reordered datagrams",
       SequenceSource::Quic,
       {1, 3, 2, 4},
       4,
       {quic + "1 messages missed (last=1, got=3)"}},
      {"duplicate", SequenceSource::Quic, {1, 2, 2, 3}, 3, {}},
      {"seq 0 still starts over", SequenceSource::Quic, {7, 0, 3}, 3, {}},
      {"websocket follows a renumbering",
       SequenceSource::WebSocket,
       {10, 3, 6},
       6,
       {" WARN quillmere::ws_client: L2 seq gap: 2 messages missed (last=3, got=6)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    std::uint64_t last = 0;
    for (const auto seq : c.seqs) track_sequence(seq, last, c.source);
    EXPECT_EQ(last, c.last_after);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), c.line_endings.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].ends_with(c.line_endings[i])) << lines[i];
    }
  }
}
