// Recording and replay end to end inside the library: a scripted relay (a real WebSocket peer on
// 127.0.0.1) is recorded by a live run, the file is replayed at speed 0, and both runs' final
// screens are drawn into cell buffers and compared. Also: direct-mode records survive the round
// trip through relay envelopes, and files the program must refuse.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/recording.hpp"
#include "app/runs.hpp"
#include "record/replay_source.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/quic_test_server.hpp"
#include "support/relay_messages.hpp"
#include "support/screen.hpp"
#include "support/temp_home.hpp"
#include "support/ws_peer.hpp"
#include "tui/frame.hpp"
#include "tui/health.hpp"

namespace quillmere {
// Field by field, for comparing what went in with what came out.
bool operator==(const DepthUpdate& a, const DepthUpdate& b) {
  // These operators sit in namespace quillmere so that argument-dependent lookup finds them when
  // std::vector or EXPECT_EQ compares elements. Prices are compared with ==, without a tolerance:
  // a round trip that changed a double in its last bit would fail. A field left out here would go
  // unchecked in the tests below.
  return a.market_maker == b.market_maker && a.price == b.price && a.size == b.size &&
         a.position == b.position && a.side == b.side && a.operation == b.operation;
}
bool operator==(const TradeUpdate& a, const TradeUpdate& b) {
  return a.time == b.time && a.exchange == b.exchange && a.price == b.price && a.size == b.size;
}
bool operator==(const RtVolumeUpdate& a, const RtVolumeUpdate& b) {
  return a.total_volume == b.total_volume && a.vwap == b.vwap;
}
// CompanyItem may hold no value, and std::optional's own == relies on this operator for the case
// where both sides hold one.
bool operator==(const CompanyInfo& a, const CompanyInfo& b) {
  return a.long_name == b.long_name && a.industry == b.industry && a.category == b.category;
}
}  // namespace quillmere

namespace fs = std::filesystem;
using namespace quillmere;
using namespace quillmere::app;
using namespace quillmere::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The limit handed to each wait in these tests. It is generous on purpose: it bounds a failing
// run, while the expected outcome is reached long before.
constexpr auto kLong = 30s;

// Builds one relay book message for the script. `position` counts from the top of its side, 0
// being the best row. The removal in the first test passes operation 2 with price and size 0,
// since the row is found by side and position alone.
json depth(std::uint64_t seq, std::int64_t position, const char* side, double price,
           std::int64_t size, int operation = 0) {
  return {{"seq", seq},           {"type", "depth"},        {"symbol", "ABAT"},
          {"position", position}, {"operation", operation}, {"side", side},
          {"price", price},       {"size", size},           {"exchange", "NSDQ"}};
}

// `time` is text that is carried through to the tape, so tests can find a trade's row by it. The
// sequence number shares one count with the depth messages; callers must keep it unbroken or a gap
// is logged.
json trade(std::uint64_t seq, const char* time, double price, std::int64_t size) {
  return {{"seq", seq},     {"type", "trade"}, {"symbol", "ABAT"},  {"time", time},
          {"price", price}, {"size", size},    {"exchange", "ARCA"}};
}

// Draws one frame into a fixed 140 by 40 buffer and returns it as text rows. The frame memory is
// new on every call, so nothing from an earlier draw carries over, and two results can differ only
// through `state` and `views`.
std::vector<std::string> draw(tui::TuiState& state, const tui::FrameViews& views = {}) {
  term::Buffer buf(term::Rect{0, 0, 140, 40});
  tui::FrameMemory memory;
  tui::draw_frame(state, memory, tui::Normal{}, buf, views);
  return quillmere::testing::rows(buf);
}

// The row holding `text`, or -1.
int row_of(const std::vector<std::string>& rows, const std::string& text) {
  // Searches from the top, so the first match wins. Callers compare the indices to check that rows
  // are adjacent.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].find(text) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// A recording with the time of every frame after the header replaced: frame i at
// `first_ns + i * step_ns`, so that a replay sees known times and spacing.
void retime(const std::string& from, const std::string& to, std::int64_t first_ns,
            std::int64_t step_ns) {
  // The header is decoded and encoded again, while kinds and payloads are copied as they are, a
  // book reset's empty payload included. The ASSERTs leave just this helper, which is why the
  // caller wraps it in ASSERT_NO_FATAL_FAILURE.
  auto reader = record::Reader::open_file(from);
  ASSERT_TRUE(reader) << reader.error().message;
  auto writer = record::Writer::create(to);
  ASSERT_TRUE(writer);
  const std::string header = record::encode_header(reader->header());
  // append() returns an error that tests true on failure, hence ASSERT_FALSE. The header is
  // stamped one step before the first frame, so times rise from the start of the file.
  ASSERT_FALSE(
      writer->append(record::FrameKind::Header, first_ns - step_ns,
                     {reinterpret_cast<const std::uint8_t*>(header.data()), header.size()}));
  std::int64_t time = first_ns;
  while (auto frame = reader->next()) {
    ASSERT_FALSE(writer->append(frame->kind, time, frame->payload));
    time += step_ns;
  }
  // By now `time` is one step past the last frame. With six frames and a step of 0.2 s the file
  // closes at first_ns + 1.2 s.
  ASSERT_FALSE(writer->close(time));
}

// Waits until the run's cells hold what the scripted session sends.
bool settled(tui::TuiState& s, std::uint64_t updates, std::size_t trades) {
  // Counts must match exactly, so a run that applies too many updates fails here just as one that
  // applies too few. A company must have arrived too: a script without a contract_info message
  // would wait out the limit.
  return eventually(
      [&] {
        // The inner lambda gives up the book's lock as it returns, before the other two are taken.
        // The book is therefore never held together with the trades or the company, and no lock
        // order with the book has to be kept.
        const auto count = [&] {
          std::lock_guard lock(s.book->mutex);
          return s.book->value.update_count();
        }();
        std::lock_guard lock(s.trades->mutex);
        std::lock_guard company(s.company->mutex);
        return count == updates && s.trades->value.size() == trades && s.company->value.has_value();
      },
      kLong);
}

// What came out of a feed's channels so far, taken without waiting.
// The depth channels of the direct feed and of a replay also carry book resets; none are sent
// where this is used.
DepthUpdate as_depth(DepthItem item) {
  // std::get throws std::bad_variant_access if the item is a reset, so an unexpected one fails the
  // test and is not silently dropped.
  return std::get<DepthUpdate>(std::move(item));
}

// Collects across polls: take() is called again and again from inside eventually() and appends
// whatever has come since, until complete() is satisfied. Order within a channel is kept; order
// between channels is lost.
struct Received {
  std::vector<DepthUpdate> depth;
  std::vector<TradeUpdate> trades;
  std::vector<RtVolumeUpdate> rt_volume;
  std::vector<CompanyItem> company;

  // A template because the recording tees and a replay's feed are different types that name their
  // four channels alike. Each loop ends at the first try_recv() that yields nothing, so the call
  // does not block.
  template <class Feed>
  void take(Feed& f) {
    while (auto v = f.depth.try_recv()) depth.push_back(as_depth(std::move(*v)));
    while (auto v = f.trades.try_recv()) trades.push_back(std::move(*v));
    while (auto v = f.rt_volume.try_recv()) rt_volume.push_back(std::move(*v));
    while (auto v = f.company.try_recv()) company.push_back(std::move(*v));
  }
  // One trade and one volume record are fixed by the test that uses this. `companies` also counts
  // empty items, so the tees deliver 2 there and the replay 1.
  bool complete(std::size_t depths, std::size_t companies) const {
    return depth.size() == depths && trades.size() == 1 && rt_volume.size() == 1 &&
           company.size() == companies;
  }
};

// The order of a directory iteration is unspecified, so callers first assert that there is exactly
// one file and then take front().
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A direct run's four channels passing through the recording tees into a new recording.
struct DirectRecording {
  // The sending ends stay here for the test to feed, and the receiving ends go into the tees. If
  // the recorder cannot start, the constructor returns with `tees` still default-made, so a test
  // must assert `recorder` before it sends anything.
  DirectRecording(Runtime& runtime, const std::string& dir) {
    auto [depth, depth_rx] = channel<DepthItem>(16);
    auto [trades, trades_rx] = channel<TradeUpdate>(16);
    auto [rtv, rtv_rx] = channel<RtVolumeUpdate>(16);
    auto [company, company_rx] = channel<CompanyItem>(16);
    depth_tx = std::move(depth);
    trades_tx = std::move(trades);
    rtv_tx = std::move(rtv);
    company_tx = std::move(company);
    // The third value comes back as the header's source, which a test below reads from the file.
    recorder = record::Recorder::start({dir, "ABAT", "direct", "tws://h:1"});
    if (!recorder) return;
    tees = tee_direct_feed(
        runtime.executor(),
        {std::move(depth_rx), std::move(trades_rx), std::move(rtv_rx), std::move(company_rx)},
        recorder, "ABAT");
  }

  // Tests unpack this struct with a structured binding, which goes by declaration order: moving a
  // member here would silently give its name in the tests to another. Destruction runs in reverse,
  // so the tees go first, then the recorder, then the senders.
  Sender<DepthItem> depth_tx;
  Sender<TradeUpdate> trades_tx;
  Sender<RtVolumeUpdate> rtv_tx;
  Sender<CompanyItem> company_tx;
  std::shared_ptr<record::Recorder> recorder;
  DirectTees tees;
};

// Each test gets its own directories, runtime and arguments. Live runs use `args_` as it is;
// replays start from a copy with `record` cleared and `replay` set.
class RecordReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The address uses a port from closed_port(), so the run's connection to this second service
    // finds no peer and the scripted relay stays the sole source of data.
    args_.luld_ws_url = "ws://127.0.0.1:" + std::to_string(closed_port()) + "/api/ws/luld";
    // Recordings get a subdirectory of their own. Files that tests write themselves, such as
    // cut.qmrec, go one level up and so do not disturb the count of recorded files.
    args_.record = (tmp_.path() / "rec").string();
  }

  // Members are destroyed in reverse order, so the runtime is gone before the temporary
  // directories that its tasks may still be using.
  TempDir tmp_;
  TempHome home_;
  Runtime runtime_;
  Args args_;
};

// The script holds six depth messages (seq 1 to 4, 8 and 10) and two trades (5 and 9), which are
// the 6 and 2 that settled() waits for. It inserts, changes and removes rows, so the screens agree
// only if the replay applies all of these in the same order.
TEST_F(RecordReplay, AReplayedRelaySessionDrawsTheLiveScreen) {
  WsPeer peer(scenario({{
      action("expect_text", R"({"action":"subscribe","symbol":"ABAT"})"),
      action("send_msgpack", depth(1, 0, "bid", 10.25, 300)),
      action("send_msgpack", depth(2, 1, "bid", 10.20, 500)),
      action("send_msgpack", depth(3, 0, "ask", 10.30, 200)),
      action("send_msgpack", depth(4, 1, "ask", 10.35, 900)),
      action("send_msgpack", trade(5, "10:30:01", 10.26, 100)),
      // Undecodable: recorded as received, skipped again on replay.
      action("send_hex", "a3616263"),
      action("send_msgpack", {{"seq", 6},
                              {"type", "rt_volume"},
                              {"symbol", "ABAT"},
                              {"total_volume", 1.5e6},
                              {"vwap", 10.4321}}),
      action("send_msgpack", {{"seq", 7},
                              {"type", "contract_info"},
                              {"symbol", "ABAT"},
                              {"long_name", "American Battery"},
                              {"industry", "Industrial"},
                              {"category", ""}}),
      action("send_msgpack", depth(8, 1, "bid", 10.21, 400, 1)),
      action("send_msgpack", trade(9, "10:30:02", 10.30, 250)),
      action("send_msgpack", depth(10, 1, "ask", 0, 0, 2)),
  }}));
  // One capture spans the live run and both replays, so the counts further down cover all three.
  LogCapture log;

  std::vector<std::string> live;
  RunEnvironment live_env{runtime_.executor(), [&](tui::TuiState state) {
                            // The callback stands in for the terminal: it runs with the live
                            // state, draws once everything has arrived, and returns Quit to end
                            // the run.
                            EXPECT_TRUE(settled(state, 6, 2));
                            live = draw(state);
                            return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                          }};
  ASSERT_TRUE(run_symbol_remote(live_env, peer.url("/api/ws/l2?api_key=K3Y"), "ABAT", args_));
  const auto recorded = files_in(*args_.record);
  ASSERT_EQ(recorded.size(), 1u);
  // The URL above carries a key in its query. The whole file is searched, not just the header, so
  // the key may not appear anywhere in it.
  EXPECT_EQ(test::read_file(recorded.front()).find("K3Y"), std::string::npos);

  Args replay_args = args_;
  // The copy still asks for a recording. Clearing that leaves the replay as a plain reader, and
  // the directory keeps its single file.
  replay_args.record.reset();
  replay_args.replay = recorded.front().string();
  // Speed 0 drops the recorded pauses and plays the frames as fast as they can be handled.
  replay_args.replay_speed = 0;
  std::vector<std::string> replayed;
  RunEnvironment replay_env{
      runtime_.executor(), [&](tui::TuiState state) {
        // Two separate conditions are needed: the cells must hold all the data, and the header
        // shows END only once the replay has stored its end state.
        EXPECT_TRUE(settled(state, 6, 2));
        EXPECT_TRUE(eventually(
            [&] { return state.replay->end.load() == ReplayControl::End::Finished; }, kLong));
        replayed = draw(state);
        return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
      }};
  ASSERT_TRUE(run_symbol(replay_env, {app::SourceMode::WebSocket, "", "", "ABAT", replay_args}));

  ASSERT_EQ(live.size(), replayed.size());
  // Rows are compared one at a time so that a failure names the row that differs.
  for (std::size_t row = 0; row < live.size(); ++row) {
    if (live[row].find("ABAT L2 |") != std::string::npos) {
      // The header: the replay's clock in place of the connection state.
      EXPECT_NE(replayed[row].find(" ABAT L2 | REPLAY "), std::string::npos) << replayed[row];
      // The figures follow from the script: the best bid 10.25 and best ask 10.30 give the spread
      // of 0.0500, and the 6 updates are the depth messages, with trades and the undecodable bytes
      // left out.
      EXPECT_NE(replayed[row].find(" END | Depth: 15 | Spread: $0.0500 | Updates: 6"),
                std::string::npos)
          << replayed[row];
      continue;
    }
    EXPECT_EQ(live[row], replayed[row]) << "row " << row;
  }
  // The text includes the replay's log target, so whatever the live run logged about the same
  // bytes is not counted here.
  EXPECT_EQ(log.containing("DEBUG quillmere::replay: Failed to decode msgpack L2 message").size(),
            1u);
  // The decodable messages are numbered 1 to 10 without a hole, and the undecodable one has no
  // number to miss.
  EXPECT_TRUE(log.containing("L2 seq gap").empty());

  // Cut off before its end: what is whole still plays, then the header says so, with one WARN.
  const std::string whole = test::read_file(recorded.front());
  const auto cut = tmp_.path() / "cut.qmrec";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the replay opens it.
  std::ofstream(cut, std::ios::binary) << whole.substr(0, whole.size() - 5);
  replay_args.replay = cut.string();
  std::string header;
  RunEnvironment cut_env{
      runtime_.executor(), [&](tui::TuiState state) {
        // Waiting for Truncated is enough here, because just the header row is examined and not
        // the book or the tape.
        EXPECT_TRUE(eventually(
            [&] { return state.replay->end.load() == ReplayControl::End::Truncated; }, kLong));
        for (const auto& row : draw(state)) {
          if (row.find("ABAT L2 |") != std::string::npos) header = row;
        }
        return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
      }};
  ASSERT_TRUE(run_symbol(cut_env, {app::SourceMode::WebSocket, "", "", "ABAT", replay_args}));
  EXPECT_NE(header.find("END (file truncated)"), std::string::npos) << header;
  // The capture also covers the full replay above, so a count of one shows as well that the whole
  // file did not raise this warning.
  EXPECT_EQ(log.containing("WARN quillmere::replay: Replay ended early").size(), 1u);
  EXPECT_EQ(test::read_file(cut), whole.substr(0, whole.size() - 5)) << "replay never writes";
}

// The heatmap's history is kept on the feed's clock: a replay as fast as it goes fills the
// same 250-ms columns, book and trades, as the live run that recorded it, a column for every
// slice the session spanned.
TEST_F(RecordReplay, AReplayKeepsTheHeatmapColumnsOfTheLiveRun) {
  // The contract_info message matters to the wait, not to the heatmap: settled() needs a company
  // before it returns true.
  std::vector<json> session{action("expect_text", R"({"action":"subscribe","symbol":"ABAT"})"),
                            action("send_msgpack", depth(1, 0, "bid", 10.25, 300)),
                            action("send_msgpack", depth(2, 0, "ask", 10.30, 200)),
                            action("send_msgpack", {{"seq", 3},
                                                    {"type", "contract_info"},
                                                    {"symbol", "ABAT"},
                                                    {"long_name", "American Battery"},
                                                    {"industry", "Industrial"},
                                                    {"category", ""}})};
  // Three messages are already numbered, so the first ++seq in the loop gives 4 and the numbering
  // stays unbroken.
  std::uint64_t seq = 3;
  constexpr int kSteps = 24;  // about 2.4 s: nine or ten slices
  for (int i = 0; i < kSteps; ++i) {
    // Sizes change at every step, the bid from 300 to 2600 and the ask from 200 to 1350, so a
    // replay that put an update into a neighbouring column would show different levels there.
    session.push_back(action("send_msgpack", depth(++seq, 0, "bid", 10.25, 300 + 100 * i, 1)));
    session.push_back(action("send_msgpack", depth(++seq, 0, "ask", 10.30, 200 + 50 * i, 1)));
    session.push_back(action("send_msgpack", trade(++seq, "10:30:01", 10.30, 100 + i)));
    session.push_back(action("sleep", 0.1));
  }
  WsPeer peer(scenario({session}));
  // Two rows inserted at the start plus two changes in each of 24 steps make 50 updates; the
  // trades come to 24.
  constexpr std::uint64_t kUpdates = 2 + 2 * kSteps;
  constexpr std::size_t kTrades = kSteps;

  // The return value is copied while the lock is still held. The comparison then works on two
  // plain values without any locking.
  auto copy = [](const SharedLocked<HeatmapHistory>& cell) {
    std::lock_guard lock(cell->mutex);
    return cell->value;
  };
  // The callback keeps the cell itself, not a copy of its value. The history is then read after
  // the run has returned, including anything written while it was shutting down.
  SharedLocked<HeatmapHistory> live_cell;
  RunEnvironment live_env{runtime_.executor(), [&](tui::TuiState state) {
                            EXPECT_TRUE(settled(state, kUpdates, kTrades));
                            live_cell = state.heatmap;
                            return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                          }};
  ASSERT_TRUE(run_symbol_remote(live_env, peer.url("/api/ws/l2?api_key=K3Y"), "ABAT", args_));
  ASSERT_TRUE(live_cell);
  const HeatmapHistory live = copy(live_cell);
  const auto recorded = files_in(*args_.record);
  ASSERT_EQ(recorded.size(), 1u);

  Args replay_args = args_;
  replay_args.record.reset();
  replay_args.replay = recorded.front().string();
  replay_args.replay_speed = 0;
  SharedLocked<HeatmapHistory> replay_cell;
  RunEnvironment replay_env{
      runtime_.executor(), [&](tui::TuiState state) {
        EXPECT_TRUE(eventually(
            [&] { return state.replay->end.load() == ReplayControl::End::Finished; }, kLong));
        EXPECT_TRUE(settled(state, kUpdates, kTrades));
        replay_cell = state.heatmap;
        return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
      }};
  ASSERT_TRUE(run_symbol(replay_env, {app::SourceMode::WebSocket, "", "", "ABAT", replay_args}));
  ASSERT_TRUE(replay_cell);
  const HeatmapHistory replayed = copy(replay_cell);

  // Every slice the book was closed in, from the first: the same levels, traces and trades.
  ASSERT_GE(live.book_slice(), 0);
  EXPECT_EQ(replayed.book_slice(), live.book_slice());
  // Counts the columns compared, and doubles as the sign that the first one has been found.
  int compared = 0;
  std::int64_t trades_seen = 0;
  // A hundred slices of 250 ms reach back 25 s, far more than the 2.4 s of the session, so the
  // scan starts well before the first column.
  for (std::int64_t s = live.book_slice() - 100; s <= live.book_slice(); ++s) {
    const HeatColumn* a = live.column(s);
    const HeatColumn* b = replayed.column(s);
    // Leading slices without a live column must be missing from the replay too. After the first
    // column found, a missing one on either side is a failure.
    if (a == nullptr && compared == 0) {
      EXPECT_EQ(b, nullptr) << s;
      continue;
    }
    ASSERT_NE(a, nullptr) << s;
    ASSERT_NE(b, nullptr) << s;
    ++compared;
    EXPECT_EQ(a->best_bid, b->best_bid) << s;
    EXPECT_EQ(a->best_ask, b->best_ask) << s;
    // The four-iterator form of std::equal also compares lengths, so an extra level on one side is
    // not overlooked. Prices and sizes must match exactly.
    auto same = [](const auto& x, const auto& y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const auto& l, const auto& r) {
        return l.price == r.price && l.size == r.size;
      });
    };
    EXPECT_TRUE(same(a->levels, b->levels)) << s;
    EXPECT_TRUE(same(a->trades, b->trades)) << s;
    // Counted so that the test cannot pass on columns whose trade lists are all empty and
    // therefore trivially equal.
    for (const auto& t : a->trades) trades_seen += t.size > 0 ? 1 : 0;
  }
  // 24 steps of 0.1 s cover 2.4 / 0.25 = 9.6 slices; a bound of 8 leaves room for the partly
  // filled ones at either edge.
  EXPECT_GE(compared, 8);
  EXPECT_GT(trades_seen, 0);
}

// QUIC runs store datagrams and the bodies of stream messages exactly as received, in the order
// they came, undecodable ones included.
TEST_F(RecordReplay, AQuicRunStoresDatagramsAndStreamBodiesAsReceived) {
  // The environment variable names this test's CA file for the client. It has to be set before the
  // run connects, and is removed right after the run so that later tests do not inherit it.
  TestPki pki;
  ::setenv("SSL_CERT_FILE", pki.ca_file().c_str(), 1);
  QuicServerOptions options;
  options.cert_file = pki.localhost().cert;
  options.key_file = pki.localhost().key;
  QuicTestServer server(options);
  // The third entry does not decode. The other three are trades numbered 1 to 3, so the tape's
  // size tells how many of them have been handled.
  const std::vector<std::vector<std::uint8_t>> sent = {
      trade_envelope(1, 10.5), trade_envelope(2, 11.0), {0xc1, 0x01}, trade_envelope(3, 11.5)};
  RunEnvironment env{runtime_.executor(), [&](tui::TuiState state) {
                       // Nothing is sent until the server has seen the subscription; a message
                       // sent earlier would have no subscriber to reach.
                       EXPECT_TRUE(server.wait_subscriptions(1, kLong));
                       server.send_datagram(sent[0]);
                       // QUIC keeps no order between datagrams and streams. Waiting for each trade
                       // to reach the tape before the next send is what makes the order of the
                       // first two stored messages predictable.
                       EXPECT_TRUE(eventually(
                           [&] {
                             std::lock_guard lock(state.trades->mutex);
                             return state.trades->value.size() == 1;
                           },
                           kLong));
                       // frame() adds the framing that a stream needs. The recording must hold the
                       // body alone, which is why the check below compares with sent[1] and not
                       // with the framed bytes.
                       server.send_stream(quillmere::test::frame(sent[1]));
                       EXPECT_TRUE(eventually(
                           [&] {
                             std::lock_guard lock(state.trades->mutex);
                             return state.trades->value.size() == 2;
                           },
                           kLong));
                       // An undecodable message leaves nothing in the state to wait for, so the
                       // next trade is sent straight after it and the order of these two stays
                       // open.
                       server.send_datagram(sent[2]);
                       server.send_stream(quillmere::test::frame(sent[3]));
                       EXPECT_TRUE(eventually(
                           [&] {
                             std::lock_guard lock(state.trades->mutex);
                             return state.trades->value.size() == 3;
                           },
                           kLong));
                       return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                     }};
  const auto result = run_symbol_quic(env, server.url(), "ABAT", args_);
  ::unsetenv("SSL_CERT_FILE");
  // Asserted after the variable is removed, so that a failed run does not leave it set.
  ASSERT_TRUE(result) << result.error().message;

  const auto recorded = files_in(*args_.record);
  ASSERT_EQ(recorded.size(), 1u);
  auto reader = record::Reader::open_file(recorded.front().string());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->header().source, "quic");
  EXPECT_EQ(reader->header().url, server.url());
  std::vector<std::vector<std::uint8_t>> stored;
  while (auto f = reader->next()) {
    // Frames of other kinds are passed over: the check is about the messages received from the
    // server.
    if (f->kind == record::FrameKind::Message)
      stored.emplace_back(f->payload.begin(), f->payload.end());
  }
  // The undecodable datagram may arrive before or after the stream sent at the same moment.
  ASSERT_EQ(stored.size(), sent.size());
  EXPECT_EQ(stored[0], sent[0]);
  EXPECT_EQ(stored[1], sent[1]);
  EXPECT_TRUE((stored[2] == sent[2] && stored[3] == sent[3]) ||
              (stored[2] == sent[3] && stored[3] == sent[2]));
}

// Direct runs store the broker's records as relay envelopes; replayed, the same records come out.
TEST_F(RecordReplay, DirectRecordsComeBackThroughTheRelayDispatch) {
  DirectRecording direct(runtime_, *args_.record);
  ASSERT_TRUE(direct.recorder);
  auto& [depth_tx, trades_tx, rtv_tx, company_tx, recorder, tees] = direct;

  // The rows cover both sides, all three operations used here, a position other than 0, an empty
  // market maker and a zero size. Together with the zero total volume and the empty category
  // below, they show that empty and zero values survive the envelopes.
  const std::vector<DepthUpdate> depths{
      {"NSDQ", 10.25, 300, 0, DepthSide::Bid, DepthOperation::Insert},
      {"ARCA", 10.5, 200, 3, DepthSide::Ask, DepthOperation::Update},
      {"", 10.5, 0, 3, DepthSide::Ask, DepthOperation::Delete},
  };
  const TradeUpdate trade{"10:30:01", "IEX", 10.3, 150};
  const RtVolumeUpdate volume{0.0, 10.41};
  const CompanyInfo company{"American Battery", "Industrial", ""};
  // The coroutine reaches its captures through the lambda object, a temporary that lives to the
  // end of this statement. That suffices because block_on returns only with the result. With
  // co_await on the left of &&, later sends still happen after one has failed.
  const bool sent = block_on(runtime_.executor(), [&]() -> Task<bool> {
    bool ok = true;
    for (const auto& d : depths) ok = co_await depth_tx.send(DepthItem{d}) && ok;
    ok = co_await trades_tx.send(trade) && ok;
    ok = co_await rtv_tx.send(volume) && ok;
    ok = co_await company_tx.send(std::nullopt) && ok;  // nothing to record
    ok = co_await company_tx.send(company) && ok;
    co_return ok;
  }());
  EXPECT_TRUE(sent);
  // Everything passes the tees unchanged.
  Received through;
  ASSERT_TRUE(eventually(
      [&] {
        // Two company items are expected, since the tee passes the empty one on although it is not
        // recorded.
        through.take(tees);
        return through.complete(3, 2);
      },
      kLong));
  // Called once everything has passed the tees, so the file is complete before the reader opens
  // it.
  recorder->finish();

  auto reader = record::Reader::open_file(recorder->path());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_EQ(reader->header().source, "direct");
  auto [shutdown, shutdown_rx] = watch(false);
  auto control = std::make_shared<ReplayControl>();
  // Set before the replay is started, so that the first frame is already played at full speed.
  control->speed.store(0.0);
  auto feed = record::replay_subscribe(runtime_.executor(), std::move(*reader), control,
                                       std::move(shutdown_rx));
  Received replayed;
  ASSERT_TRUE(eventually(
      [&] {
        replayed.take(feed);
        // One company here against two at the tees: the empty item never reached the file.
        return replayed.complete(3, 1);
      },
      kLong));
  EXPECT_EQ(replayed.depth, depths);
  EXPECT_EQ(replayed.trades, std::vector<TradeUpdate>{trade});
  EXPECT_EQ(replayed.rt_volume, std::vector<RtVolumeUpdate>{volume});
  EXPECT_EQ(replayed.company, std::vector<CompanyItem>{company});
  EXPECT_TRUE(
      eventually([&] { return control->end.load() == ReplayControl::End::Finished; }, kLong));
}

// A direct run whose broker connection was lost and made again: the recording holds the book
// reset where the depth tee passed it, outside the envelopes' numbering, and the dump tool shows
// it. Replayed, the reset comes out among the rows; a replayed run empties its book there,
// counts the reconnection and breaks the tape at the recorded time, as the live run did.
TEST_F(RecordReplay, ADirectRunsBookResetIsRecordedAndReplayedInItsPlace) {
  DirectRecording direct(runtime_, *args_.record);
  ASSERT_TRUE(direct.recorder);
  auto& [depth_tx, trades_tx, rtv_tx, company_tx, recorder, tees] = direct;
  // The prices before and after the reset are far apart, so a row that wrongly outlived the reset
  // is easy to tell from a new one.
  const DepthUpdate old_bid{"NSDQ", 9.11, 300, 0, DepthSide::Bid, DepthOperation::Insert};
  const DepthUpdate old_ask{"ARCA", 9.22, 200, 0, DepthSide::Ask, DepthOperation::Insert};
  const DepthUpdate new_bid{"IEX", 10.55, 400, 0, DepthSide::Bid, DepthOperation::Insert};
  const TradeUpdate before{"10:30:01", "IEX", 9.15, 100};
  const TradeUpdate after{"10:30:05", "IEX", 10.60, 200};
  // Each step waits until the tees have passed it, so the file's order is known.
  std::size_t passed = 0;
  // Depth items and trades go through separate tees, so order is certain only between calls, not
  // between the two kinds within one call. That is enough here: the reset gets a call of its own.
  const auto send = [&](std::vector<DepthItem> depths, std::vector<TradeUpdate> trades) {
    const std::size_t count = depths.size() + trades.size();
    ASSERT_TRUE(block_on(runtime_.executor(), [&]() -> Task<bool> {
      bool ok = true;
      for (auto& d : depths) ok = co_await depth_tx.send(std::move(d)) && ok;
      for (auto& t : trades) ok = co_await trades_tx.send(std::move(t)) && ok;
      co_return ok;
    }()));
    ASSERT_TRUE(eventually(
        [&] {
          while (tees.depth.try_recv()) ++passed;
          while (tees.trades.try_recv()) ++passed;
          return passed == count;
        },
        kLong));
    // Without this the second call would start at 3 and could never equal its count of 1.
    passed = 0;
  };
  send({old_bid, old_ask}, {before});
  send({BookReset{}}, {});
  send({new_bid}, {after});
  recorder->finish();

  std::vector<char> kinds;
  std::vector<std::uint64_t> seqs;
  std::int64_t reset_ns = 0;
  {
    auto reader = record::Reader::open_file(recorder->path());
    ASSERT_TRUE(reader) << reader.error().message;
    while (auto f = reader->next()) {
      kinds.push_back(static_cast<char>(f->kind));
      // The reset's recorded time is kept, since both replays below are checked against it.
      if (f->kind == record::FrameKind::BookReset) {
        reset_ns = f->time_ns;
        EXPECT_TRUE(f->payload.empty());
      } else if (auto env = decode_l2_envelope(f->payload)) {
        seqs.push_back(env->seq);
      }
    }
    EXPECT_FALSE(reader->truncated());
  }
  // Frame kinds are letters, so the file's layout reads as a string: two rows and a trade, the
  // reset, then a row and a trade.
  EXPECT_EQ(std::string(kinds.begin(), kinds.end()), "MMMRMM");
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));

  auto dump =
      run_process({"/usr/bin/python3", QUILLMERE_SOURCE_DIR "/tools/qmrec-dump", recorder->path()});
  EXPECT_EQ(dump.status, 0) << dump.err;
  std::vector<std::string> dumped;
  std::istringstream lines(dump.out);
  // The tool prints one JSON object per line. A line without a "frame" key yields an empty string,
  // which then shows up as a mismatch in the comparison.
  for (std::string line; std::getline(lines, line);) {
    dumped.push_back(json::parse(line).value("frame", ""));
  }
  // The dump also lists the header and end frames, which the reader's next() above did not return.
  EXPECT_EQ(dumped, (std::vector<std::string>{"header", "message", "message", "message",
                                              "book_reset", "message", "message", "end"}));

  {
    auto reader = record::Reader::open_file(recorder->path());
    ASSERT_TRUE(reader);
    auto [shutdown, shutdown_rx] = watch(false);
    auto control = std::make_shared<ReplayControl>();
    control->speed.store(0.0);
    auto feed = record::replay_subscribe(runtime_.executor(), std::move(*reader), control,
                                         std::move(shutdown_rx));
    std::vector<DepthItem> depth;
    ASSERT_TRUE(eventually(
        [&] {
          while (auto item = feed.depth.try_recv()) depth.push_back(std::move(*item));
          return depth.size() >= 4;
        },
        kLong));
    // The wait accepts four or more items; this rules out a surplus such as a reset delivered
    // twice.
    ASSERT_EQ(depth.size(), 4u);
    EXPECT_EQ(std::get<DepthUpdate>(depth[0]), old_bid);
    EXPECT_EQ(std::get<DepthUpdate>(depth[1]), old_ask);
    ASSERT_TRUE(std::holds_alternative<BookReset>(depth[2]));
    // Integer division drops the part below a second, just as the recorded nanoseconds are cut to
    // whole seconds.
    EXPECT_EQ(std::get<BookReset>(depth[2]).wall_seconds, reset_ns / 1'000'000'000);
    EXPECT_EQ(std::get<DepthUpdate>(depth[3]), new_bid);
  }

  // The same recording as if made an hour ago, a fifth of a second between frames, so that the
  // trade after the reset reaches the screen well after the reset does.
  constexpr std::int64_t kStep = 200'000'000;
  // The reset is the frame with index 3, so retime() puts it at first + 3 * kStep, exactly one
  // hour before its real time. A replay that stamped the break with the present time would show a
  // different text.
  const std::int64_t first = reset_ns - 3600'000'000'000 - 3 * kStep;
  const auto earlier = tmp_.path() / "earlier.qmrec";
  ASSERT_NO_FATAL_FAILURE(retime(recorder->path(), earlier.string(), first, kStep));
  const std::int64_t replayed_reset_seconds = (first + 3 * kStep) / 1'000'000'000;
  Args replay_args = args_;
  replay_args.record.reset();
  replay_args.replay = earlier.string();
  // Recorded pace this time: the six frames and the close span 1.2 s, and the 0.2 s steps keep the
  // reset and the later trade apart.
  replay_args.replay_speed = 1;
  std::vector<std::string> screen;
  std::vector<std::pair<std::string, double>> bids;  // market maker and price
  RunEnvironment replay_env{runtime_.executor(), [&](tui::TuiState state) {
                              EXPECT_TRUE(eventually(
                                  [&] {
                                    // Both conditions are needed, because the end of the file may
                                    // be reached before the last trade has been put on the tape.
                                    std::lock_guard lock(state.trades->mutex);
                                    return state.replay->end.load() ==
                                               ReplayControl::End::Finished &&
                                           state.trades->value.size() == 2;
                                  },
                                  kLong));
                              {
                                std::lock_guard lock(state.book->mutex);
                                const auto& book = state.book->value;
                                // No new ask follows the reset, so the side is empty only if the
                                // old one at 9.22 was cleared.
                                EXPECT_TRUE(book.asks_empty());
                                for (const auto& [position, row] : book.bids()) {
                                  bids.emplace_back(row.market_maker, row.price);
                                }
                              }
                              // The health view is switched on because the reconnection count is
                              // read from its row.
                              screen = draw(state, {.health = true});
                              return tl::expected<tui::TuiAction, std::error_code>(tui::Quit{});
                            }};
  ASSERT_TRUE(run_symbol(replay_env, {app::SourceMode::Direct, "", "", "ABAT", replay_args}));
  EXPECT_EQ(bids, (std::vector<std::pair<std::string, double>>{{"IEX", 10.55}}));
  const int health = row_of(screen, " Feed: ");
  ASSERT_GE(health, 0);
  EXPECT_NE(screen[health].find("reconnects 1"), std::string::npos) << screen[health];
  // The tape lists the newest trade first, so going down the screen the later trade, the break and
  // the earlier trade must be on consecutive rows.
  const int newest = row_of(screen, "10:30:05");
  const int tape_break = row_of(screen, tui::tape_break_text(replayed_reset_seconds));
  const int oldest = row_of(screen, "10:30:01");
  EXPECT_TRUE(newest >= 0 && tape_break == newest + 1 && oldest == tape_break + 1)
      << newest << " " << tape_break << " " << oldest;
}

// Sequence gaps in a recording count in the feed health as the live client counted them, and
// are logged as the client the recording came from logs them.
TEST(ReplayGaps, CountInTheHealthAndAreLoggedAsTheRecordedSourceDid) {
  // Messages 1, 2, 5 and 6 leave out 3 and 4: that is one gap of two missed messages. The health
  // counts the gap, hence 1, while the log line gives the 2 messages.
  TempDir tmp;
  Runtime runtime;
  const struct {
    std::string source;
    std::string line;
  } cases[] = {
      {"ws", "WARN quillmere::ws_client: L2 seq gap: 2 messages missed (last=2, got=5)"},
      {"quic", "WARN quillmere::quic_client: L2 QUIC seq gap: 2 messages missed (last=2, got=5)"},
      {"direct", "WARN quillmere::replay: L2 direct seq gap: 2 messages missed (last=2, got=5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const auto path = (tmp.path() / (c.source + ".qmrec")).string();
    {
      auto writer = record::Writer::create(path);
      ASSERT_TRUE(writer);
      record::Header header;
      header.symbol = "ABAT";
      header.source = c.source;
      const std::string head = record::encode_header(header);
      ASSERT_FALSE(
          writer->append(record::FrameKind::Header, 1,
                         {reinterpret_cast<const std::uint8_t*>(head.data()), head.size()}));
      // The number also serves as the time in nanoseconds, so times never fall, and the close at 7
      // comes after the last message at 6.
      for (const std::uint64_t seq : {1, 2, 5, 6}) {
        ASSERT_FALSE(writer->append(record::FrameKind::Message, static_cast<std::int64_t>(seq),
                                    trade_envelope(seq, 10.0)));
      }
      ASSERT_FALSE(writer->close(7));
    }
    // A new capture for each source, so the counts below start from zero.
    LogCapture log;
    auto reader = record::Reader::open_file(path);
    ASSERT_TRUE(reader);
    auto [shutdown, shutdown_rx] = watch(false);
    auto control = std::make_shared<ReplayControl>();
    control->speed.store(0.0);
    auto feed = record::replay_subscribe(runtime.executor(), std::move(*reader), control,
                                         std::move(shutdown_rx));
    ASSERT_TRUE(
        eventually([&] { return control->end.load() == ReplayControl::End::Finished; }, kLong));
    EXPECT_EQ(feed.health->gaps.load(), 1u);
    EXPECT_EQ(log.containing(c.line).size(), 1u) << log.text();
    // The line above checks the wording for this source; this one checks that no gap line in
    // another source's wording was logged beside it.
    EXPECT_EQ(log.containing("seq gap").size(), 1u) << log.text();
  }
}

// Runs the real program as a separate process, since its exit status and its output streams are
// what is being checked.
TEST(ReplayStart, FilesThatAreNotRecordingsStopTheProgramBeforeTheTerminal) {
  TempDir tmp;
  TempHome home;
  const auto foreign = tmp.path() / "notes.txt";
  std::ofstream(foreign) << "hello\n";
  const auto missing = tmp.path() / "missing.qmrec";
  const auto log_file = (tmp.path() / "log").string();
  const struct {
    fs::path path;
    std::string err;
  } cases[] = {
      {foreign, "Error: " + foreign.string() + ": not a quillmere recording\n"},
      {missing, "Error: " + missing.string() + ": No such file or directory\n"},
  };
  for (const auto& c : cases) {
    // HOME points at the temporary home, so the outcome does not depend on what the account
    // running the tests keeps in its own.
    auto r = run_process({QUILLMERE_TUI_BIN, "--replay", c.path.string(), "--log-file", log_file},
                         {"HOME=" + home.path().string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    // Empty standard output shows that nothing was drawn before the program gave up.
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
