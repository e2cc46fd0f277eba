// The recording exporter: its book against the viewer's own replay of the same file, the exact
// CSV of its tables, its times, and the program's statuses and messages.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "app/forwarders.hpp"
#include "app/run_cells.hpp"
#include "qmrec/exports.hpp"
#include "record/replay_source.hpp"
#include "support/process.hpp"
#include "support/recording_files.hpp"
#include "support/temp_home.hpp"
#include "support/ws_peer.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using namespace quillmere::qmrec;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordingFrame;

namespace {

// test::write_recording's start: 2023-11-14T22:13:20Z.
constexpr std::int64_t kStart = 1'700'000'000'000'000'000;

std::vector<std::uint8_t> msgpack(const json& value) {
  // The binary form can carry NaN and infinity, which JSON text has no way to write. The tests use
  // this to send prices that are not numbers.
  return json::to_msgpack(value);
}

// `at` is the receive time as an offset from the recording's start, not a clock time.
RecordingFrame message(std::chrono::nanoseconds at, const json& envelope) {
  return {record::FrameKind::Message, at, msgpack(envelope)};
}

// Operation 0 shows up as insert in the events table and 2 as delete. Sequence numbers are the
// caller's job, and so is keeping them rising.
json depth(std::uint64_t seq, int position, const char* side, double price, std::int64_t size,
           int operation, const std::string& exchange = "NSDQ") {
  return {{"seq", seq},           {"type", "depth"},        {"symbol", "ABAT"},
          {"position", position}, {"operation", operation}, {"side", side},
          {"price", price},       {"size", size},           {"exchange", exchange}};
}

// The time inside the message is a fixed text. The trades table prints the frame's receive time
// instead, so this value is not expected in the output.
json trade(std::uint64_t seq, double price, std::int64_t size, const std::string& exchange) {
  return {{"seq", seq},     {"type", "trade"}, {"symbol", "ABAT"},    {"time", "09:30:00"},
          {"price", price}, {"size", size},    {"exchange", exchange}};
}

// One sequence number covers the whole snapshot, so the events table repeats it on each of the
// snapshot's rows.
json snapshot(std::uint64_t seq, const json& bids, const json& asks) {
  return {{"seq", seq}, {"type", "snapshot"}, {"symbol", "ABAT"}, {"bids", bids}, {"asks", asks}};
}

// Has no operation field; the events table lists such rows as inserts.
json entry(int position, const char* side, double price, std::int64_t size, const char* mm) {
  return {
      {"position", position}, {"side", side}, {"price", price}, {"size", size}, {"exchange", mm}};
}

// A busy session over about 4.3 s: a snapshot, then depth changes on both sides at eight
// positions (inserts, updates, deletes, size 0, rows sharing a price level), trades, an
// undecodable message, a gap, a price that is not a number, and a book reset mid-way.
std::vector<RecordingFrame> busy_session() {
  std::vector<RecordingFrame> frames;
  frames.push_back(message(
      100ms, snapshot(1, {entry(0, "bid", 10.00, 100, "NSDQ"), entry(1, "bid", 9.99, 200, "ARCA")},
                      {entry(0, "ask", 10.01, 150, "NSDQ"), entry(1, "ask", 10.02, 300, "EDGX")})));
  // With a fixed seed this engine yields the same numbers on each platform by the standard. The
  // values below are cut down with `%` because the library's distributions may differ between
  // implementations. One draw per statement keeps the order of draws fixed as well.
  std::mt19937 random(24);
  std::uint64_t seq = 2;
  for (int i = 0; i < 800; ++i) {
    // Frames are 5 ms apart, so the last one, i = 799, is at 200 + 3'995 = 4'195 ms. The expected
    // end time and the last row of the book table rest on this.
    const auto at = 200ms + i * 5ms;
    if (i == 100) frames.push_back({record::FrameKind::Message, at, {0xa3, 'a', 'b', 'c'}});
    // Pushed before the depth message of the same time, so that message already lands in the
    // emptied book.
    if (i == 300) frames.push_back({record::FrameKind::BookReset, at, {}});
    if (i == 500) {
      const auto gap = record::encode_gap(3);
      frames.push_back({record::FrameKind::Gap, at, {gap.begin(), gap.end()}});
      // Skips the three numbers the gap frame declares lost, so the sequence agrees with the gap.
      seq += 3;
    }
    // True for i = 7, 57, up to 757, which makes the 16 trades that the info summary expects.
    if (i % 50 == 7) frames.push_back(message(at, trade(seq++, 10.0 + i % 5 * 0.01, 100, "IEX")));
    const bool bid = random() % 2 == 0;
    const int position = static_cast<int>(random() % 8);
    const int ticks = static_cast<int>(random() % 12);
    // Bids run from 10.00 down to 9.89 and asks from 10.01 up to 10.12, so the sides cannot cross.
    // Twelve prices for eight positions make shared levels likely.
    const double price = bid ? 10.00 - ticks * 0.01 : 10.01 + ticks * 0.01;
    const auto size = static_cast<std::int64_t>(random() % 6) * 100;
    // The remainders 0 to 4 map to 0, 1, 2, 0, 1, so a delete comes about once in five. That
    // leaves enough rows for the test that needs three levels a side at the end.
    const int operation = static_cast<int>(random() % 5 % 3);
    const double sent = i == 600 ? std::numeric_limits<double>::quiet_NaN() : price;
    frames.push_back(message(at, depth(seq++, position, bid ? "bid" : "ask", sent, size, operation,
                                       i % 3 == 0 ? "ARCA" : "NSDQ")));
  }
  return frames;
}

// The first row is the header, so data starts at index 1.
struct Csv {
  std::vector<std::vector<std::string>> rows;
};

// Enough of RFC 4180 for the tables here: quoted fields may hold commas and doubled quotes.
Csv parse_csv(const std::string& text) {
  Csv csv;
  std::istringstream lines(text);
  // Lines are split before quotes are looked at, so this is for tables whose fields hold no line
  // break. The test with such a field compares raw text instead.
  for (std::string line; std::getline(lines, line);) {
    // Starting with one empty field keeps row.back() valid and makes n commas give n + 1 fields,
    // empty ones included.
    std::vector<std::string> row(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      // Has to be tested before the single quote below, which would otherwise end the quoted part.
      // The second quote is skipped, so \"\" inside a field becomes one quote.
      if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        row.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        row.emplace_back();
      } else {
        row.back() += c;
      }
    }
    csv.rows.push_back(std::move(row));
  }
  return csv;
}

record::Reader open(const fs::path& path) {
  auto reader = record::Reader::open_file(path.string());
  // gtest's ASSERT macros work only in functions returning void, so a failed open throws and the
  // test ends with the reader's own message.
  if (!reader) throw std::runtime_error(reader.error().message);
  return std::move(*reader);
}

// Opens the file anew for each export, so one export's reading position cannot affect another. The
// sink reports no error, and `run` must return a value that tests false on success. The text is
// returned right after `run`, so by then its bytes must have reached the sink.
template <class Export>
std::string exported(const fs::path& path, Export&& run) {
  std::string text;
  CsvWriter out([&](std::string_view bytes) {
    text.append(bytes);
    return std::error_code{};
  });
  auto reader = open(path);
  EXPECT_FALSE(run(reader, out));
  return text;
}

// gtest builds a new fixture for each test, so recordings with the same name in different tests do
// not meet.
class Qmrec : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::vector<RecordingFrame>& frames,
                 std::size_t flush_every = 0) {
    const auto path = tmp_.path() / name;
    test::write_recording(path, frames, flush_every);
    return path;
  }

  test::TempDir tmp_;
};

// Runs the same recording down two paths, the exporter and the viewer's feed, and compares the
// final books cell by cell. The exporter's last row falls after the last frame, so it has seen the
// whole session, just as the finished replay has.
TEST_F(Qmrec, TheLastBookRowIsTheBookAReplayLeavesInTheViewer) {
  const auto path = write("busy.qmrec", busy_session());
  constexpr std::size_t kLevels = 5;
  const auto book_csv = parse_csv(exported(path, [&](record::Reader& r, CsvWriter& out) {
    return export_book(r, {.every_ns = kNsPerSecond, .levels = kLevels, .window = {}}, out);
  }));
  const auto events = parse_csv(
      exported(path, [](record::Reader& r, CsvWriter& out) { return export_events(r, {}, out); }));

  // The viewer's replay path: the replay source at speed 0, the run's forwarders, its book.
  Runtime runtime;
  auto cells = app::make_cells("ABAT", Args{});
  auto control = std::make_shared<ReplayControl>();
  // Stored before the subscription starts, so the replay finds the speed already set at its first
  // frame.
  control->speed.store(0.0);
  auto [shutdown, shutdown_rx] = watch(false);
  auto feed =
      record::replay_subscribe(runtime.executor(), open(path), control, std::move(shutdown_rx));
  // The header row is not a change. What remains is 2 snapshot rows, 800 depth rows and 1 reset,
  // or 803 changes.
  app::spawn_feed_forwarders(runtime.executor(), feed, cells);
  // Every depth record and the reset reached the book: one change each, as events has rows.
  const std::uint64_t changes = events.rows.size() - 1;
  // Both conditions are needed. Finished speaks for the replay source, while the forwarders may
  // still have messages to apply; the update count shows that the book has caught up. The lock is
  // needed because the forwarders write the book while this thread polls.
  ASSERT_TRUE(test::eventually(
      [&] {
        std::lock_guard lock(cells.book->mutex);
        return control->end.load() == ReplayControl::End::Finished &&
               cells.book->value.update_count() == changes;
      },
      30s));

  // Starts with the four derived columns as blanks. Price and size are then inserted just ahead of
  // them, which gives bids from the best level on, then asks. end() is asked for again on each
  // insert, since inserting may move the vector's storage.
  std::vector<std::string> expected = {"", "", "", ""};
  {
    std::lock_guard lock(cells.book->mutex);
    const auto& book = cells.book->value;
    for (const bool bid : {true, false}) {
      const auto levels = L2Book::aggregate(bid ? book.bids() : book.asks(), kLevels, bid);
      // Without several real levels the comparison could pass on mostly empty cells.
      ASSERT_GE(levels.size(), 3u) << "the session ends with several levels a side";
      for (std::size_t i = 0; i < kLevels; ++i) {
        // Empty cells where the side has fewer levels.
        const bool have = i < levels.size();
        expected.insert(expected.end() - 4, have ? fmt::format("{}", levels[i].price) : "");
        expected.insert(expected.end() - 4, have ? fmt::format("{}", levels[i].total_size) : "");
      }
    }
  }
  ASSERT_GE(book_csv.rows.size(), 2u);
  auto last = book_csv.rows.back();
  // One time column, price and size for five levels on two sides, and four derived columns: 1 + 20
  // + 4 = 25.
  ASSERT_EQ(last.size(), 1 + 4 * kLevels + 4);
  // With the time gone, index 0 is the best bid's price and the asks begin at 2 * kLevels = 10.
  last.erase(last.begin());
  const std::vector<std::string> derived(last.end() - 4, last.end());
  // The viewer's book has no such columns, so they are blanked for this comparison and checked by
  // formula further down.
  std::fill(last.end() - 4, last.end(), "");
  EXPECT_EQ(last, expected);

  // The derived columns from the first level of each side, to twelve significant digits.
  const double bid = std::stod(last[0]), bid_size = std::stod(last[1]);
  const double ask = std::stod(last[2 * kLevels]), ask_size = std::stod(last[2 * kLevels + 1]);
  const double depth = bid_size + ask_size;
  // In order: mid, spread, microprice and imbalance. The microprice weights a side's price by the
  // other side's size, so a larger bid pulls it toward the ask. Twelve digits hide the rounding
  // noise of a difference such as 10.01 - 10.00.
  EXPECT_EQ(derived, (std::vector<std::string>{
                         fmt::format("{:.12g}", (bid + ask) / 2), fmt::format("{:.12g}", ask - bid),
                         fmt::format("{:.12g}", (bid * ask_size + ask * bid_size) / depth),
                         fmt::format("{:.12g}", (bid_size - ask_size) / depth)}));

  // Whole seconds from the first after the start to the first after the last frame (4.195 s).
  std::vector<std::string> times;
  for (std::size_t i = 1; i < book_csv.rows.size(); ++i) times.push_back(book_csv.rows[i][0]);
  EXPECT_EQ(times,
            (std::vector<std::string>{"2023-11-14T22:13:20.000Z", "2023-11-14T22:13:21.000Z",
                                      "2023-11-14T22:13:22.000Z", "2023-11-14T22:13:23.000Z",
                                      "2023-11-14T22:13:24.000Z", "2023-11-14T22:13:25.000Z"}));
  // The row at the start comes before the first record: an empty book.
  std::vector<std::string> empty(1 + 4 * kLevels + 4);
  empty[0] = times.front();
  EXPECT_EQ(book_csv.rows[1], empty);
}

// A small session spelled out to the byte: the columns, the quoting of outside text, the
// snapshot's rows under its one number, a delete, a price that is not a number (a delete, as
// the book takes it), a book reset, a trade without a usable price (not on the tape), and
// times cut to the millisecond.
TEST_F(Qmrec, TablesAreExactCsv) {
  const auto path = write(
      "small.qmrec",
      {
          message(1'250'400us, snapshot(7, json::array({entry(0, "bid", 10.5, 300, "NS,\"Q")}),
                                        json::array({entry(0, "ask", 10.75, 200, "ARCA")}))),
          message(1'999'999us, depth(8, 1, "bid", 10.25, 100, 0, "line\nbreak")),
          message(2s, trade(9, 10.5, 50, "I\"EX")),
          message(2s, depth(10, 0, "ask", 0, 0, 2, "")),
          {record::FrameKind::BookReset, 3s, {}},
          message(3s, depth(11, 3, "ask", std::numeric_limits<double>::infinity(), 5, 1)),
          message(3s, trade(12, std::numeric_limits<double>::quiet_NaN(), 10, "IEX")),
          message(4s, trade(13, 10.125, 75, "plain")),
      });
  // The missing numbers 9, 12 and 13 belong to trades, which have their own table. The infinite
  // price was sent with operation 1 but is listed as a delete at price 0, keeping its size of 5.
  // 1'999'999 µs prints as 21.999 because times are cut, not rounded. A reset fills just the time
  // and operation columns.
  EXPECT_EQ(
      exported(path, [](record::Reader& r, CsvWriter& out) { return export_events(r, {}, out); }),
      "time,seq,side,position,operation,price,size,market_maker\n"
      "2023-11-14T22:13:21.250Z,7,bid,0,insert,10.5,300,\"NS,\"\"Q\"\n"
      "2023-11-14T22:13:21.250Z,7,ask,0,insert,10.75,200,ARCA\n"
      "2023-11-14T22:13:21.999Z,8,bid,1,insert,10.25,100,\"line\nbreak\"\n"
      "2023-11-14T22:13:22.000Z,10,ask,0,delete,0,0,\n"
      "2023-11-14T22:13:23.000Z,,,,reset,,,\n"
      "2023-11-14T22:13:23.000Z,11,ask,3,delete,0,5,NSDQ\n");
  EXPECT_EQ(
      exported(path, [](record::Reader& r, CsvWriter& out) { return export_trades(r, {}, out); }),
      "time,price,size,exchange\n"
      "2023-11-14T22:13:22.000Z,10.5,50,\"I\"\"EX\"\n"
      "2023-11-14T22:13:24.000Z,10.125,75,plain\n");
  // Rows at and after each whole second of the window; the one at 22:13:22 comes after the
  // records received at that very time.
  const Window window{TimeBound{true, 2 * kNsPerSecond},
                      TimeBound{false, kStart + 3'500 * kNsPerMs}};
  // The window runs from two seconds after the start to 22:13:23.5, so it holds two whole seconds.
  // Records before it still build the book: both bids are there at 22:13:22, while the ask was
  // deleted at that very time, leaving its cells and the derived ones empty. By 22:13:23 the reset
  // has cleared the bids too.
  EXPECT_EQ(
      exported(path,
               [&](record::Reader& r, CsvWriter& out) {
                 return export_book(r, {.every_ns = kNsPerSecond, .levels = 2, .window = window},
                                    out);
               }),
      "time,bid_px_1,bid_sz_1,bid_px_2,bid_sz_2,ask_px_1,ask_sz_1,ask_px_2,ask_sz_2,mid,spread,"
      "microprice,imbalance\n"
      "2023-11-14T22:13:22.000Z,10.5,300,10.25,100,,,,,,,,\n"
      "2023-11-14T22:13:23.000Z,,,,,,,,,,,,\n");
  // Half seconds from the start; the derived columns once both sides have a level.
  const std::string first_rows =
      "time,bid_px_1,bid_sz_1,ask_px_1,ask_sz_1,mid,spread,microprice,imbalance\n"
      "2023-11-14T22:13:20.000Z,,,,,,,,\n"
      "2023-11-14T22:13:20.500Z,,,,,,,,\n"
      "2023-11-14T22:13:21.000Z,,,,,,,,\n"
      "2023-11-14T22:13:21.500Z,10.5,300,10.75,200,10.625,0.25,10.65,0.2\n";
  // The snapshot arrives at 21.2504 s, so 21.5 is the first row with a book. Mid is (10.5 + 10.75)
  // / 2 = 10.625, microprice (10.5 × 200 + 10.75 × 300) / 500 = 10.65, and imbalance (300 - 200) /
  // 500 = 0.2. Just the opening rows are compared.
  EXPECT_EQ(exported(path,
                     [&](record::Reader& r, CsvWriter& out) {
                       return export_book(
                           r, {.every_ns = 500 * kNsPerMs, .levels = 1, .window = {}}, out);
                     })
                .substr(0, first_rows.size()),
            first_rows);
}

TEST(QmrecTimes, TextsAndValues) {
  EXPECT_EQ(iso_time(kStart + 250'999'999), "2023-11-14T22:13:20.250Z");
  // Times before 1970 are cut downward as well: one nanosecond before the epoch belongs to the
  // millisecond ending in .999, not to 0.
  EXPECT_EQ(iso_time(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(iso_time(std::numeric_limits<std::int64_t>::max()), "2262-04-11T23:47:16.854Z");

  // A duration needs digits and a unit, and a decimal point needs digits after it. Nothing finer
  // than a millisecond is accepted: 1.0005s would be 1'000.5 ms. Signs, spaces and values too
  // large for the result are refused.
  const struct {
    const char* text;
    std::optional<std::int64_t> ns;
  } durations[] = {
      {"250ms", 250 * kNsPerMs},
      {"1s", kNsPerSecond},
      {"1.5s", 1'500 * kNsPerMs},
      {"2m", 120 * kNsPerSecond},
      {"0.5h", 1'800 * kNsPerSecond},
      {"0s", std::nullopt},
      {"1", std::nullopt},
      {"s", std::nullopt},
      {"1.s", std::nullopt},
      {"1.0005s", std::nullopt},
      {"-1s", std::nullopt},
      {"1 s", std::nullopt},
      {"99999999999999999999h", std::nullopt},
  };
  for (const auto& d : durations) {
    SCOPED_TRACE(d.text);
    const auto parsed = parse_duration(d.text, false);
    EXPECT_EQ(parsed ? std::optional(*parsed) : std::nullopt, d.ns);
  }
  // The second argument decides whether zero is allowed; the same text is refused in the table
  // above.
  EXPECT_EQ(parse_duration("0s", true).value_or(-1), 0);

  // A leading plus counts from the recording's start; other texts are clock times in UTC, where
  // the seconds and the Z may be left out. 22:14 is 40 s after 22:13:20. Among the refused, 2023
  // has no 29 February, ten decimals go past nanoseconds, and the year 3000 lies beyond what
  // 64-bit nanoseconds can reach, which ends in 2262.
  const struct {
    const char* text;
    std::optional<std::int64_t> at;  // resolved against kStart
  } bounds[] = {
      {"2023-11-14T22:13:21Z", kStart + kNsPerSecond},
      {"2023-11-14 22:13:21.25", kStart + 1'250 * kNsPerMs},
      {"2023-11-14T22:14", kStart + 40 * kNsPerSecond},
      {"+90s", kStart + 90 * kNsPerSecond},
      {"+0ms", kStart},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14", std::nullopt},
      {"2023-11-14T22:13:21.1234567890Z", std::nullopt},
      {"2023-11-14T22:13:21+01:00", std::nullopt},
      {"3000-01-01T00:00:00Z", std::nullopt},
      {"+-1s", std::nullopt},
  };
  for (const auto& b : bounds) {
    SCOPED_TRACE(b.text);
    const auto parsed = parse_time_bound(b.text);
    EXPECT_EQ(parsed ? std::optional(parsed->resolve(kStart)) : std::nullopt, b.at);
  }
}

// The program itself: statuses, messages, the summary, a cut-off file and -o.
TEST_F(Qmrec, TheProgramsStatusesAndMessages) {
  // A flush interval of 100 gives the file several separate compressed parts, so that cutting it
  // in half later still leaves whole ones to export.
  const auto whole = write("whole.qmrec", busy_session(), 100);
  const auto foreign = tmp_.path() / "notes.txt";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // program opens the file.
  std::ofstream(foreign) << "hello\n";
  const std::string bin = QUILLMERE_QMREC_BIN;
  const std::string usage =
      "\n\nUsage: qmrec [OPTIONS] COMMAND FILE [OPTIONS]\n\nFor more "
      "information, try '--help'.\n";
  // Status 2 is for a command line that cannot be understood, status 1 for a file that cannot be
  // used. The last case names the recording as its own output and must be refused before anything
  // is written, because the steps after this table read the same file.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // the start of standard error
  } cases[] = {
      {{"book", foreign.string(), "--every", "1s", "--levels", "5"},
       1,
       "Error: " + foreign.string() + ": not a quillmere recording\n"},
      {{"info", (tmp_.path() / "missing").string()},
       1,
       "Error: " + (tmp_.path() / "missing").string() + ": No such file or directory\n"},
      {{}, 2, "error: A subcommand is required" + usage},
      {{"book", whole.string(), "--levels", "5"}, 2, "error: --every is required" + usage},
      {{"book", whole.string(), "--every", "1x", "--levels", "5"}, 2, "error: --every: 1x is not"},
      {{"book", whole.string(), "--every", "1s", "--levels", "0"}, 2, "error: --levels: 0 is not"},
      {{"events", whole.string(), "--from", "yesterday"}, 2, "error: --from: yesterday is not"},
      {{"events", whole.string(), "-o", "--csv"}, 2, "error: --output: Value --csv looks like"},
      {{"export", whole.string()}, 2, "error: A subcommand is required" + usage},
      {{"info", whole.string(), "-o", whole.string()},
       1,
       "Error: " + whole.string() + ": is the recording being read\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(argv, " ")));
    const auto r = test::run_process(argv);
    EXPECT_EQ(r.status, c.status);
    // Compares just the opening of the message, so the cases ending in \"is not\" leave the rest
    // of the wording free. The full text is printed on failure.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    // Standard output stays empty on failure, so a pipe reading the table gets no partial data.
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(test::run_process({bin, "--version"}).out.rfind("qmrec ", 0), 0u);
  EXPECT_NE(test::run_process({bin, "book", "--help"}).out.find("--every"), std::string::npos);

  const auto info = test::run_process({bin, "info", whole.string()});
  EXPECT_EQ(info.status, 0) << info.err;
  // The message count includes the undecodable one: 800 + 16 + 1 + 1 = 818. Gap and reset frames
  // are not messages and have their own lines.
  EXPECT_EQ(info.out,
            "symbol:          ABAT\n"
            "source:          ws\n"
            "url:             \n"
            "program:         \n"
            "start:           2023-11-14T22:13:20.000Z\n"
            "end:             2023-11-14T22:13:24.195Z\n"
            "duration:        0:00:04.195\n"
            "messages:        818\n"
            "  depth:         800\n"
            "  trade:         16\n"
            "  rt_volume:     0\n"
            "  contract_info: 0\n"
            "  snapshot:      1\n"
            "  depth_status:  0\n"
            "  undecodable:   1\n"
            "gap frames:      1 (3 messages lost)\n"
            "book resets:     1\n"
            "cut off:         no\n");

  // Cut inside its last zstd frame: the frames of the first flush still export, with a warning.
  const std::string bytes = test::read_file(whole);
  const auto cut = tmp_.path() / "cut.qmrec";
  // Binary mode keeps the bytes as they are, and the temporary stream closes before the program
  // runs.
  std::ofstream(cut, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
  const auto events_out = tmp_.path() / "events.csv";
  const auto r =
      test::run_process({bin, "events", cut.string(), "-o", events_out.string(), "--csv"});
  // A cut-off recording is a warning, not a failure: the status stays 0 and the rows that could be
  // read are written.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Warning: " + cut.string() +
                       ": the recording is cut off; exported up to its last whole frame\n");
  const auto rows = parse_csv(test::read_file(events_out)).rows;
  const auto all = parse_csv(test::run_process({bin, "events", whole.string()}).out).rows;
  EXPECT_GT(rows.size(), 1u);
  EXPECT_LT(rows.size(), all.size());
  // The shortened export must equal the beginning of the full one, row for row. Together with the
  // two size checks this shows that some rows were exported, some were lost, and none was altered
  // at the cut.
  EXPECT_EQ(rows, std::vector(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(rows.size())));
  EXPECT_NE(test::run_process({bin, "info", cut.string()}).out.find("cut off:         yes\n"),
            std::string::npos);
}

}  // namespace
