#include "record/recorder.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "relay/l2_types.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/relay_messages.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace quillmere;
using namespace quillmere::record;

namespace {

constexpr const char* kDump = QUILLMERE_SOURCE_DIR "/tools/qmrec-dump";

std::vector<std::vector<std::uint8_t>> read_messages(const std::string& path, std::uint64_t* gaps,
                                                     bool* truncated) {
  auto reader = Reader::open_file(path);
  EXPECT_TRUE(reader.has_value()) << (reader ? "" : reader.error().message);
  std::vector<std::vector<std::uint8_t>> out;
  if (!reader) return out;
  while (auto f = reader->next()) {
    if (f->kind == FrameKind::Gap) {
      *gaps += decode_gap(f->payload).value_or(0);
    } else {
      out.emplace_back(f->payload.begin(), f->payload.end());
    }
  }
  *truncated = reader->truncated();
  return out;
}

TEST(Recorder, RecordsEveryPayloadIntoANewPrivateFolderAndTheDumpToolReadsIt) {
  test::TempDir tmp;
  test::LogCapture log;
  const auto dir = tmp.path() / "a" / "recordings";
  auto recorder = Recorder::start({dir.string(), "ABAT", "ws", "ws://h/l2?api_key=SECRET"});
  ASSERT_TRUE(recorder);

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string name = fs::path(recorder->path()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(ABAT-\d{8}T\d{6}Z\.qmrec)"))) << name;
  EXPECT_EQ(log.find("INFO", "quillmere_tui", "Recording ABAT to " + recorder->path()).size(), 1u);

  std::vector<std::vector<std::uint8_t>> sent;
  for (std::uint64_t seq = 1; seq <= 500; ++seq) {
    sent.push_back(test::trade_envelope(seq, 10.0 + static_cast<double>(seq) / 100));
    recorder->record(sent.back());
  }
  const std::vector<std::uint8_t> garbage{0xc1, 0x00, 0xff};  // stored as received all the same
  sent.push_back(garbage);
  recorder->record(garbage);
  recorder->finish();
  recorder->record(sent.front());  // after the end: ignored

  std::uint64_t gaps = 0;
  bool truncated = true;
  EXPECT_EQ(read_messages(recorder->path(), &gaps, &truncated), sent);
  EXPECT_EQ(gaps, 0u);
  EXPECT_FALSE(truncated);
  const std::string raw = test::read_file(recorder->path());
  EXPECT_EQ(raw.find("SECRET"), std::string::npos);

  // The stock-tool reader: one JSON line per frame, header first, the key nowhere.
  auto dump = test::run_process({"/usr/bin/python3", kDump, recorder->path()});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::istringstream lines(dump.out);
  std::vector<nlohmann::json> docs;
  for (std::string line; std::getline(lines, line);) docs.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(docs.size(), sent.size() + 2);
  EXPECT_EQ(docs.front()["frame"], "header");
  EXPECT_EQ(docs.front()["symbol"], "ABAT");
  EXPECT_EQ(docs.front()["url"], "ws://h/l2");
  EXPECT_EQ(docs[1]["envelope"]["seq"], 1);
  EXPECT_EQ(docs[1]["envelope"]["type"], "trade");
  EXPECT_EQ(docs[500]["envelope"]["seq"], 500);
  EXPECT_TRUE(docs[501].contains("error"));
  EXPECT_EQ(docs.back()["frame"], "end");
  EXPECT_EQ(dump.out.find("SECRET"), std::string::npos);

  // Cut off: whole frames still print, and the tool says so in its status.
  const auto cut = tmp.path() / "cut.qmrec";
  std::ofstream(cut, std::ios::binary) << raw.substr(0, raw.size() - 7);
  auto partial = test::run_process({"/usr/bin/python3", kDump, cut.string()});
  EXPECT_EQ(partial.status, 3) << partial.err;
  EXPECT_NE(partial.err.find("truncated"), std::string::npos);
}

// However the folder is written, a new one is private; one that exists keeps its mode.
TEST(Recorder, ANewFolderIsPrivateWithOrWithoutATrailingSlash) {
  test::TempDir tmp;
  for (const char* given : {"a/recs", "b/recs/", "c/recs//", "d/recs/."}) {
    SCOPED_TRACE(given);
    const auto dir = tmp.path() / given;
    auto recorder = Recorder::start({dir.string(), "ABAT", "ws", ""});
    ASSERT_TRUE(recorder);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  const auto shared = tmp.path() / "shared";
  ASSERT_EQ(::mkdir(shared.c_str(), 0750), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0750), 0);
  ASSERT_TRUE(Recorder::start({shared.string() + "/", "ABAT", "ws", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

// The file name carries the UTC start time whatever the local zone.
TEST(Recorder, TheFileNameIsInUtcUnderAnyTimeZone) {
  const char* old_tz = std::getenv("TZ");
  const std::optional<std::string> saved =
      old_tz ? std::optional<std::string>(old_tz) : std::nullopt;
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  test::TempDir tmp;
  const auto utc_stamp = [](std::int64_t ns) {
    const std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char text[32];
    std::strftime(text, sizeof text, "ABAT-%Y%m%dT%H%M%SZ.qmrec", &tm);
    return std::string(text);
  };
  const auto before = utc_stamp(now_ns());
  auto recorder = Recorder::start({tmp.path().string(), "ABAT", "ws", ""});
  const auto after = utc_stamp(now_ns());
  if (saved) {
    ::setenv("TZ", saved->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  ASSERT_TRUE(recorder);
  const auto name = fs::path(recorder->path()).filename().string();
  EXPECT_TRUE(name == before || name == after) << name << " (UTC: " << before << ")";
}

TEST(Recorder, ASlowDiskDropsMessagesAndMarksTheGapInsteadOfWaiting) {
  test::TempDir tmp;
  test::LogCapture log;
  // A queue that holds only a few messages stands for a disk that cannot keep up.
  RecorderOptions options{tmp.path().string(), "ABAT", "quic", "quic://h:4433"};
  options.queue_bytes = 400;
  auto recorder = Recorder::start(options);
  ASSERT_TRUE(recorder);
  const auto message = test::trade_envelope(1, 10.0);
  constexpr std::uint64_t kSent = 20000;
  for (std::uint64_t i = 0; i < kSent; ++i) recorder->record(message);
  recorder->finish();

  std::uint64_t gaps = 0;
  bool truncated = true;
  const auto kept = read_messages(recorder->path(), &gaps, &truncated);
  EXPECT_GT(recorder->dropped(), 0u);
  EXPECT_EQ(gaps, recorder->dropped());
  EXPECT_EQ(kept.size() + gaps, kSent);
  EXPECT_FALSE(truncated);
  EXPECT_GE(log.containing("disk too slow").size(), 1u);
}

// A book reset is a bare frame head and is never dropped, however full the queue: a replay
// without it would mix the rows of two connections. The messages dropped before it are marked
// before it, those after it after it, and the warning counts them all.
TEST(Recorder, ABookResetIsKeptWhenMessagesAreDroppedAndTheGapsStayOnTheirSide) {
  test::TempDir tmp;
  test::LogCapture log;
  // Room for no message at all.
  RecorderOptions options{tmp.path().string(), "ABAT", "direct", "tws://h:1"};
  options.queue_bytes = 20;
  auto recorder = Recorder::start(options);
  ASSERT_TRUE(recorder);
  const auto message = test::trade_envelope(1, 10.0);
  for (int i = 0; i < 3; ++i) recorder->record(message);
  recorder->record_book_reset();
  for (int i = 0; i < 2; ++i) recorder->record(message);
  recorder->finish();

  auto reader = Reader::open_file(recorder->path());
  ASSERT_TRUE(reader) << reader.error().message;
  std::string frames;
  while (auto f = reader->next()) {
    frames += static_cast<char>(f->kind);
    if (f->kind == FrameKind::Gap) frames += std::to_string(decode_gap(f->payload).value_or(0));
  }
  EXPECT_EQ(frames, "G3RG2");
  EXPECT_FALSE(reader->truncated());
  EXPECT_EQ(recorder->dropped(), 5u);
  EXPECT_EQ(log.containing("Recording ABAT: disk too slow, 5 messages dropped").size(), 1u)
      << log.text();
}

TEST(Recorder, AFolderThatCannotBeMadeLogsOneWarningAndRecordsNothing) {
  test::TempDir tmp;
  test::LogCapture log;
  const auto file = tmp.path() / "plain-file";
  std::ofstream(file) << "x";
  const auto dir = (file / "recordings").string();
  EXPECT_EQ(Recorder::start({dir, "ABAT", "ws", ""}), nullptr);
  const auto warns = log.containing("Recording disabled: ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(warns.front().find(dir), std::string::npos);
  EXPECT_NE(warns.front().find("WARN quillmere_tui"), std::string::npos);
  EXPECT_NE(warns.front().find("Not a directory"), std::string::npos);
}

// Records into `dir` until the file-size limit stops the writes, checks what the recorder did
// and ends the process: status 0 when all held, else 1 with the reason on standard error.
[[noreturn]] void record_until_the_disk_is_full(const fs::path& dir) {
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s\n", why.c_str());
    fs::remove_all(dir);
    std::_Exit(1);
  };
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  limit.rlim_cur = limit.rlim_max = 512 * 1024;
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) fail("setrlimit");
  test::LogCapture log;
  auto recorder = Recorder::start({dir.string(), "ABAT", "ws", ""});
  if (!recorder) fail("no recorder");
  // Random bytes do not compress, so the limit is reached within the first flushes.
  std::mt19937 rng(7);
  std::vector<std::uint8_t> payload(300);
  for (int i = 0; i < 4000; ++i) {
    for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
    recorder->record(payload);
    if (i % 500 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Stopped but not yet finished (a run that goes on viewing): the writer thread sleeps. A
  // writer that spins takes about all of the half second; one that sleeps, next to nothing.
  for (int i = 0; i < 500 && log.containing("Recording stopped: ").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto cpu = [] {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  };
  // Past the flush deadline that was pending when the write failed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const auto cpu_before = cpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto busy = cpu() - cpu_before;
  if (busy > std::chrono::milliseconds(150)) {
    fail("the stopped recorder used " + std::to_string(busy.count()) + " us of CPU in 500 ms");
  }
  recorder->finish();
  const auto warns = log.containing("Recording stopped: ");
  if (warns.size() != 1) fail("warnings: " + std::to_string(warns.size()));
  if (warns.front().find(" WARN quillmere_tui: Recording stopped: " + recorder->path() +
                         ": File too large") == std::string::npos) {
    fail("warning: " + warns.front());
  }
  std::uint64_t gaps = 0;
  bool truncated = false;
  const auto kept = read_messages(recorder->path(), &gaps, &truncated);
  if (kept.empty() || kept.size() >= 4000) fail("kept " + std::to_string(kept.size()));
  for (const auto& m : kept) {
    if (m.size() != payload.size()) fail("a frame came back cut");
  }
  fs::remove_all(dir);
  std::_Exit(0);
}

// A full disk in the middle of a run (here the file-size limit, which fails writes the same
// way): one WARN naming the file and the reason, recording stops while record() still returns
// at once, and what reached the file plays up to its last whole frame. In a child process, so
// the limit stays there.
TEST(RecorderDeathTest, AFullDiskStopsRecordingWithOneWarningAndKeepsWhatWasWritten) {
  // The child starts from a fresh process: no other thread is forked along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir tmp;
  EXPECT_EXIT(record_until_the_disk_is_full(tmp.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
